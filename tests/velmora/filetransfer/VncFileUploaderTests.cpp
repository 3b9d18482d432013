// The uploader over local trees: what it announces and sends for folders, files and links,
// files that cannot be opened, cancellation, and the overall fraction.
#include <gtest/gtest.h>
#include <sys/fsuid.h>

#include <thread>

#include "tests/velmora/filetransfer/FileTransferTestSupport.h"
#include "velmora/filetransfer/VncFileUploader.h"

namespace vnc_file_uploader_tests {

using namespace velmora;
using namespace fttest;
// Not the one of PeerProcess.h, which a neighbour in a batch may bring in.
using fttest::TemporaryFolder;

namespace {

// Stands in for the session: records what each upload announces as lines, pulls file data in
// 65,536-byte chunks, and completes an upload as the server would once it is finished.
class FakeSession : public VncFileTransferDelegate,
                    public VncFileUploadImplementationDelegate,
                    public std::enable_shared_from_this<FakeSession> {
  public:
    // When false, an upload stays open after "finish", and the test reports progress, completion
    // or an error for it by hand.
    bool completeOnFinish = true;

    void fileTransferDidObtainSummary(VncFileTransfer& t) override {
        // The three numbers are bytes, files and directories, in that order.
        record("summary " + std::to_string(t.expectedTotalFileBytes()) + " " +
               std::to_string(t.expectedTotalNumberOfFiles()) + " " +
               std::to_string(t.expectedTotalNumberOfDirectories()));
    }
    void fileTransferBeginFileWithName(VncFileTransfer& t, const std::string& name,
                                       const std::vector<std::string>& elements, uint64_t size,
                                       const VncFileTransferAttributes& a) override {
        // The first number is how many folders lie above the item, so 0 stands for one of the
        // uploaded sources itself.
        record("file " + std::to_string(elements.size()) + " " + name + " " + std::to_string(size));
        {
            // Taken only after record has returned, because record locks the same mutex, which
            // cannot be locked twice by one thread. The inner scope frees it again before the pump
            // starts.
            std::lock_guard lock(mutex_);
            mtimes_[name] = a.modificationTime;
        }
        // An empty file gets no request for data, since its upload moves on to the next item
        // without any. The cast holds because this session is given to uploads only.
        if (size > 0) pump(std::static_pointer_cast<VncFileUpload>(t.shared_from_this()));
    }
    void fileTransferBeginDirectoryWithName(VncFileTransfer&, const std::string& name,
                                            const std::vector<std::string>& elements,
                                            const VncFileTransferAttributes&) override {
        record("dir " + std::to_string(elements.size()) + " " + name);
    }
    void fileTransferProcessedSymbolicLinkWithName(VncFileTransfer&, const std::string& name,
                                                   const std::vector<std::string>& elements,
                                                   const std::string& target,
                                                   const VncFileTransferAttributes&) override {
        record("link " + std::to_string(elements.size()) + " " + name + " -> " + target);
    }
    void fileTransferDidFinish(VncFileTransfer& t) override {
        record("finish");
        // Answers from inside the callback, so the upload has to cope with being completed while
        // it is still reporting its finish.
        if (completeOnFinish) static_cast<VncFileUpload&>(t).peerReportedCompletion();
    }
    void fileUploadIsAborting(VncFileUpload&) override { record("abort"); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    uint32_t mtime(const std::string& name) const {
        std::lock_guard lock(mutex_);
        // Throws for a name that was not announced, which fails the test instead of returning a
        // made-up time.
        return mtimes_.at(name);
    }

  private:
    // Asks for one chunk, and the callback asks for the next, so a file has a single request open
    // at a time. The callback holds weak references: the upload keeps the callback while it waits,
    // and a strong one to the upload would keep both alive for good.
    void pump(std::shared_ptr<VncFileUpload> upload) {
        std::weak_ptr<FakeSession> weakSelf = weak_from_this();
        std::weak_ptr<VncFileUpload> weakUpload = upload;
        upload->prepareNextFileDataChunkOfSize(
            65536,
            [weakSelf, weakUpload](std::vector<uint8_t> chunk, std::optional<platform::Error>,
                                   bool eof, VncFileUpload::ChunkCompletion completion) {
                auto self = weakSelf.lock();
                auto upload = weakUpload.lock();
                if (!self || !upload) return;
                // The closing chunk of a file can be empty and is left out of the record, so a
                // 100000-byte file shows two data lines and not three.
                if (!chunk.empty()) self->record("data " + std::to_string(chunk.size()));
                completion();
                // The loop ends on the flag and not on a size, because the last bytes and the end
                // of the file may come in separate chunks.
                if (!eof) self->pump(upload);
            });
    }
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::map<std::string, uint32_t> mtimes_;
};

// Keeps every overall fraction but just the latest lists from a completion, and counts the
// completions so that a test can tell one from two.
class Recorder : public VncFileUploaderDelegate {
  public:
    void fileUploaderDidProgress(VncFileUploader&, double fraction,
                                 const std::map<std::string, double>&,
                                 const std::map<std::string, platform::Error>&) override {
        std::lock_guard lock(mutex_);
        fractions_.push_back(fraction);
    }
    void fileUploaderCompletedUploadOfFiles(
        VncFileUploader&, const std::vector<std::string>& files, const std::vector<std::string>&,
        const std::map<std::string, platform::Error>& errors) override {
        std::lock_guard lock(mutex_);
        completions_ += 1;
        files_ = files;
        errors_ = errors;
    }
    bool waitForCompletion() {
        bool done = eventually([this] {
            std::lock_guard lock(mutex_);
            return completions_ > 0;
        });
        // Gives a second completion time to arrive after the first. Without the pause a check for
        // exactly one could pass too early.
        std::this_thread::sleep_for(50ms);
        return done;
    }
    int completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    std::map<std::string, platform::Error> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::string> files() const {
        std::lock_guard lock(mutex_);
        return files_;
    }
    std::vector<double> fractions() const {
        std::lock_guard lock(mutex_);
        return fractions_;
    }

  private:
    mutable std::mutex mutex_;
    int completions_ = 0;
    std::vector<std::string> files_;
    std::map<std::string, platform::Error> errors_;
    std::vector<double> fractions_;
};

// One fake session serves all uploads of a batch, so their lines end up mixed in one list. The
// folder is declared first and is therefore destroyed last, after the uploader that reads from it.
struct Batch {
    TemporaryFolder root;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::vector<std::shared_ptr<VncFileUpload>> uploads;
    std::shared_ptr<VncFileUploader> uploader;

    void start(const std::vector<std::string>& sources) {
        // Upload i belongs to source i, and the numbers start at 1. Errors are later looked up by
        // the source's path.
        for (size_t i = 0; i < sources.size(); ++i)
            uploads.push_back(VncFileUpload::create(uint32_t(i + 1), session, session));
        uploader = VncFileUploader::create(uploads, sources, recorder);
        uploader->beginUploads();
    }
};

}  // namespace

TEST(VncFileUploader, AnEmptyFolderIsItsSummaryItsDescriptionAndTheCompletion) {
    Batch b;
    mkdir((b.root / "top").c_str(), 0755);
    b.start({b.root / "top"});
    ASSERT_TRUE(b.recorder->waitForCompletion());
    EXPECT_EQ(b.session->lines(),
              (std::vector<std::string>{"summary 0 0 1", "dir 0 top", "finish"}));
    EXPECT_EQ(b.recorder->completions(), 1);
    // With a total of zero bytes there is nothing to divide by, so the fraction for this case has
    // to be set and not computed.
    EXPECT_EQ(b.recorder->fractions().back(), 1.0) << "nothing announced, all done";
}

TEST(VncFileUploader, AnEmptyFileSendsNoData) {
    Batch b;
    writeFile(b.root / "empty", {});
    b.start({b.root / "empty"});
    ASSERT_TRUE(b.recorder->waitForCompletion());
    // The file counts as 1 in the summary and is announced with size 0, with no data line before
    // "finish".
    EXPECT_EQ(b.session->lines(),
              (std::vector<std::string>{"summary 0 1 0", "file 0 empty 0", "finish"}));
}

TEST(VncFileUploader, AFolderIsWalkedOneFileAtATimeAndLinksStayLinks) {
    Batch b;
    const std::string top = b.root / "top";
    mkdir(top.c_str(), 0755);
    mkdir((top + "/sub").c_str(), 0755);
    writeFile(top + "/sub/big", pattern(100000));
    writeFile(b.root / "outside", pattern(50));
    // The link points at a 50-byte file outside the folder, so following it would show up as
    // 100050 bytes in the summary and as an extra data line.
    symlink((b.root / "outside").c_str(), (top + "/link").c_str());
    b.start({top});
    ASSERT_TRUE(b.recorder->waitForCompletion());
    auto lines = b.session->lines();
    ASSERT_GE(lines.size(), 2u);
    // The bytes are those of "big" alone. The two files are "big" and the link, the two
    // directories "top" and "sub".
    EXPECT_EQ(lines[0], "summary 100000 2 2");
    EXPECT_EQ(lines[1], "dir 0 top");
    // The index of a line, or the number of lines if it is absent; comparing with the size is thus
    // the test for presence.
    auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    // "file 2 big": two folders (top, sub) lie between the root and the file.
    const auto file = at("file 2 big 100000");
    ASSERT_LT(file, lines.size());
    EXPECT_LT(at("dir 1 sub"), file);
    // The data must follow its file's line directly: no other item is announced until both chunks,
    // 65536 and 34464 bytes, are out.
    EXPECT_EQ(lines[file + 1], "data 65536");
    EXPECT_EQ(lines[file + 2], "data 34464");
    // Checked for presence alone, since the order in which a directory lists "link" and "sub"
    // depends on the file system.
    EXPECT_LT(at("link 1 link -> " + (b.root / "outside")), lines.size());
    EXPECT_EQ(lines.back(), "finish");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("data", 0) == 0; }),
              2)
        << "the link's target is never sent";
    EXPECT_TRUE(b.recorder->errors().empty());
    EXPECT_EQ(b.recorder->files().size(), 2u);
}

