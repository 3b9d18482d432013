// SystemLog against private datagram sockets standing in for journald and the syslog
// socket, and JournalReader where no journal exists. The real journald round trip is in
// SystemLogJournaldTests.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "platform/syslog/JournalReader.h"
#include "platform/syslog/SystemLog.h"
#include "platform/system/System.h"

using namespace platform;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// One received message. Nothing here closes the descriptor: the test that receives one has to do
// it.
struct Datagram {
    std::string payload;
    int fd = -1;  // a descriptor passed along, or -1
};

// Plays the part of the log daemon: binds a datagram socket at a path and hands out what SystemLog
// sent there, one message per call. The socket file stays behind on destruction and goes away with
// the test's folder.
class DatagramReceiver {
  public:
    explicit DatagramReceiver(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and its last byte is left alone, so the path stays terminated.
        // It has to fit in the remaining bytes of sun_path to be bound under its full name.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Kept as a flag because a constructor cannot use the fatal gtest assertions; tests check
        // it through bound().
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~DatagramReceiver() { close(fd_); }
    bool bound() const { return bound_; }

    // The next queued datagram; sending is synchronous, so it is there once send() returned.
    std::optional<Datagram> receive() {
        // Room for 4 MiB, since recvmsg drops whatever part of a datagram does not fit.
        std::vector<char> buffer(4 << 20);
        iovec io{buffer.data(), buffer.size()};
        // Holds one passed descriptor. The alignment is needed because the bytes are read as
        // cmsghdr structures.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Without MSG_DONTWAIT an empty queue would hang the test instead of giving nullopt.
        ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        // Zero is a valid length: a record passed as a descriptor arrives with an empty payload.
        if (n < 0) return std::nullopt;
        Datagram datagram{std::string(buffer.data(), static_cast<size_t>(n))};
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
             header = CMSG_NXTHDR(&message, header))
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&datagram.fd, CMSG_DATA(header), sizeof(int));
        return datagram;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// Lowest byte first, whatever the machine's own order: 300 is 0x12c and becomes 2c 01 followed by
// six zero bytes.
std::string le64(uint64_t value) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

std::string readAll(int fd) {
    std::string out;
    char buffer[65536];
    ssize_t n;
    // A descriptor passed over a socket shares its file offset with the sender's, so it may stand
    // at the end of what was written.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

// Gives each test a folder of its own with a path for either socket. Neither socket exists until a
// test binds a receiver there, and nothing is bound at missingPath_, which is how a test switches
// a route off.
class SystemLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tv-syslog-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string, and returns that same
        // buffer, which is copied here.
        folder_ = mkdtemp(pattern.data());
        journalPath_ = folder_ + "/journal";
        syslogPath_ = folder_ + "/syslog";
        missingPath_ = folder_ + "/missing";
    }
    void TearDown() override {
        // The paths are static state of SystemLog and would otherwise carry over into the next
        // test, pointing into a removed folder.
        SystemLog::setSocketPathsForTesting("", "");
        fs::remove_all(folder_);
    }

    std::string folder_, journalPath_, syslogPath_, missingPath_;
};

TEST_F(SystemLogTest, SendsTheExactNativeDatagram) {
    DatagramReceiver journal(journalPath_);
    ASSERT_TRUE(journal.bound());
    SystemLog::setSocketPathsForTesting(journalPath_, missingPath_);

    EXPECT_EQ(
        SystemLog::send(3, "tvtest", "Couldn't add Tevalo to login items list.", {{"TLLOG", "1"}}),
        SystemLog::Route::Journal);
    auto datagram = journal.receive();
    ASSERT_TRUE(datagram);
    // The whole payload is compared, so the order of the fields counts too: message, priority,
    // identifier, then the extra fields.
    EXPECT_EQ(datagram->payload,
              "MESSAGE=Couldn't add Tevalo to login items list.\n"
              "PRIORITY=3\n"
              "SYSLOG_IDENTIFIER=tvtest\n"
              "TLLOG=1\n");
    // A small record travels in the datagram itself, with no descriptor attached.
    EXPECT_EQ(datagram->fd, -1);
}

