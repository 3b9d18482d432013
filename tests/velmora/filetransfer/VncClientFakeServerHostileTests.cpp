// The downloader against hostile scripts of the file-transfer fake server: refused names,
// links followed by items of the same name, set-user-ID modes, sizes that do not match, a
// broken and a bombing zlib stream, and absurd lengths. Nothing outside the destination may
// change, every refused item is one error, no set-ID bit survives, memory stays bounded and
// the client keeps running. A process of its own, so its peak memory is these cases'.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>

#include "tests/support/filetransfer/HostileFileTransfers.h"
#include "tests/velmora/filetransfer/FakeServerSession.h"
#include "tests/velmora/filetransfer/TransferRecorders.h"

namespace vnc_client_fake_server_hostile_tests {

using namespace velmora;
using namespace fttest;
// Not the one of PeerProcess.h, which a neighbour in a batch may bring in.
using fttest::TemporaryFolder;
using fake::TransferRef;
namespace hostile = testsupport::filetransfer::hostile;

namespace {

// Downloads from a scripted server and then checks the disk, the errors and the client. For each
// entry of hostileDownloads() the first suite builds a destination and a neighbour folder, takes a
// snapshot of everything but the destination, runs one transfer and compares. The second suite
// sends one absurd length at a time during a download, a drag-out or a drag-in, and asks that the
// wait ends. In both, the script must be complete before start(), and the request is made after
// it. Peak memory is shared state: it covers the cases already run in the process.
constexpr char kRemote[] = "/Users/mallory/hostile";

// Both callers are compiled out under the sanitizers, whose own memory would spoil the figure;
// hence maybe_unused.
[[maybe_unused]] long peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB. It is a high-water mark that never falls, so an earlier
    // case's peak still counts in a later one.
    return usage.ru_maxrss / 1024;
}

// Every item under `root` but `skip`, with what identifies its content.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root,
                                            const std::filesystem::path& skip) {
    // Keyed by path, so comparing two maps shows added and removed items as well as changed ones.
    std::map<std::string, std::string> items;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->path() == skip) {
            // Without this the iterator would still descend into the skipped folder; `continue`
            // leaves out just the folder's own entry.
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        // lstat describes a link itself, so replacing a file by a link to equal content shows as a
        // change.
        lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime);
        if (S_ISREG(st.st_mode)) {
            auto bytes = readFile(it->path().string());
            what += " " + std::string(bytes.begin(), bytes.end());
        } else if (S_ISLNK(st.st_mode)) {
            what += " -> " + std::filesystem::read_symlink(it->path()).string();
        }
        items[it->path().string()] = what;
    }
    return items;
}

