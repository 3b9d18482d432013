// SystemLog and JournalReader against a real journald. Runs under scripts/with-journald.sh,
// which gives the test a private journald in its own mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/syslog/JournalReader.h"
#include "platform/syslog/SystemLog.h"
#include "tests/support/PeerReadyLimit.h"

namespace system_log_journald_tests {

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The folder of journald's volatile journal, named outright for journalctl and for one of the
// readers below.
constexpr const char* kRuntimeJournal = "/run/log/journal";

// Collects standard output only. A command that cannot start gives an empty string and the exit
// status is dropped, so a failure shows up just as missing text in the caller's checks.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// Reads on (waiting for journald to store what was sent) until an entry passes `wanted`.
std::optional<JournalReader::Entry> readUntil(
    JournalReader& reader, const std::function<bool(const JournalReader::Entry&)>& wanted) {
    // The deadline is looked at between drains of the reader, on the steady clock, so a change of
    // the system time cannot stretch or cut the limit.
    auto deadline = std::chrono::steady_clock::now() + testsupport::kPeerReadyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        while (auto entry = reader.next())
            if (wanted(*entry)) return entry;
        // Waits in short slices so that the loop gets back to the deadline even when journald
        // stores nothing.
        reader.wait(200ms);
    }
    return std::nullopt;
}

// The message is captured by copy, so the predicate does not depend on the argument's lifetime.
auto withMessage(const std::string& message) {
    return [message](const JournalReader::Entry& e) { return e.field("MESSAGE") == message; };
}

// Gives each test an identifier made of the process id and the test name, so a match on it finds
// that test's records and not those of other tests in the same journal.
class JournaldTest : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st {};
        ASSERT_EQ(stat(SystemLog::kJournalSocketPath, &st), 0)
            << "no journald socket: run this test through scripts/with-journald.sh";
        ASSERT_TRUE(S_ISSOCK(st.st_mode));
        identifier_ = "tvtest-" + std::to_string(getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // One second early, so a record stamped right at the start of the test still lies after
        // the seek point.
        start_ = std::chrono::system_clock::now() - 1s;
    }

    std::string identifier_;
    std::chrono::system_clock::time_point start_;
};

TEST_F(JournaldTest, RecordComesBackWithPriorityMarkAndPid) {
    // The line break matters: such a value cannot travel as a plain NAME=value line and has to
    // survive the length-prefixed form.
    const std::string message = "Cannot load app diagnostics template!\nsecond line";
    ASSERT_EQ(SystemLog::send(3, identifier_, message, {{"TLLOG", "1"}}),
              SystemLog::Route::Journal);

    JournalReader reader;
    ASSERT_TRUE(reader.isOpen()) << reader.openError();
    // The pid also matches records sent by other tests in this process, which is why the entry is
    // then picked by its message.
    reader.matchPid(getpid());
    ASSERT_TRUE(reader.seekToTime(start_));
    auto entry = readUntil(reader, withMessage(message));
    ASSERT_TRUE(entry) << "journald did not store the record";
    EXPECT_EQ(entry->field("PRIORITY"), "3");
    EXPECT_EQ(entry->field("TLLOG"), "1");
    EXPECT_EQ(entry->field("SYSLOG_IDENTIFIER"), identifier_);
    EXPECT_EQ(entry->field("_PID"), std::to_string(getpid()));
    EXPECT_FALSE(entry->cursor.empty());
    EXPECT_GE(entry->realtime, start_);
    EXPECT_LE(entry->realtime, std::chrono::system_clock::now());
    // This field is the entry's time as decimal microseconds since the epoch, so it must agree
    // with the converted realtime member.
    EXPECT_EQ(entry->field("__REALTIME_TIMESTAMP"),
              std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                 entry->realtime.time_since_epoch())
                                 .count()));

    // journalctl reads the same record.
    std::string json = run("journalctl -D " + std::string(kRuntimeJournal) +
                           " -o json --no-pager SYSLOG_IDENTIFIER=" + identifier_);
    EXPECT_NE(json.find(R"("PRIORITY":"3")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("TLLOG":"1")"), std::string::npos) << json;
    // In the raw string \n is a backslash and an n, which is how JSON writes the line break inside
    // the message.
    EXPECT_NE(json.find(R"("MESSAGE":"Cannot load app diagnostics template!\nsecond line")"),
              std::string::npos)
        << json;
}

TEST_F(JournaldTest, LargeRecordArrivesWhole) {
    // 300 * 1024 bytes plus the four of the ending make 307204; the ending shows that the tail was
    // not cut off.
    std::string message(300 * 1024, 'y');
    message += "\nend";
    ASSERT_EQ(SystemLog::send(5, identifier_, message), SystemLog::Route::Journal);

    JournalReader reader(kRuntimeJournal);
    ASSERT_TRUE(reader.isOpen()) << reader.openError();
    reader.addMatch("SYSLOG_IDENTIFIER", identifier_);
    ASSERT_TRUE(reader.seekToTime(start_));
    auto entry = readUntil(reader, [](const auto&) { return true; });
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->field("MESSAGE").size(), message.size());
    EXPECT_EQ(entry->field("MESSAGE"), message);
}

TEST_F(JournaldTest, PidMatchLeavesOtherProcessesOut) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SystemLog::send(4, identifier_, "from the child");
        // Leaves without running the exit handlers or flushing the stdio buffers that the child
        // copied from the test process.
        _exit(0);
    }
    int status = 0;
    // Waiting here puts the child's send before the parent's, which the order check below relies
    // on.
    waitpid(child, &status, 0);
    SystemLog::send(4, identifier_, "from the parent");

    JournalReader mine;
    mine.matchPid(getpid());
    mine.seekToTime(start_);
    ASSERT_TRUE(readUntil(mine, withMessage("from the parent")));
    // The child's record was stored first: by now a wrong match would give it.
    mine.seekToTime(start_);
    while (auto entry = mine.next()) EXPECT_EQ(entry->field("_PID"), std::to_string(getpid()));

    JournalReader theirs;
    theirs.matchPid(child);
    theirs.seekToTime(start_);
    // Any entry is accepted, since the pid match alone has to keep the parent's record out.
    auto entry = readUntil(theirs, [](const auto&) { return true; });
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->field("MESSAGE"), "from the child");
}

TEST_F(JournaldTest, CursorResumesAfterTheLastEntrySeen) {
    SystemLog::send(6, identifier_, "first");
    JournalReader reader;
    reader.addMatch("SYSLOG_IDENTIFIER", identifier_);
    reader.seekToTime(start_);
    auto first = readUntil(reader, withMessage("first"));
    ASSERT_TRUE(first);

    SystemLog::send(6, identifier_, "second");
    JournalReader resumed;
    resumed.addMatch("SYSLOG_IDENTIFIER", identifier_);
    // The position is just past the cursor's entry, so the first read must give "second" and not
    // "first" again.
    ASSERT_TRUE(resumed.seekAfterCursor(first->cursor));
    auto next = readUntil(resumed, [](const auto&) { return true; });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->field("MESSAGE"), "second");
    EXPECT_FALSE(resumed.next().has_value());

    // The reader that saw "first" picks up "second" as it arrives.
    auto followed = readUntil(reader, withMessage("second"));
    ASSERT_TRUE(followed);
    // Equal cursors show that both readers reached the same stored entry, not merely two with the
    // same text.
    EXPECT_EQ(followed->cursor, next->cursor);
}

}  // namespace

}  // namespace system_log_journald_tests