TEST_F(SystemLogTest, ValuesWithNewlinesUseTheBinaryForm) {
    DatagramReceiver journal(journalPath_);
    SystemLog::setSocketPathsForTesting(journalPath_, missingPath_);

    const std::string message = "first line\nsecond line\n";
    SystemLog::send(5, "tvtest", message, {{"DETAIL", "a\nb"}, {"EMPTY", ""}});
    auto datagram = journal.receive();
    ASSERT_TRUE(datagram);
    // A value with a line break is sent as its name, a line break, the length as 64 little-endian
    // bits, the value and a closing line break. The length leaves the closing one out: 23 for the
    // message, whose own final line break counts, and 3 for "a\nb". An empty value has no line
    // break and keeps the NAME= form.
    EXPECT_EQ(datagram->payload, "MESSAGE\n"s + le64(message.size()) + message + "\n" +
                                     "PRIORITY=5\n"
                                     "SYSLOG_IDENTIFIER=tvtest\n"
                                     "DETAIL\n" +
                                     le64(3) + "a\nb\n" + "EMPTY=\n");
}

TEST_F(SystemLogTest, PriorityIsClampedAndIdentifierDefaultsToTheProcess) {
    DatagramReceiver journal(journalPath_);
    SystemLog::setSocketPathsForTesting(journalPath_, missingPath_);

    // Values outside 0 to 7 move to the nearer end: -4 is sent as 0 and 42 as 7.
    const std::pair<int, const char*> cases[] = {{-4, "0"}, {0, "0"}, {7, "7"}, {42, "7"}};
    for (const auto& [given, sent] : cases) {
        SystemLog::send(given, "", "m");
        auto datagram = journal.receive();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->payload,
                  "MESSAGE=m\nPRIORITY="s + sent + "\nSYSLOG_IDENTIFIER=" + processName() + "\n");
    }
}

TEST_F(SystemLogTest, FieldNamesJournaldWouldRefuseAreLeftOut) {
    // The accepted names have 1 to 64 characters out of capital letters, digits and underscores,
    // and start with a letter. The 64 and 65 character names sit on either side of the limit. A
    // name holding '=' or a line break would also upset the framing of the record.
    const std::pair<std::string, bool> names[] = {
        {"TLLOG", true},
        {"A_1", true},
        {std::string(64, 'X'), true},
        {"", false},
        {"tllog", false},
        {"_PID", false},
        {"1ST", false},
        {"A-B", false},
        {"A=B", false},
        {"A\nB", false},
        {std::string(65, 'X'), false},
    };
    for (const auto& [name, valid] : names) EXPECT_EQ(SystemLog::isValidFieldName(name), valid);

    DatagramReceiver journal(journalPath_);
    SystemLog::setSocketPathsForTesting(journalPath_, missingPath_);
    // A refused field is left out by itself; the record and its valid field still go.
    SystemLog::send(6, "tvtest", "m", {{"_PID", "1"}, {"tllog", "1"}, {"A=B", "x"}, {"OK", "y"}});
    auto datagram = journal.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->payload, "MESSAGE=m\nPRIORITY=6\nSYSLOG_IDENTIFIER=tvtest\nOK=y\n");
}

