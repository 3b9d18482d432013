/*
 * Rebuilds uploaded trees on disk from a client's messages and refuses a message that does not fit
 * what came before. begin registers a transfer; accept then finds its State by sequence number and
 * passes each message to the step for its subtype, from the summary through descriptions and file
 * data to the completion or a cancel. The steps share that State, which holds the open
 * directories, the file being written and the running counts. A Fault carries the offset in the
 * message where the trouble lies and a text, and one mutex guards the list of transfers.
 */
#include "tests/support/filetransfer/UploadReceiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/support/filetransfer/LocalAttributes.h"

namespace testsupport::filetransfer {

// directories[i] is the open directory at nesting level i, so the vector's size is the deepest
// level the next item may have. While the upload is open, fd stays open as long as fileLeft is
// above zero. Symbolic links are counted in files.
struct UploadReceiver::State {
    Upload upload;
    std::vector<std::filesystem::path> directories;  // the open directories, root first
    int fd = -1;                                     // the file whose data is due
    uint64_t fileLeft = 0;
    uint32_t files = 0;
    uint32_t directoriesSeen = 0;

    ~State() { closeFile(); }
    // Resetting fd makes a second call harmless, which matters because the destructor calls this
    // again after a normal close.
    void closeFile() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

namespace {

std::string quoted(const Bytes& name) {
    return "\"" + std::string(name.begin(), name.end()) + "\"";
}

std::string systemError(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

// folder_ reads temporary_, which works because the class declares temporary_ first and members
// are initialised in declaration order.
UploadReceiver::UploadReceiver()
    : temporary_(std::make_unique<TemporaryFolder>("upload-receiver")),
      folder_(temporary_->path()) {}

UploadReceiver::UploadReceiver(std::filesystem::path folder) : folder_(std::move(folder)) {}

// Defined here, after State is complete, because destroying the unique_ptr<State> elements needs
// the full type.
UploadReceiver::~UploadReceiver() = default;

void UploadReceiver::begin(uint32_t sequence, std::string destination) {
    std::lock_guard lock(mutex_);
    auto state = std::make_unique<State>();
    state->upload.sequence = sequence;
    state->upload.destination = std::move(destination);
    states_.push_back(std::move(state));
}

// Callers must already hold mutex_; it is not recursive, so locking it here as well would
// deadlock. The first state with the number wins.
UploadReceiver::State* UploadReceiver::find(uint32_t sequence) const {
    for (const auto& s : states_)
        if (s->upload.sequence == sequence) return s.get();
    return nullptr;
}

bool UploadReceiver::hasBegun(uint32_t sequence) const {
    std::lock_guard lock(mutex_);
    return find(sequence) != nullptr;
}

bool UploadReceiver::isOpen(uint32_t sequence) const {
    std::lock_guard lock(mutex_);
    State* s = find(sequence);
    return s && !s->upload.completed && !s->upload.cancelled;
}

// True as well when no upload has begun, since all_of holds for an empty list; hasBegun tells the
// two cases apart.
bool UploadReceiver::allDone() const {
    std::lock_guard lock(mutex_);
    return std::all_of(states_.begin(), states_.end(),
                       [](const auto& s) { return s->upload.completed || s->upload.cancelled; });
}

// Returns copies, so the caller can go on reading them after the lock is released.
std::vector<UploadReceiver::Upload> UploadReceiver::uploads() const {
    std::lock_guard lock(mutex_);
    std::vector<Upload> all;
    for (const auto& s : states_) all.push_back(s->upload);
    return all;
}

std::filesystem::path UploadReceiver::topLevelPath(uint32_t sequence) const {
    std::lock_guard lock(mutex_);
    State* s = find(sequence);
    // The front item is the top-level one: acceptDescription demands level 0 of the first item and
    // refuses it for later ones.
    return s && !s->upload.items.empty() ? s->upload.items.front().path : std::filesystem::path();
}

Fault UploadReceiver::accept(uint32_t sequence, uint16_t subtype, const Bytes& m) {
    std::lock_guard lock(mutex_);
    State* s = find(sequence);
    // Offset 10 is where the sequence number stands in the message header; the subtype faults
    // below use 8 in the same way.
    if (!s || s->upload.completed || s->upload.cancelled)
        return {10, "message for transfer " + std::to_string(sequence) + ", not an open upload"};
    switch (subtype) {
        case kSummary:
            return acceptSummary(*s, m);
        case kItemDescription:
            return acceptDescription(*s, m);
        case kFileData:
            return acceptData(*s, m);
        case kCompleted:
            return acceptCompletion(*s, m);
        case kCancel: {
            if (Fault f = readBareHeader(m, "cancel"); f.failed()) return f;
            // What was already rebuilt stays on disk; only the open file is closed, and further
            // messages for this transfer are refused.
            s->closeFile();
            s->upload.cancelled = true;
            return {};
        }
        default:
            return {8, "subtype " + std::to_string(subtype) +
                           " is not one a client sends in an upload"};
    }
}

Fault UploadReceiver::acceptSummary(State& s, const Bytes& m) {
    if (s.upload.summary) return {8, "a second summary"};
    Summary summary;
    if (Fault f = readSummary(m, summary); f.failed()) return f;
    s.upload.summary = summary;
    return {};
}

Fault UploadReceiver::acceptDescription(State& s, const Bytes& m) {
    if (!s.upload.summary) return {8, "an item description before the summary"};
    if (s.fileLeft > 0) {
        return {8, "an item description while " + std::to_string(s.fileLeft) + " data bytes of " +
                       s.upload.items.back().path.filename().string() + " are still due"};
    }
    Description d;
    if (Fault f = readDescription(m, d); f.failed()) return f;
    const size_t nestingAt = kHeaderSize + 92;
    if (s.upload.items.empty() && d.nesting != 0)
        return {nestingAt, "the first item has nesting level " + std::to_string(d.nesting)};
    // With two directories open, levels 1 and 2 are accepted and 3 is refused. If the top-level
    // item is a file or link, no directory is open and any second item fails here.
    if (!s.upload.items.empty() && (d.nesting == 0 || d.nesting > s.directories.size())) {
        return {nestingAt, "nesting level " + std::to_string(d.nesting) + " of " + quoted(d.name) +
                               " with " + std::to_string(s.directories.size()) +
                               " directories open below the top-level item"};
    }
    const Summary& summary = *s.upload.summary;
    // The increment comes before the comparison, so the count includes this item: with 2 files
    // announced, the third one makes 3 > 2 and fails.
    if (d.type == kItemDirectory ? ++s.directoriesSeen > summary.directories
                                 : ++s.files > summary.files)
        return {kHeaderSize, "more " +
                                 std::string(d.type == kItemDirectory ? "directories" : "files") +
                                 " than the summary announced"};

    // Closes the directories the item is no longer inside: with d, d/e and d/e/f open, an item at
    // level 1 leaves only d, which becomes its parent.
    s.directories.resize(d.nesting);
    std::filesystem::path parent = d.nesting == 0 ? folder_ : s.directories.back();
    std::filesystem::path path =
        parent /
        localName(std::string_view(reinterpret_cast<const char*>(d.name.data()), d.name.size()));
    // lstat does not follow links, so a dangling link of the same name also counts as already
    // received.
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0)
        return {kHeaderSize + kDescriptionFixedSize, path.string() + " was already received"};
    if (d.type == kItemDirectory) {
        // Owner-only access keeps the directory writable for its children even when the described
        // mode is read-only; that mode is applied at completion.
        if (::mkdir(path.c_str(), 0700) != 0) return {0, systemError("cannot create", path)};
        s.directories.push_back(path);
    } else if (d.type == kItemSymbolicLink) {
        std::string target(d.linkTarget.begin(), d.linkTarget.end());
        if (::symlink(target.c_str(), path.c_str()) != 0)
            return {0, systemError("cannot create", path)};
    } else {
        s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (s.fd < 0) return {0, systemError("cannot create", path)};
        s.fileLeft = d.size;
        // An empty file gets no data message, so it is finished at once and the next description
        // can follow.
        if (d.size == 0) s.closeFile();
    }
    s.upload.items.push_back({d, path, {}});
    return {};
}

Fault UploadReceiver::acceptData(State& s, const Bytes& m) {
    if (s.fileLeft == 0) return {8, "file data with no file awaiting data"};
    Bytes data;
    if (Fault f = readFileData(m, data); f.failed()) return f;
    // A file of 150,000 bytes must arrive as 65,536, 65,536 and 18,928. The minimum is taken in 64
    // bits before narrowing to size_t.
    size_t expected = static_cast<size_t>(std::min<uint64_t>(kUploadChunkSize, s.fileLeft));
    Item& item = s.upload.items.back();
    if (data.size() != expected) {
        return {kHeaderSize, "file data of " + std::to_string(data.size()) + " bytes for " +
                                 item.path.filename().string() + ", expected " +
                                 std::to_string(expected) + " (" + std::to_string(s.fileLeft) +
                                 " bytes left)"};
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (size_t done = 0; done < data.size();) {
        ssize_t n = ::write(s.fd, data.data() + done, data.size() - done);
        if (n <= 0) return {0, systemError("cannot write", item.path)};
        done += static_cast<size_t>(n);
    }
    item.chunkSizes.push_back(data.size());
    s.fileLeft -= data.size();
    s.upload.receivedBytes += data.size();
    if (s.fileLeft == 0) s.closeFile();
    return {};
}

Fault UploadReceiver::acceptCompletion(State& s, const Bytes& m) {
    if (Fault f = readBareHeader(m, "completion"); f.failed()) return f;
    if (!s.upload.summary) return {8, "completion before the summary"};
    if (s.fileLeft > 0)
        return {8, "completion while " + std::to_string(s.fileLeft) + " data bytes are due"};
    const Summary& summary = *s.upload.summary;
    // Descriptions beyond the announced counts were refused on arrival, so a count that differs
    // here is too low; the byte total is checked only now and may differ either way.
    if (s.files != summary.files || s.directoriesSeen != summary.directories ||
        s.upload.receivedBytes != summary.totalBytes) {
        return {8, "completion after " + std::to_string(s.files) + " files, " +
                       std::to_string(s.directoriesSeen) + " directories and " +
                       std::to_string(s.upload.receivedBytes) + " bytes; the summary announced " +
                       std::to_string(summary.files) + ", " + std::to_string(summary.directories) +
                       " and " + std::to_string(summary.totalBytes)};
    }
    // Children before their directories, so a directory keeps its own times and mode.
    for (auto item = s.upload.items.rbegin(); item != s.upload.items.rend(); ++item) {
        bool isLink = item->description.type == kItemSymbolicLink;
        // Items are stored parent first, so the reverse walk reaches a directory last. Changing an
        // entry inside a directory updates that directory's modification time, which would undo a
        // time set earlier. An empty string means success.
        std::string failure = applyAttributes(item->path, item->description.attributes, isLink);
        if (!failure.empty()) return {0, failure};
    }
    // Set only after every attribute was applied, so a failure above leaves the upload open.
    s.upload.completed = true;
    return {};
}

}  // namespace testsupport::filetransfer