TEST(VncFileUploader, TimesAreSentAsSecondsSince1904) {
    Batch b;
    writeFile(b.root / "old", pattern(1));
    // The first entry is the access time and the second the modification time, both set to the
    // start of 1970. In seconds since 1904 that is 2082844800.
    struct timespec times[2] = {{0, 0}, {0, 0}};
    utimensat(AT_FDCWD, (b.root / "old").c_str(), times, 0);
    b.start({b.root / "old"});
    ASSERT_TRUE(b.recorder->waitForCompletion());
    EXPECT_EQ(b.session->mtime("old"), 2082844800u);
}

TEST(VncFileUploader, AFileThatCannotBeOpenedIsNotAnnounced) {
    Batch b;
    const std::string top = b.root / "top";
    // Opens the temporary folder to other identities. Without it the switch below would shut out
    // the whole tree, and "open" would fail along with "secret".
    chmod(b.root.path().c_str(), 0755);
    mkdir(top.c_str(), 0755);
    writeFile(top + "/secret", pattern(10));
    chmod((top + "/secret").c_str(), 0);
    writeFile(top + "/open", pattern(10));
    chmod((top + "/open").c_str(), 0644);
    // Permissions bind root only under another file-system identity (this thread only).
    const bool root = geteuid() == 0;
    // On Linux, leaving file-system user 0 also takes away the right to ignore file modes, so mode
    // 0 on "secret" takes effect even for root.
    if (root) setfsuid(65534);
    b.start({top});
    // Put back right after the start, so the rest of the test has root's file access again.
    if (root) setfsuid(0);
    ASSERT_TRUE(b.recorder->waitForCompletion());
    auto lines = b.session->lines();
    // The readable neighbour is still sent: a file that fails to open costs its own announcement
    // and an error under its full path, not the whole folder.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "file 1 secret 10"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "file 1 open 10"), 1);
    EXPECT_EQ(b.recorder->errors().count(top + "/secret"), 1u);
}