TEST_F(SystemLogTest, LargeMessagesTravelInASealedMemfd) {
    DatagramReceiver journal(journalPath_);
    SystemLog::setSocketPathsForTesting(journalPath_, missingPath_);

    const std::string message(300 * 1024, 'x');
    EXPECT_EQ(SystemLog::send(4, "tvtest", message, {{"TLLOG", "1"}}), SystemLog::Route::Journal);
    auto datagram = journal.receive();
    ASSERT_TRUE(datagram);
    // All the data is in the descriptor; the datagram only carries it.
    EXPECT_EQ(datagram->payload, "");
    ASSERT_GE(datagram->fd, 0);
    EXPECT_EQ(readAll(datagram->fd),
              "MESSAGE=" + message + "\nPRIORITY=4\nSYSLOG_IDENTIFIER=tvtest\nTLLOG=1\n");
    // journald accepts a memfd only when it is sealed, so that the content cannot change while it
    // is read. F_SEAL_SEAL also fixes the set of seals. Masking leaves room for further seals
    // beyond these four.
    int seals = fcntl(datagram->fd, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    close(datagram->fd);
}

TEST_F(SystemLogTest, OversizedMessagesAreCutAtACharacterBoundary) {
    DatagramReceiver journal(journalPath_);
    SystemLog::setSocketPathsForTesting(journalPath_, missingPath_);

    // A three-byte character straddles the limit: it goes whole.
    std::string message(SystemLog::kMaximumMessageBytes - 1, 'x');
    // The character's bytes take the offsets from the maximum minus one to the maximum plus one,
    // so only the first would fit. Cutting there would leave broken UTF-8, hence the expected text
    // is one byte shorter than the maximum.
    message += "\xe2\x82\xac and more";
    SystemLog::send(4, "tvtest", message);
    auto datagram = journal.receive();
    ASSERT_TRUE(datagram);
    ASSERT_GE(datagram->fd, 0);
    const std::string expected(SystemLog::kMaximumMessageBytes - 1, 'x');
    EXPECT_EQ(readAll(datagram->fd),
              "MESSAGE=" + expected + "\nPRIORITY=4\nSYSLOG_IDENTIFIER=tvtest\n");
    close(datagram->fd);
}

TEST_F(SystemLogTest, WithoutJournaldTheSyslogSocketGetsAClassicLine) {
    DatagramReceiver syslog(syslogPath_);
    // Nothing listens at the journal path, so the send has to move on to the second socket.
    SystemLog::setSocketPathsForTesting(missingPath_, syslogPath_);

    EXPECT_EQ(SystemLog::send(3, "tvtest", "openURL: vnc://host", {{"TLLOG", "1"}}),
              SystemLog::Route::Syslog);
    auto datagram = syslog.receive();
    ASSERT_TRUE(datagram);
    // "<11>Mmm dd hh:mm:ss tvtest[pid]: text": user facility (8) + error (3).
    const std::string& line = datagram->payload;
    // The header through the seconds fills offsets 0 to 18; this guards the fixed indexes used
    // below.
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line.substr(0, 4), "<11>") << line;
    EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(line.substr(4, 3)),
              std::string::npos)
        << line;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // The month is at 4 to 6 and the day at 8 and 9, padded with a space when it has one digit, so
    // the fifth reads " 5".
    EXPECT_TRUE(line[7] == ' ' && (line[8] == ' ' || isDigit(line[8])) && isDigit(line[9]) &&
                line[10] == ' ')
        << line;
    // The clock fills 11 to 18 as hh:mm:ss, with its colons at 13 and 16.
    for (size_t at : {11, 12, 14, 15, 17, 18}) EXPECT_TRUE(isDigit(line[at])) << line;
    EXPECT_TRUE(line[13] == ':' && line[16] == ':') << line;
    // The extra TLLOG field has no place in the classic line and must not show up in it.
    EXPECT_EQ(line.substr(19), " tvtest[" + std::to_string(getpid()) + "]: openURL: vnc://host");
}

TEST_F(SystemLogTest, WithoutAnySocketALineGoesToStderr) {
    SystemLog::setSocketPathsForTesting(missingPath_, missingPath_ + "2");
    const std::string prefix = "tvtest[" + std::to_string(getpid()) + "]: ";

    testing::internal::CaptureStderr();
    EXPECT_EQ(SystemLog::send(3, "tvtest", "no log here"), SystemLog::Route::Stderr);
    // A line break is added only when the text does not already end in one, so no blank line
    // appears.
    EXPECT_EQ(SystemLog::send(3, "tvtest", "ends in newline\n"), SystemLog::Route::Stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              prefix + "no log here\n" + prefix + "ends in newline\n");
}