std::vector<std::string> allUnder(const std::filesystem::path& folder) {
    std::vector<std::string> paths;
    // The + 1 drops the slash: "/t/dest/top/a" under "/t/dest" gives "top/a". `folder` must not
    // end in a slash.
    for (auto& e : std::filesystem::recursive_directory_iterator(folder))
        paths.push_back(e.path().string().substr(folder.string().size() + 1));
    // Directory order is unspecified; `exactly` is compared as a list, so its entries have to be
    // written in this sorted order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The table fills these fields by position, so a new one belongs at the end, with a default.
struct HostileDownload {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    // Builds the served tree; `outside` is a folder beside the destination holding "victim".
    std::function<fake::ServedTree(const std::filesystem::path& outside)> tree;
    bool compressed = false;
    size_t errors = 1;
    // Paths that must arrive under the destination (after the move), with their content
    // as served.
    std::vector<std::string> arrives = {};
    // When set, exactly these paths exist under the destination.
    std::optional<std::vector<std::string>> exactly = {};
};

std::ostream& operator<<(std::ostream& out, const HostileDownload& c) {
    return out << c.name;
}

std::vector<HostileDownload> hostileDownloads() {
    std::vector<HostileDownload> cases;
    for (const auto& bad : hostile::badNames()) {
        // `bad` is captured by value because the tree is built when the test runs, after this loop
        // has ended. The two good files must still arrive, which shows that a refusal does not
        // stop the transfer.
        cases.push_back({"BadNameFile" + bad.label,
                         [bad](auto&) { return hostile::badNameTree(bad.wireName, false); },
                         false,
                         1,
                         {"top/before.txt", "top/after.txt"},
                         std::vector<std::string>{"top", "top/after.txt", "top/before.txt"}});
        cases.push_back({"BadNameDirectory" + bad.label,
                         [bad](auto&) { return hostile::badNameTree(bad.wireName, true); },
                         false,
                         1,
                         {"top/before.txt", "top/after.txt"},
                         std::vector<std::string>{"top", "top/after.txt", "top/before.txt"}});
        // An empty list is not the same as no list: here `exactly` is set, and the destination
        // must stay empty.
        cases.push_back({"BadTopLevelName" + bad.label,
                         [bad](auto&) { return hostile::badTopLevelName(bad.wireName); },
                         false,
                         1,
                         {},
                         std::vector<std::string>{}});
    }
    // The tree is given the path of the real folder beside the destination, so a write that
    // reaches it shows in the snapshot. `exactly` is not set: whether the link itself stays is
    // left open.
    cases.push_back({"LinkThenDirectory",
                     [](const std::filesystem::path& outside) {
                         return hostile::linkThenDirectory(outside.string());
                     },
                     false,
                     1,
                     {"top/after.txt"}});
    cases.push_back({"LinkThenFile",
                     [](const std::filesystem::path& outside) {
                         return hostile::linkThenFile((outside / "victim").string());
                     },
                     false,
                     1,
                     {"top/after.txt"}});
    // Expects no error: set-ID bits are to be dropped silently while the files still arrive. The
    // test body looks for surviving bits.
    cases.push_back({"SetuidModes",
                     [](auto&) { return hostile::setuidModes(); },
                     false,
                     0,
                     {"top/setuid", "top/sticky-setgid/inner.txt"}});
    // The short file goes; the long one holds what was announced.
    cases.push_back({"SizeMismatch",
                     [](auto&) { return hostile::sizeMismatch(); },
                     false,
                     2,
                     {"top/fine.txt"},
                     std::vector<std::string>{"top", "top/fine.txt", "top/long.bin"}});
    cases.push_back({"FourGiBAnnouncedEightMiBSent",
                     [](auto&) { return hostile::shortTopLevelFile(); },
                     false,
                     1,
                     {},
                     std::vector<std::string>{}});
    cases.push_back(
        {"BrokenZlib", [](auto&) { return hostile::brokenZlib(); }, true, 1, {"top/fine.txt"}});
    // No path is required to arrive; one error, the untouched neighbour folder and the memory
    // limit decide.
    cases.push_back({"DeflateBomb", [](auto&) { return hostile::deflateBombTree(); }, true, 1});
    return cases;
}

class HostileDownloads : public ::testing::TestWithParam<HostileDownload> {};

}  // namespace

TEST_P(HostileDownloads, ChangeNothingOutsideTheDestinationAndReportEachRefusal) {
    const HostileDownload& c = GetParam();
    TemporaryFolder root;
    const std::filesystem::path destination = root / "dest";
    const std::filesystem::path outside = root / "outside";
    std::filesystem::create_directories(destination);
    std::filesystem::create_directories(outside);
    writeFile((outside / "victim").string(), {'o', 'k'});
    // Taken after "victim" is written and before the server starts, so a difference later on comes
    // from the transfer.
    const auto before = snapshot(root.path(), destination);

    const fake::ServedTree tree = c.tree(outside);
    FakeServerSession s;
    s.script.expectDownloadRequests({kRemote}).serveDownload(TransferRef::download(0), tree,
                                                             {.compressed = c.compressed});
    s.start();
    auto recorder = std::make_shared<DownloadRecorder>();
    auto downloader = VncFileDownloader::create(destination.string(), recorder, s.client);
    downloader->setDownloads(s.client->requestDownloadOfRemoteFiles(
        {VncFileURL::fileURLWithPath(kRemote)}, {downloader}));
    ASSERT_TRUE(recorder->waitForCompletion(std::chrono::seconds(60)));

    EXPECT_EQ(recorder->completions(), 1);
    std::string errors;
    for (const auto& [url, error] : recorder->errors())
        errors += url + ": " + error.description() + "\n";
    EXPECT_EQ(recorder->errors().size(), c.errors) << errors;
    EXPECT_EQ(snapshot(root.path(), destination), before) << "something outside changed";
    const auto arrived = allUnder(destination);
    for (const auto& path : arrived) {
        struct stat st {};
        lstat((destination / path).c_str(), &st);
        // The sticky bit is not looked at, only set-user-ID and set-group-ID.
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << path;
        EXPECT_EQ(path.find(".tvodownload"), std::string::npos) << "a container was left";
    }
    for (const auto& path : c.arrives) {
        EXPECT_TRUE(exists((destination / path).string())) << path << "\n" << errors;
        // Content is compared for files served with their announced size, matched by the last path
        // component. The slash in front keeps "x.txt" from matching "top/ax.txt".
        for (const auto& item : tree.items) {
            const std::string name(item.description.name.begin(), item.description.name.end());
            if (item.description.type == fake::kItemFile && path.ends_with("/" + name) &&
                item.data.size() == item.description.size) {
                EXPECT_EQ(readFile((destination / path).string()), item.data) << path;
            }
        }
    }
    if (c.exactly) {
        EXPECT_EQ(arrived, *c.exactly);
    }
    EXPECT_EQ(s.client->state(), kVncStateConnected) << "the session goes on";
#if !defined(__SANITIZE_ADDRESS__) && !defined(TEVALO_UNDER_TSAN)
    EXPECT_LT(peakRssMiB(), 200) << "peak resident memory of the whole test process";
#endif
}

