// The downloader against temporary folders, driven through downloads as the session's parser
// drives them: the written tree and its attributes, the container folder and its progress
// attribute, the final move, and each way a server, the destination or the user can spoil a
// download.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <thread>

#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileStatus.h"
#include "tests/support/PeerReadyLimit.h"
#include "tests/velmora/filetransfer/FileTransferTestSupport.h"
#include "velmora/filetransfer/VncFileDownloader.h"

namespace vnc_file_downloader_tests {

using namespace velmora;
using namespace fttest;
// Not the one of PeerProcess.h, which a neighbour in a batch may bring in.
using fttest::TemporaryFolder;

namespace {

// Scripted downloads are pushed through a VncFileDownloader, and the outcome is read back from
// disk and from a recording delegate. A Batch ties together a temporary root, a destination folder
// inside it, the recorder, the downloader and a single download. A test announces totals, sends
// items in depth-first order and ends with finish, a cancel or a session error. It then waits for
// the completion callback before it reads results, because the recorder is filled through
// callbacks and guarded by a mutex. Several tests also look at the folder around the destination,
// so that a write that escapes it is noticed.
constexpr char kFinderInfo[] = "com.apple.FinderInfo";
constexpr char kProgress[] = "com.apple.progress.fractionCompleted";

// Callbacks and getters share one mutex, and the getters return copies, so a test may read results
// while further reports are still coming in.
class Recorder : public VncFileDownloaderDelegate {
  public:
    // Answers of fileDownloaderRequestsAlternativeURLForDownloadWithDestination.
    std::function<std::optional<std::string>(const std::string&, bool&)> alternative;

    void fileDownloaderDidProgress(VncFileDownloader&, double fraction,
                                   const std::map<std::string, platform::Dictionary>&,
                                   uint32_t completed, uint32_t of,
                                   const VncFileTransferErrors&) override {
        // The fraction and its arrival time are pushed under one lock, which keeps both vectors
        // the same length and matched by index. The counts are overwritten, so what remains is the
        // last pair reported.
        std::lock_guard lock(mutex_);
        fractions_.push_back(fraction);
        reportTimes_.push_back(std::chrono::steady_clock::now());
        lastCounts_ = {completed, of};
    }
    void fileDownloaderCompletedDownloadsWithTopLevelURLs(
        VncFileDownloader&, const std::vector<std::string>& urls,
        const VncFileTransferErrors& errors) override {
        // The URLs and errors are replaced while the completion count grows. A repeated completion
        // therefore shows in completions_, not as doubled entries in the other two.
        std::lock_guard lock(mutex_);
        completions_ += 1;
        urls_ = urls;
        errors_ = errors;
        changed_.notify_all();
    }
    std::optional<std::string> fileDownloaderRequestsAlternativeURLForDownloadWithDestination(
        VncFileDownloader&, const std::string& destination, const platform::Error&,
        bool& overwrite) override {
        // The question is counted before the answer is chosen, so a refusal counts too. An unset
        // function means no alternative. The lock is held while the function runs, so it must not
        // call the recorder's getters: std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        asked_ += 1;
        return alternative ? alternative(destination, overwrite) : std::nullopt;
    }

    // Returns false on a timeout. The predicate looks at the count, so a completion that arrived
    // before this call is not missed.
    bool waitForCompletion(std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
        std::unique_lock lock(mutex_);
        bool done = changed_.wait_for(lock, timeout, [this] { return completions_ > 0; });
        // The lock is released before the sleep; otherwise a second completion would block on the
        // mutex and could not be counted in the pause meant to catch it.
        lock.unlock();
        // A second completion would come right behind the first.
        std::this_thread::sleep_for(50ms);
        return done;
    }
    int completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    int asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    VncFileTransferErrors errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<double> fractions() const {
        std::lock_guard lock(mutex_);
        return fractions_;
    }
    std::vector<std::chrono::steady_clock::time_point> reportTimes() const {
        std::lock_guard lock(mutex_);
        return reportTimes_;
    }
    std::pair<uint32_t, uint32_t> lastCounts() const {
        std::lock_guard lock(mutex_);
        return lastCounts_;
    }