TEST_F(SystemLogTest, MessagesBeyondTheMaximumPriorityAreDropped) {
    SystemLog::setSocketPathsForTesting(missingPath_, missingPath_ + "2");
    const std::string prefix = "tvtest[" + std::to_string(getpid()) + "]: ";
    testing::internal::CaptureStderr();
    // A lower number is more urgent: with a maximum of 6, priority 7 is dropped while 6 and 3
    // still go out.
    SystemLog::setMaximumPriority(6);
    EXPECT_EQ(SystemLog::send(7, "tvtest", "debug"), SystemLog::Route::Dropped);
    EXPECT_EQ(SystemLog::send(6, "tvtest", "info"), SystemLog::Route::Stderr);
    EXPECT_EQ(SystemLog::send(3, "tvtest", "error"), SystemLog::Route::Stderr);
    // The maximum is shared by the whole process. At 7 the full range passes again, for the last
    // send here and for the tests that follow.
    SystemLog::setMaximumPriority(7);
    EXPECT_EQ(SystemLog::send(7, "tvtest", "debug again"), SystemLog::Route::Stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              prefix + "info\n" + prefix + "error\n" + prefix + "debug again\n");
}

TEST_F(SystemLogTest, DiscardingDropsEveryRouteUntilCleared) {
    DatagramReceiver journal(journalPath_);
    ASSERT_TRUE(journal.bound());
    SystemLog::setSocketPathsForTesting(journalPath_, missingPath_);

    SystemLog::setDiscardingForTesting(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(SystemLog::send(3, "tvtest", "dropped"), SystemLog::Route::Discarded);
    // With both sockets out of reach this send would fall back to stderr, so the empty capture
    // below shows that discarding covers that route as well.
    SystemLog::setSocketPathsForTesting(missingPath_, missingPath_ + "2");
    EXPECT_EQ(SystemLog::send(3, "tvtest", "dropped too"), SystemLog::Route::Discarded);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    SystemLog::setDiscardingForTesting(false);
    SystemLog::setSocketPathsForTesting(journalPath_, missingPath_);
    EXPECT_EQ(SystemLog::send(3, "tvtest", "kept"), SystemLog::Route::Journal);
    auto datagram = journal.receive();
    ASSERT_TRUE(datagram);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(datagram->payload.rfind("MESSAGE=kept\n", 0), 0u) << datagram->payload;
    EXPECT_FALSE(journal.receive());  // nothing else queued: the dropped ones never went
}

TEST_F(SystemLogTest, AFullJournalQueueNeverBlocksTheCaller) {
    DatagramReceiver journal(journalPath_);  // never read: its queue fills up
    SystemLog::setSocketPathsForTesting(journalPath_, missingPath_);

    testing::internal::CaptureStderr();
    // Sends from a second thread, so that a blocked call shows up as a timeout here instead of
    // hanging the test thread.
    auto sending = std::async(std::launch::async, [] {
        int toStderr = 0;
        for (int i = 0; i < 200; ++i)
            if (SystemLog::send(3, "tvtest", "m") == SystemLog::Route::Stderr) ++toStderr;
        return toStderr;
    });
    bool finished = sending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Ends the capture before the assertion, so stderr is restored even when that one leaves the
    // test.
    std::string captured = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished) << "send blocked on a full socket";
    // How many datagrams fit depends on the system, so the test only asks that some of the 200
    // sends found the queue full and went to stderr.
    EXPECT_GT(sending.get(), 0);
    EXPECT_NE(captured.find("tvtest["), std::string::npos);
}

TEST(JournalReaderTest, NoJournalIsNothingToRead) {
    std::string pattern = (fs::temp_directory_path() / "tv-journal-XXXXXX").string();
    const std::string empty = mkdtemp(pattern.data());
    // Covers both a folder that does not exist and one that exists but holds no journal.
    for (const std::string& directory : {empty + "/missing", empty}) {
        SCOPED_TRACE(directory);
        JournalReader reader(directory);
        reader.matchPid(getpid());
        reader.seekToTime(std::chrono::system_clock::now());
        EXPECT_FALSE(reader.next().has_value());
        auto start = std::chrono::steady_clock::now();
        reader.wait(std::chrono::milliseconds(1));
        // With nothing to wait on, a wait of 1 ms must still come back; the five seconds allow for
        // a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    fs::remove_all(empty);

    // The machine's own journals, if any, hold nothing this process sent there.
    JournalReader machine;
    machine.matchPid(getpid());
    machine.seekToTime(std::chrono::system_clock::now());
    EXPECT_FALSE(machine.next().has_value()) << machine.openError();
}

}  // namespace