TEST(VncFileUploader, TheOverallFractionWeighsUploadsByTheirBytes) {
    Batch b;
    // Both uploads are held open after "finish", so the reports below are the only ones to set the
    // fraction.
    b.session->completeOnFinish = false;
    writeFile(b.root / "a", pattern(100));
    writeFile(b.root / "b", pattern(300));
    b.start({b.root / "a", b.root / "b"});
    ASSERT_TRUE(eventually([&] {
        auto l = b.session->lines();
        return std::count(l.begin(), l.end(), "finish") == 2;
    }));
    b.uploads[0]->peerReportedProgress(1.0);
    b.uploads[1]->peerReportedProgress(0.0);
    ASSERT_TRUE(eventually([&] {
        auto f = b.recorder->fractions();
        // 100 bytes at 1.0 and 300 at 0.0 give 100 / 400 = 0.25, where a plain average of the two
        // uploads would give 0.5. The value is exact in binary, so it can be compared with ==.
        return !f.empty() && f.back() == 0.25;
    }));
    EXPECT_EQ(b.recorder->completions(), 0);
    // Only the second upload is told that it is complete; the first got no more than a progress of
    // 1.0. The batch is still expected to complete, so full progress has to settle an upload.
    b.uploads[1]->peerReportedCompletion();
    ASSERT_TRUE(b.recorder->waitForCompletion());
    EXPECT_EQ(b.recorder->fractions().back(), 1.0);
}

TEST(VncFileUploader, CancelledAndCutOffUploadsCompleteWithErrors) {
    Batch b;
    b.session->completeOnFinish = false;
    writeFile(b.root / "a", pattern(10));
    writeFile(b.root / "b", pattern(10));
    b.start({b.root / "a", b.root / "b"});
    ASSERT_TRUE(eventually([&] {
        auto l = b.session->lines();
        return std::count(l.begin(), l.end(), "finish") == 2;
    }));
    // Ends the second upload as a lost connection might, before the batch is cancelled. The cancel
    // must then pass it over, leaving its first error in place and sending no abort for it.
    b.uploads[1]->endWithError(platform::Error("VncErrorDomain", 11));
    b.uploader->cancelUploads();
    ASSERT_TRUE(b.recorder->waitForCompletion());
    // One completion covers the whole batch, with both errors in it, although the uploads ended at
    // different times and for different reasons.
    EXPECT_EQ(b.recorder->completions(), 1);
    auto errors = b.recorder->errors();
    ASSERT_EQ(errors.size(), 2u);
    // The upload that was still open gets ECANCELED from the cancel, and the one that had already
    // ended keeps the domain it was given.
    EXPECT_EQ(errors.at(b.root / "a").code(), ECANCELED);
    EXPECT_EQ(errors.at(b.root / "b").domain(), "VncErrorDomain");
    auto lines = b.session->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "abort"), 1) << "only the cancel is sent";
}

}  // namespace vnc_file_uploader_tests