  private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int completions_ = 0;
    int asked_ = 0;
    std::vector<std::string> urls_;
    VncFileTransferErrors errors_;
    std::vector<double> fractions_;
    std::vector<std::chrono::steady_clock::time_point> reportTimes_;
    std::pair<uint32_t, uint32_t> lastCounts_;
};

// One item of a scripted download.
struct Item {
    enum Kind { File, Dir, Link } kind;
    std::string name;
    // Depth in the tree: 0 is the top-level item, and an item at level n belongs to the latest
    // folder sent at level n - 1. A lower level than the one before steps back out of the deeper
    // folders.
    uint16_t level = 0;
    std::vector<uint8_t> data = {};
    std::string target = {};
    // Zero in this field and the next stands for "use the default" in attributesOf, so an actual
    // mode or time of zero cannot be sent through an Item.
    uint16_t mode = 0;
    uint32_t mtime = 0;
    uint8_t finderByte = 0;
};

VncFileTransferAttributes attributesOf(const Item& item) {
    VncFileTransferAttributes a;
    // The leading octal digits are the POSIX file type: 04 for a folder, 012 for a symbolic link
    // and 010 for a regular file. A mode given by the item replaces type and permissions together,
    // so it has to carry its own type digits.
    a.mode = item.mode ? item.mode
                       : uint16_t(item.kind == Item::Dir    ? 040755
                                  : item.kind == Item::Link ? 0120777
                                                            : 0100644);
    // Item times are already in the protocol's form, so callers convert Unix seconds themselves,
    // as done here for the default.
    a.modificationTime = item.mtime ? item.mtime : VncFileTransferTimeFromUnix(1500000000);
    a.creationTime = a.modificationTime;
    // The first and the last of the 32 bytes are set, so a copy that was cut short or shifted
    // would not compare equal. Without a finder byte the field is left as the attributes were
    // constructed.
    if (item.finderByte) {
        a.finderInfo[0] = item.finderByte;
        a.finderInfo[31] = 1;
    }
    return a;
}

// Member order matters: destination is initialised from root, so root has to be declared first.
// Members are destroyed in reverse, which also makes root outlive this object's references to the
// recorder, the downloader and the download.
struct Batch {
    TemporaryFolder root;
    std::string destination = root / "dest";
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<VncFileDownloader> downloader;
    std::shared_ptr<VncFileDownload> download;

    Batch() {
        mkdir(destination.c_str(), 0755);
        // The downloader has to exist first because the download is created with it; the download
        // is then handed back through setDownloads.
        downloader = VncFileDownloader::create(destination, recorder, {});
        download = VncFileDownload::create("/remote/top", 1, downloader);
        downloader->setDownloads({download});
    }