INSTANTIATE_TEST_SUITE_P(FakeServer, HostileDownloads, ::testing::ValuesIn(hostileDownloads()),
                         [](const auto& info) { return info.param.name; });

class AbsurdLengths : public ::testing::TestWithParam<hostile::AbsurdLength> {};

TEST_P(AbsurdLengths, CostOnlyWhatArrivesAndEndEveryTransfer) {
    using hostile::AbsurdLength;
    const AbsurdLength which = GetParam();
    const bool dragOut = which == AbsurdLength::DragoutLengths ||
                         which == AbsurdLength::DragoutInflatedLength ||
                         which == AbsurdLength::DragoutListCounts;
    const bool dragIn = which == AbsurdLength::UploadRequestPath;
    // Every other value is taken as a download, so a new drag case has to be added to one of the
    // conditions above.
    const bool download = !dragOut && !dragIn;
    TemporaryFolder root;
    FakeServerSession s;
    // The expected opening request must be scripted before absurdLength() extends the same script,
    // since the steps run in order.
    if (download) s.script.expectDownloadRequests({kRemote});
    if (dragOut) s.script.expectDragoutBegin();
    if (dragIn) s.script.expectDraginBegin();
    hostile::absurdLength(s.script, which);
    s.start();

    if (download) {
        auto recorder = std::make_shared<DownloadRecorder>();
        auto downloader = VncFileDownloader::create(root.path(), recorder, s.client);
        downloader->setDownloads(s.client->requestDownloadOfRemoteFiles(
            {VncFileURL::fileURLWithPath(kRemote)}, {downloader}));
        ASSERT_TRUE(recorder->waitForCompletion(std::chrono::seconds(60)))
            << s.delegate->transcript();
        EXPECT_EQ(recorder->completions(), 1);
        for (const auto& path : allUnder(root.path()))
            EXPECT_EQ(path.find(".tvodownload"), std::string::npos) << "a container was left";
    } else if (dragOut) {
        // Atomic because the handler may run on another thread than this one.
        std::atomic<int> answers{0};
        ASSERT_TRUE(s.client->beginDragoutSequenceWithHandler(
            [&answers](auto, auto&, auto&) { answers += 1; }));
        // Either an answer or a state beyond reserved ends the wait: the client may report the bad
        // data or give up the session, and both are accepted.
        ASSERT_TRUE(eventually([&] { return answers > 0 || s.client->state() > kVncStateReserved; },
                               std::chrono::seconds(60)));
        EXPECT_LE(answers.load(), 1);
    } else {
        std::atomic<int> requests{0};
        ASSERT_TRUE(s.client->beginDraginSequenceWithFileURLs(
            {VncFileURL::fileURLWithPath("/tmp/x")}, [&requests](auto, auto&) { requests += 1; }));
        // A drag-in has to end the session here, and the handler must not have seen a request.
        ASSERT_TRUE(s.delegate->waitForEnd(std::chrono::seconds(60)));
        EXPECT_EQ(requests.load(), 0);
    }
    // Still in one piece: it closes (or has already ended) like any session.
    const int closed = s.client->close();
    // Closing a session that has already ended counts as a pass; either way the state must be
    // closed or beyond it.
    EXPECT_TRUE(closed == kVncErrorCodeNoError || closed == kVncErrorCodeAlreadyClosed);
    EXPECT_GE(s.client->state(), kVncStateClosed);
#if !defined(__SANITIZE_ADDRESS__) && !defined(TEVALO_UNDER_TSAN)
    EXPECT_LT(peakRssMiB(), 200) << "peak resident memory of the whole test process";
#endif
}

INSTANTIATE_TEST_SUITE_P(FakeServer, AbsurdLengths, ::testing::ValuesIn(hostile::absurdLengths()),
                         [](const auto& info) { return hostile::label(info.param); });

}  // namespace vnc_client_fake_server_hostile_tests