    // Links count as files, and the length of their target counts as their bytes. A folder adds to
    // the folder count but brings no bytes.
    void summary(const std::vector<Item>& items) {
        uint64_t bytes = 0;
        uint32_t files = 0, dirs = 0;
        for (const auto& i : items) {
            bytes += i.data.size() + i.target.size();
            (i.kind == Item::Dir ? dirs : files) += 1;
        }
        download->setExpectedTotalFileBytes(bytes, files, dirs);
    }
    // Sends one item through the calls the parser would make, cutting file data into pieces. With
    // 65,536 bytes and a piece of 10,000 that is six full pieces and one of 5,536. An empty file
    // gets no data call at all, so its beginning has to be enough to create it. The piece size
    // must not be zero, or the loop would not advance.
    void item(const Item& i, size_t piece = 65536) {
        auto a = attributesOf(i);
        switch (i.kind) {
            case Item::Dir:
                download->beginDirectoryWithName(i.name, i.level, a);
                break;
            case Item::Link:
                download->processSymbolicLinkWithName(i.name, i.target, i.level, a);
                break;
            case Item::File:
                // The announced size is taken from the data, so the two agree here. Tests that
                // need a mismatch make these calls themselves.
                download->beginFileWithName(i.name, i.level, i.data.size(), a);
                for (size_t at = 0; at < i.data.size(); at += piece)
                    download->receivedFileData(
                        std::span(i.data).subspan(at, std::min(piece, i.data.size() - at)));
                break;
        }
    }
    // Does not wait: callers use the recorder's waitForCompletion before they look at the result.
    void run(const std::vector<Item>& items) {
        summary(items);
        for (const auto& i : items) item(i);
        download->finish();
    }
    // Sorted because directory_iterator promises no order. It throws when the folder does not
    // exist, so the test that removes the destination checks with exists() instead.
    std::vector<std::string> destinationEntries() const {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(destination))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string errorsText() const {
        std::string text;
        for (const auto& [url, error] : recorder->errors())
            text += url + ": " + error.description() + "\n";
        return text;
    }
};

bool hasAttribute(const std::string& path, const char* name) {
    return platform::getXattr(path, name).present();
}

}  // namespace

TEST(VncFileDownloader, ATreeArrivesWholeWithItsAttributes) {
    Batch b;
    const auto big = pattern(1 << 20, 7);
    // The levels step back out as well as in: after "x" at level 3, "rel" belongs to "sub" and
    // "abs" and "last" to "top". The folder "sub" has no write permission, yet "deep" and "rel"
    // are still to be created in it, so for an ordinary user its mode can only be applied once its
    // contents are there.
    std::vector<Item> tree = {
        {Item::Dir, "top", 0, {}, {}, 040750, VncFileTransferTimeFromUnix(1400000000)},
        {Item::File, "empty", 1},
        {Item::File, "a", 1, pattern(65536, 1), {}, 0100600},
        {Item::File, "b", 1, pattern(100000, 2), {}, 0100755, 0, 'T'},
        {Item::File, "c", 1, big, {}, 0100444, VncFileTransferTimeFromUnix(1000000000)},
        {Item::File, "na:me", 1, pattern(10, 3)},
        {Item::Dir, "sub", 1, {}, {}, 040555},
        {Item::Dir, "deep", 2},
        {Item::File, "x", 3, pattern(5, 4)},
        {Item::Link, "rel", 2, {}, "../a"},
        {Item::Link, "abs", 1, {}, "/etc/hostname"},
        {Item::File, "last", 1, pattern(3, 5)},
    };
    b.summary(tree);
    // The items are sent one by one instead of through run, which would call finish and leave no
    // moment to inspect the container.
    for (const auto& i : tree) b.item(i, 10000);
    // Mid-way: the container holds the tree and carries the progress attribute.
    ASSERT_EQ(b.downloader->activeDownloadLocalToplevelURLs(),
              (std::set<std::string>{b.destination + "/top.tvodownload/top"}));
    // Polled, since the attribute need not be on disk at the moment the last item call returns.
    ASSERT_TRUE(
        eventually([&] { return hasAttribute(b.destination + "/top.tvodownload", kProgress); }));
    b.download->finish();
    ASSERT_TRUE(b.recorder->waitForCompletion());

    EXPECT_EQ(b.recorder->completions(), 1);
    EXPECT_EQ(b.recorder->errors().size(), 0u) << b.errorsText();
    const std::string top = b.destination + "/top";
    EXPECT_EQ(b.recorder->urls(), (std::vector<std::string>{top}));
    EXPECT_EQ(b.destinationEntries(), (std::vector<std::string>{"top"})) << "no container left";
    EXPECT_TRUE(b.downloader->activeDownloadLocalToplevelURLs().empty());

    EXPECT_EQ(readFile(top + "/a"), pattern(65536, 1));
    EXPECT_EQ(readFile(top + "/b"), pattern(100000, 2));
    EXPECT_EQ(readFile(top + "/c"), big);
    EXPECT_EQ(readFile(top + "/empty").size(), 0u);
    EXPECT_EQ(readFile(top + "/na:me"), pattern(10, 3));
    EXPECT_EQ(readFile(top + "/sub/deep/x"), pattern(5, 4));
    EXPECT_EQ(readFile(top + "/last"), pattern(3, 5));
    // readlink writes no terminating zero. The buffer is longer than both targets and is zeroed
    // before each call, so the bytes behind the result end the string.
    char target[64] = {};
    ASSERT_GT(readlink((top + "/sub/rel").c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "../a");
    std::fill(std::begin(target), std::end(target), 0);
    ASSERT_GT(readlink((top + "/abs").c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "/etc/hostname");

    // The mask drops the file type and keeps the permissions together with the set-user, set-group
    // and sticky bits.
    EXPECT_EQ(modeOf(top) & 07777, 0750u);
    EXPECT_EQ(modeOf(top + "/a") & 07777, 0600u);
    EXPECT_EQ(modeOf(top + "/b") & 07777, 0755u);
    EXPECT_EQ(modeOf(top + "/c") & 07777, 0444u);
    EXPECT_EQ(modeOf(top + "/sub") & 07777, 0555u);
    EXPECT_EQ(platform::fileModificationTime(top + "/c"),
              std::chrono::system_clock::from_time_t(1000000000));
    // Creating an entry in a folder changes the folder's own modification time, so this holds only
    // if the time is set after the last child was made.
    EXPECT_EQ(platform::fileModificationTime(top),
              std::chrono::system_clock::from_time_t(1400000000));

    auto finder = platform::getXattr(top + "/b", kFinderInfo);
    ASSERT_TRUE(finder.present());
    std::vector<uint8_t> want(32, 0);
    want[0] = 'T';
    want[31] = 1;
    EXPECT_EQ(finder.bytes, want);
    EXPECT_FALSE(hasAttribute(top + "/a", kFinderInfo)) << "32 zero bytes are no attribute";
    for (auto& e : std::filesystem::recursive_directory_iterator(b.destination))
        EXPECT_FALSE(hasAttribute(e.path().string(), kProgress)) << e.path();
    EXPECT_EQ(b.recorder->fractions().back(), 1.0);
    // Seven files and two links make nine; the three folders are not part of this count.
    EXPECT_EQ(b.recorder->lastCounts(), (std::pair<uint32_t, uint32_t>{9, 9}));
}

TEST(VncFileDownloader, ATopLevelFileGetsAContainerNamedAfterIt) {
    Batch b;
    // With the plain container name occupied, the downloader has to choose another one without
    // touching this folder.
    mkdir((b.destination + "/photo.tvodownload").c_str(), 0755);  // taken
    Item photo{Item::File, "photo.jpg", 0, pattern(1000)};
    b.summary({photo});
    b.item(photo);
    auto active = b.downloader->activeDownloadLocalToplevelURLs();
    ASSERT_EQ(active.size(), 1u);
    // The active path is the item inside its container. Cutting at the last slash gives the
    // container's path, and cutting that again gives its bare name.
    const std::string temporary = *active.begin();
    const std::string container = temporary.substr(0, temporary.rfind('/'));
    const std::string name = container.substr(container.rfind('/') + 1);
    // The digits 123456 are a placeholder for the length alone: "photo-", six lower-case
    // hexadecimal digits at positions 6 to 11, then the suffix.
    EXPECT_EQ(name.size(), std::string("photo-123456.tvodownload").size()) << name;
    EXPECT_EQ(name.rfind("photo-", 0), 0u) << name;
    EXPECT_TRUE(std::all_of(name.begin() + 6, name.begin() + 12, [](char c) {
        return isdigit(c) || (c >= 'a' && c <= 'f');
    })) << name;
    b.download->finish();
    ASSERT_TRUE(b.recorder->waitForCompletion());
    EXPECT_EQ(readFile(b.destination + "/photo.jpg"), pattern(1000));
    // The occupied folder is still there, while the container made for this download is gone.
    EXPECT_EQ(b.destinationEntries(), (std::vector<std::string>{"photo.jpg", "photo.tvodownload"}));
}

TEST(VncFileDownloader, NothingToDownloadReportsZeroThenOneNeverNaN) {
    Batch b;
    // A lone folder announces zero bytes and zero files, so a plain quotient of done and total
    // would be 0/0.
    b.run({{Item::Dir, "top", 0}});
    ASSERT_TRUE(b.recorder->waitForCompletion());
    auto fractions = b.recorder->fractions();
    ASSERT_FALSE(fractions.empty());
    // NaN compares unequal to both values, so it fails here, as would a fraction in between.
    for (double f : fractions) EXPECT_TRUE(f == 0.0 || f == 1.0) << f;
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::filesystem::is_directory(b.destination + "/top"));
}

// Names a server may send that must never be used, for the top-level item and inside it.
class RefusedNames : public ::testing::TestWithParam<std::string> {};

TEST_P(RefusedNames, AreAnErrorForTheItemAndItsContentsAreSkipped) {
    const std::string bad = GetParam();
    {
        Batch b;
        // One error is expected for two items: the refused folder is reported, and the file below
        // it is skipped without an entry of its own.
        b.run({{Item::Dir, bad, 0}, {Item::File, "f", 1, pattern(10)}});
        ASSERT_TRUE(b.recorder->waitForCompletion());
        EXPECT_EQ(b.recorder->errors().size(), 1u) << b.errorsText();
        EXPECT_TRUE(b.destinationEntries().empty());
        EXPECT_TRUE(std::filesystem::is_empty(b.root.path() + "/dest"));
        // The root must still hold just the destination. A name such as ".." that was followed
        // would leave its traces here, outside the folder checked above.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(b.root.path()), {}), 1);
    }
    {
        Batch b;
        // The refused folder and the refused file sit beside a good file. "inside" has to be
        // skipped with its parent instead of landing in "top", and "fine" has to arrive although
        // refusals came before it.
        b.run({{Item::Dir, "top", 0},
               {Item::Dir, bad, 1},
               {Item::File, "inside", 2, pattern(10)},
               {Item::File, bad, 1, pattern(10)},
               {Item::File, "fine", 1, pattern(4)}});
        ASSERT_TRUE(b.recorder->waitForCompletion());
        // Errors are keyed by path and both refused items have the same name, so they may share an
        // entry; the exact count is left open.
        EXPECT_GE(b.recorder->errors().size(), 1u);
        std::vector<std::string> inside;
        for (auto& e : std::filesystem::recursive_directory_iterator(b.destination))
            inside.push_back(e.path().string().substr(b.destination.size()));
        std::sort(inside.begin(), inside.end());
        EXPECT_EQ(inside, (std::vector<std::string>{"/top", "/top/fine"}));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(b.root.path()), {}), 1);
    }
}

// The explicit length of 3 keeps the embedded zero byte; without it the string would end at "a", a
// perfectly good name. The name of 256 characters is one longer than the usual Linux limit of 255.
// Cases are named by index because these strings cannot serve as test names.
INSTANTIATE_TEST_SUITE_P(Hostile, RefusedNames,
                         ::testing::Values("..", ".", "", std::string("a\0b", 3),
                                           std::string(256, 'x')),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(VncFileDownloader, ALinkFollowedByAnItemOfTheSameNameNeverWritesThroughIt) {
    Batch b;
    // A sibling of the destination, reachable from the tree only through the links sent below.
    const std::string outside = b.root / "outside";
    mkdir(outside.c_str(), 0755);
    writeFile(outside + "/victim", {'o', 'k'});
    // Three links are each followed by an item of the same name: a folder, a file, and a file
    // behind a relative link. From dest/top, "../../outside" leads to the sibling folder. The
    // expected three errors belong to the second "d", "v" and "up"; "planted" is skipped along
    // with its refused folder and adds none.
    b.run({{Item::Dir, "top", 0},
           {Item::Link, "d", 1, {}, outside},
           {Item::Dir, "d", 1},
           {Item::File, "planted", 2, pattern(10)},
           {Item::Link, "v", 1, {}, outside + "/victim"},
           {Item::File, "v", 1, pattern(10)},
           {Item::Link, "up", 1, {}, "../../outside"},
           {Item::File, "up", 1, pattern(10)}});
    ASSERT_TRUE(b.recorder->waitForCompletion());
    EXPECT_EQ(b.recorder->errors().size(), 3u) << b.errorsText();
    // The one entry is "victim"; a file written through the link "d" would be a second.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
    EXPECT_EQ(readFile(outside + "/victim"), (std::vector<uint8_t>{'o', 'k'}));
    EXPECT_TRUE(std::filesystem::is_symlink(b.destination + "/top/d"));
    EXPECT_TRUE(std::filesystem::is_symlink(b.destination + "/top/v"));
}

TEST(VncFileDownloader, ModesAreMaskedAndLoseSetUserAndGroupID) {
    Batch b;
    // In 0106755 the 6 is set-user and set-group together, and in 0172711 the 2 is set-group; both
    // must vanish while the last three digits stay. The sticky bit of 041777 is kept. The group
    // write bit in 0775 would be lost to a common umask of 022 if the mode were merely passed at
    // creation.
    b.run({{Item::Dir, "top", 0, {}, {}, 042775},
           {Item::File, "suid", 1, pattern(3), {}, 0106755},
           {Item::File, "sgid", 1, pattern(3), {}, 0172711},
           {Item::Dir, "sticky", 1, {}, {}, 041777}});
    ASSERT_TRUE(b.recorder->waitForCompletion());
    const std::string top = b.destination + "/top";
    EXPECT_EQ(modeOf(top) & 07777, 0775u);
    EXPECT_EQ(modeOf(top + "/suid") & 07777, 0755u);
    EXPECT_EQ(modeOf(top + "/sgid") & 07777, 0711u);
    EXPECT_EQ(modeOf(top + "/sticky") & 07777, 01777u);
}

TEST(VncFileDownloader, AnExistingItemIsKeptUnlessTheDelegateSaysOtherwise) {
    // Puts a file in the way and then runs a whole download of the same name, so the delegate's
    // answer has to be installed before this is called.
    auto prepare = [](Batch& b) {
        writeFile(b.destination + "/top", {'k', 'e', 'e', 'p'});
        b.run({{Item::File, "top", 0, pattern(8)}});
        EXPECT_TRUE(b.recorder->waitForCompletion());
    };
    {
        Batch b;  // no answer: the error, and the item stays in its container
        prepare(b);
        EXPECT_EQ(readFile(b.destination + "/top"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(b.recorder->errors().count(b.destination + "/top"), 1u) << b.errorsText();
        // The finished data is not thrown away when the move fails; it can still be found in the
        // container. No URL is reported, as nothing reached its final place.
        EXPECT_EQ(readFile(b.destination + "/top.tvodownload/top"), pattern(8));
        EXPECT_TRUE(b.recorder->urls().empty());
    }
    {
        Batch b;  // another name
        b.recorder->alternative = [&](const std::string& path, bool&) {
            return std::optional<std::string>(path + " 2");
        };
        prepare(b);
        EXPECT_EQ(readFile(b.destination + "/top"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(readFile(b.destination + "/top 2"), pattern(8));
        EXPECT_EQ(b.recorder->urls(), (std::vector<std::string>{b.destination + "/top 2"}));
        EXPECT_EQ(b.destinationEntries(), (std::vector<std::string>{"top", "top 2"}));
    }
    {
        Batch b;  // overwrite allowed
        // The flag is an output of the delegate. Returning the same path is accepted here because
        // overwrite is set; the last case returns the same path without it and is refused.
        b.recorder->alternative = [&](const std::string& path, bool& overwrite) {
            overwrite = true;
            return std::optional<std::string>(path);
        };
        prepare(b);
        EXPECT_EQ(readFile(b.destination + "/top"), pattern(8));
        EXPECT_EQ(b.destinationEntries(), (std::vector<std::string>{"top"}));
        EXPECT_TRUE(b.recorder->errors().empty()) << b.errorsText();
    }
    {
        Batch b;  // a delegate that keeps naming a taken path is asked a bounded number of times
        b.recorder->alternative = [&](const std::string& path, bool&) {
            return std::optional<std::string>(path);
        };
        prepare(b);
        // The first move is tried without asking, and the last failure is not followed by another
        // question, which leaves one question fewer than attempts. With a limit of 3, for example,
        // that would be 2 questions.
        EXPECT_EQ(b.recorder->asked(), VncFileDownloader::kMaxMoveAttempts - 1);
        EXPECT_EQ(readFile(b.destination + "/top"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(b.recorder->errors().size(), 1u);
    }
}

TEST(VncFileDownloader, ADestinationThatCannotBeWrittenEndsTheDownloadWithAnError) {
    {
        Batch b;
        // Removed after the downloader was created with this path, and expected to stay absent:
        // the downloader must not make the folder anew.
        rmdir(b.destination.c_str());
        b.run({{Item::Dir, "top", 0}, {Item::File, "f", 1, pattern(100)}});
        ASSERT_TRUE(b.recorder->waitForCompletion());
        EXPECT_EQ(b.recorder->errors().size(), 1u) << b.errorsText();
        EXPECT_FALSE(exists(b.destination));
    }
    {
        Batch b;
        // Read-only for everyone, root included: the immutable flag when we are root.
        int fd = open(b.destination.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        // Permission bits do not stop root, so root needs the immutable flag. The chain stops at
        // the first failure: the flag is added and written back only if the current flags could be
        // read. Where the flag was not set, the permission bits are used instead.
        bool immutable = geteuid() == 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (!immutable) chmod(b.destination.c_str(), 0555);
        b.run({{Item::Dir, "top", 0}, {Item::File, "f", 1, pattern(100)}});
        // The result is kept and asserted later. A failed ASSERT returns at once, which would
        // leave the folder immutable and the descriptor open.
        bool completed = b.recorder->waitForCompletion();
        if (immutable) {
            // Clears the added bit alone, so the other flags read earlier are written back
            // unchanged.
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        close(fd);
        ASSERT_TRUE(completed);
        EXPECT_EQ(b.recorder->errors().size(), 1u) << b.errorsText();
        EXPECT_TRUE(b.destinationEntries().empty());
    }
}

TEST(VncFileDownloader, ACancelledDownloadEndsWithAnErrorAndLeavesNothing) {
    Batch b;
    std::vector<Item> tree = {{Item::Dir, "top", 0}, {Item::File, "f", 1, pattern(100000)}};
    b.summary(tree);
    b.item(tree[0]);
    b.download->beginFileWithName("f", 1, 100000, {});
    // 5,000 of 100,000 bytes are in, so the cancel hits a file that is half written inside an open
    // folder.
    b.download->receivedFileData(std::span(tree[1].data).first(5000));
    EXPECT_TRUE(b.downloader->cancelDownload(b.download));
    // The first call ended the download, so a second finds nothing left to cancel and says so.
    EXPECT_FALSE(b.downloader->cancelDownload(b.download));
    // What still arrives changes nothing.
    b.download->receivedFileData(std::span(tree[1].data).subspan(5000));
    b.download->beginFileWithName("g", 1, 0, {});
    ASSERT_TRUE(b.recorder->waitForCompletion());
    // Polled, because the container may still be on its way out when the completion is reported.
    ASSERT_TRUE(eventually([&] { return b.destinationEntries().empty(); }));
    auto errors = b.recorder->errors();
    // One entry stands for the whole download, although both the folder and the file were under
    // way.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.begin()->second.code(), ECANCELED);
    EXPECT_TRUE(b.downloader->activeDownloadLocalToplevelURLs().empty());
}

TEST(VncFileDownloader, ADownloadCutOffByTheSessionEndsWithItsError) {
    Batch b;
    b.summary({{Item::Dir, "top", 0}, {Item::File, "f", 1, pattern(10)}});
    b.item({Item::Dir, "top", 0});
    // Takes the place of finish. The announced file has not been started, so the error arrives
    // between two items.
    b.download->endWithError(platform::Error("VncErrorDomain", 11));
    ASSERT_TRUE(b.recorder->waitForCompletion());
    ASSERT_TRUE(eventually([&] { return b.destinationEntries().empty(); }));
    ASSERT_EQ(b.recorder->errors().size(), 1u);
    // The session's own error has to come through, not a general one put in its place.
    EXPECT_EQ(b.recorder->errors().begin()->second.domain(), "VncErrorDomain");
}

TEST(VncFileDownloader, AFileWhoseByteCountDiffersFromItsSizeIsAnError) {
    Batch b;
    b.summary({{Item::Dir, "top", 0},
               {Item::File, "short", 1, pattern(10)},
               {Item::File, "long", 1, pattern(4)},
               {Item::File, "bad", 1, pattern(4)}});
    b.item({Item::Dir, "top", 0});
    // No call marks the end of a file, so a short one can be recognised only when the next file
    // begins or the download finishes. "short" gets 4 of 10 bytes, "long" gets 10 of 4, and "bad"
    // gets none before its inflate failure is reported through the downloader.
    b.download->beginFileWithName("short", 1, 10, {});
    b.download->receivedFileData(pattern(4));
    b.download->beginFileWithName("long", 1, 4, {});
    b.download->receivedFileData(pattern(10));
    b.download->beginFileWithName("bad", 1, 4, {});
    b.downloader->fileDownloadFailedToInflateFileData(*b.download);
    b.download->finish();
    ASSERT_TRUE(b.recorder->waitForCompletion());
    auto errors = b.recorder->errors();
    const std::string top = b.destination + "/top";
    EXPECT_EQ(errors.size(), 3u) << b.errorsText();
    // Errors are keyed by the final path, not by the path in the container where the data was
    // written.
    for (const char* name : {"/short", "/long", "/bad"})
        EXPECT_EQ(errors.count(top + name), 1u) << name << "\n" << b.errorsText();
    EXPECT_EQ(readFile(top + "/long").size(), 4u) << "never more than announced";
}

// A file cut short or whose data did not inflate is removed, never left under its final
// name; the rest of its folder arrives, and the error names the file where it would be.
TEST(VncFileDownloader, AFileThatDidNotArriveWholeNeverTakesItsFinalName) {
    struct Case {
        const char* what;
        bool inFolder;
        bool inflateFails;
    };
    for (const Case& c : {Case{"a short top-level file", false, false},
                          Case{"a top-level file that did not inflate", false, true},
                          Case{"a short file in a folder", true, false},
                          Case{"a file in a folder that did not inflate", true, true}}) {
        SCOPED_TRACE(c.what);
        Batch b;
        const uint16_t level = c.inFolder ? 1 : 0;
        // For "cut.bin" this entry only feeds the totals; the file itself is started by hand
        // below. The folder and "fine.txt" are sent from the list.
        std::vector<Item> items = {{Item::File, "cut.bin", level, pattern(40)}};
        if (c.inFolder) {
            items.insert(items.begin(), {Item::Dir, "top", 0});
            items.push_back({Item::File, "fine.txt", 1, pattern(5)});
        }
        b.summary(items);
        if (c.inFolder) b.item(items.front());
        // The inflate cases announce exactly the 40 bytes they deliver, so the reported failure is
        // the sole reason to drop the file. The short cases announce 1,000 and deliver the same
        // 40.
        b.download->beginFileWithName("cut.bin", level, c.inflateFails ? 40 : 1000, {});
        b.download->receivedFileData(pattern(40));
        if (c.inflateFails) b.downloader->fileDownloadFailedToInflateFileData(*b.download);
        // Another file at the same level shows that dropping "cut.bin" leaves its folder open for
        // what follows.
        if (c.inFolder) b.item(items.back());
        b.download->finish();
        ASSERT_TRUE(b.recorder->waitForCompletion());

        const std::string cut =
            c.inFolder ? b.destination + "/top/cut.bin" : b.destination + "/cut.bin";
        // A dropped top-level file leaves the destination empty, container included; in a folder,
        // the folder itself still makes the final move.
        EXPECT_EQ(b.destinationEntries(),
                  c.inFolder ? std::vector<std::string>{"top"} : std::vector<std::string>{});
        EXPECT_FALSE(exists(cut));
        if (c.inFolder) {
            EXPECT_EQ(readFile(b.destination + "/top/fine.txt"), pattern(5));
        }
        EXPECT_EQ(b.recorder->urls(), c.inFolder ? std::vector<std::string>{b.destination + "/top"}
                                                 : std::vector<std::string>{});
        const auto errors = b.recorder->errors();
        ASSERT_EQ(errors.size(), 1u) << b.errorsText();
        // The key is the path the file would have had, even though nothing was ever placed there.
        ASSERT_EQ(errors.count(cut), 1u) << b.errorsText();
        const std::string message = errors.at(cut).localizedDescription();
        EXPECT_NE(message.find("\"cut.bin\""), std::string::npos) << message;
        EXPECT_NE(message.find("removed"), std::string::npos) << message;
    }
}

TEST(VncFileDownloader, ASecondTopLevelItemIsRefused) {
    Batch b;
    // A download has one item at level 0. The refusal of the second must not keep the first from
    // its final move.
    b.run({{Item::File, "one", 0, pattern(3)}, {Item::File, "two", 0, pattern(3)}});
    ASSERT_TRUE(b.recorder->waitForCompletion());
    EXPECT_EQ(b.destinationEntries(), (std::vector<std::string>{"one"}));
    EXPECT_EQ(b.recorder->errors().size(), 1u) << b.errorsText();
}

TEST(VncFileDownloader, ProgressIsReportedAtMostSixtyTimesASecond) {
    Batch b;
    auto data = pattern(4 << 20);
    Item big{Item::File, "big", 0, data};
    b.summary({big});
    const auto start = std::chrono::steady_clock::now();
    b.download->beginFileWithName("big", 0, data.size(), {});
    // 4 MiB is an exact multiple of 1,024, so the fixed length never reaches past the end of the
    // data.
    for (size_t at = 0; at < data.size(); at += 1024)
        b.download->receivedFileData(std::span(data).subspan(at, 1024));
    b.download->finish();
    ASSERT_TRUE(b.recorder->waitForCompletion());
    // 4,096 pieces, each followed by a progress check: the reports keep to 1/60 s.
    auto times = b.recorder->reportTimes();
    ASSERT_GE(times.size(), 1u);
    const double seconds = std::chrono::duration<double>(times.back() - start).count();
    // The bound follows the time actually taken, so a slow machine is allowed more reports. The 2
    // leaves room for reports at the two ends: half a second would permit 32.
    EXPECT_LE(times.size(), size_t(seconds * 60) + 2) << seconds << " s";
    EXPECT_EQ(readFile(b.destination + "/big"), data);
}

TEST(VncFileDownloader, AProgressIntervalOfZeroReportsEveryPieceAtOnce) {
    Batch b;
    // Set before the first piece, so that the whole file is sent under the new interval.
    b.downloader->setProgressInterval(std::chrono::nanoseconds::zero());
    auto data = pattern(64 << 10);
    Item file{Item::File, "file", 0, data};
    b.summary({file});
    b.item(file, 1024);
    b.download->finish();
    ASSERT_TRUE(b.recorder->waitForCompletion());
    // A report after each of the 64 pieces, none held back for a later one.
    EXPECT_GE(b.recorder->reportTimes().size(), 64u);
    EXPECT_EQ(readFile(b.destination + "/file"), data);
}

}  // namespace vnc_file_downloader_tests
