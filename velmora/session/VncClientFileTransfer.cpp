// Apple's file transfer on the session: the handlers of server messages 30, 32 and 34, the
// tables that route incoming messages to their transfers, the drag-out and drag-in
// handshakes, download requests, upload offers, and the messages an upload's progress turns
// into.
//
// Locks: the tables, the sequence counter and the pending drag handles live in one state
// object under its mutex; the public operations change them from their callers' threads and
// the handlers read them on the session queue. No lock is held while a transfer, a handler
// or a delegate is called.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "velmora/filetransfer/VncFileDownload.h"
#include "velmora/filetransfer/VncFileDownloader.h"
#include "velmora/filetransfer/VncFileTransferMessages.h"
#include "velmora/filetransfer/VncFileUpload.h"
#include "velmora/session/VncClient.h"
#include "velmora/wire/VncLog.h"
#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncText.h"
#include "velmora/wire/VncWriter.h"
#include "velmora/zlib/VncZlibInputStream.h"
#include "velmora/zlib/VncZlibOutputStream.h"

namespace velmora {

namespace {

constexpr uint64_t kDragoutFeatureMask = (1ull << 29) | (1ull << 31) | (1ull << 49);
constexpr uint64_t kDraginFeatureMask = (1ull << 29) | (1ull << 31) | (1ull << 33);
constexpr uint64_t kUploadChunkSize = 65536;
// File data is handed on in pieces of at most this size, whatever a message announces.
constexpr uint64_t kReadPieceSize = 256 * 1024;
constexpr uint64_t kCompressedPieceSize = 64 * 1024;
// Longest item name kept; longer ones are read past (no file system takes them anyway).
constexpr uint64_t kMaxNameBytes = 4096;
// Longest destination path of an upload request that is acted on.
constexpr uint64_t kMaxRequestPathBytes = 64 * 1024;
// Largest inflated drag information list (file URLs and a drag image).
constexpr uint32_t kMaxDragInfoLength = 32 * 1024 * 1024;
// Bytes of an unexpected body shown in a log line.
constexpr uint64_t kLoggedBodyBytes = 32;

constexpr int kNoError = kVncErrorCodeNoError;
constexpr int kReadFailed = kVncErrorCodeCouldNotReadFromSocket;

std::string hexBytes(std::span<const uint8_t> bytes) {
    std::string out = "<";
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out + ">";
}

std::string describe(const VncFileDownload& download) {
    char text[64];
    snprintf(text, sizeof text, "<VncFileDownload %u>", download.sequenceNumber());
    return text;
}

platform::Error sessionEndedError(uint64_t state, const std::optional<platform::Error>& last) {
    if (state == kVncStateError && last) return *last;
    platform::Value info{platform::Dictionary{}};
    info.set(kVncErrorReasonKey,
             platform::Value(std::string("The session ended before the transfer completed")));
    return VncErrorFromStatusCode(kVncErrorCodeAlreadyClosed, info);
}

}  // namespace

// The state ---------------------------------------------------------------------------------

// Turns what an upload announces into messages: the session's side of every upload.
class VncClientUploadMessenger : public VncFileTransferDelegate,
                                 public VncFileUploadImplementationDelegate,
                                 public std::enable_shared_from_this<VncClientUploadMessenger> {
  public:
    explicit VncClientUploadMessenger(std::weak_ptr<VncClient> client)
        : client_(std::move(client)) {}

    void fileTransferDidObtainSummary(VncFileTransfer& t) override {
        write(VncFileTransferSummaryMessage(t.sequenceNumber(), t.expectedTotalFileBytes(),
                                            t.expectedTotalNumberOfFiles(),
                                            t.expectedTotalNumberOfDirectories()));
    }
    void fileTransferBeginFileWithName(VncFileTransfer& t, const std::string& name,
                                       const std::vector<std::string>& elements, uint64_t size,
                                       const VncFileTransferAttributes& attributes) override {
        if (!write(VncFileTransferDescriptionMessage(t.sequenceNumber(), kVncFileTransferItemFile,
                                                     name, nesting(elements), size, attributes)))
            return;
        if (size > 0) pump(std::static_pointer_cast<VncFileUpload>(t.shared_from_this()));
    }
    void fileTransferBeginDirectoryWithName(VncFileTransfer& t, const std::string& name,
                                            const std::vector<std::string>& elements,
                                            const VncFileTransferAttributes& attributes) override {
        write(VncFileTransferDescriptionMessage(t.sequenceNumber(), kVncFileTransferItemDirectory,
                                                name, nesting(elements), 0, attributes));
    }
    void fileTransferProcessedSymbolicLinkWithName(
        VncFileTransfer& t, const std::string& name, const std::vector<std::string>& elements,
        const std::string& target, const VncFileTransferAttributes& attributes) override {
        write(VncFileTransferDescriptionMessage(t.sequenceNumber(),
                                                kVncFileTransferItemSymbolicLink, name,
                                                nesting(elements), 0, attributes, target));
    }
    void fileTransferDidFinish(VncFileTransfer& t) override {
        write(VncFileTransferHeader(kVncFileTransferCompleted, t.sequenceNumber()));
    }
    void fileUploadIsAborting(VncFileUpload& upload) override {
        auto client = client_.lock();
        if (!client) return;
        client->forgetUpload(upload.sequenceNumber());
        write(VncFileTransferHeader(kVncFileTransferCancel, upload.sequenceNumber()));
    }

  private:
    static uint16_t nesting(const std::vector<std::string>& elements) {
        return static_cast<uint16_t>(std::min<size_t>(elements.size(), UINT16_MAX));
    }

    bool write(const std::vector<uint8_t>& message) {
        auto client = client_.lock();
        if (!client) return false;
        if (client->writeMessage(message)) return true;
        client->_dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
        return false;
    }

    // Sends the current file in chunks: the next chunk is asked for once the writer is done
    // with the last one. A failed write aborts the upload.
    void pump(std::shared_ptr<VncFileUpload> upload) {
        std::weak_ptr<VncFileUpload> weakUpload = upload;
        std::weak_ptr<VncClient> weakClient = client_;
        std::weak_ptr<VncClientUploadMessenger> weakSelf = weak_from_this();
        upload->prepareNextFileDataChunkOfSize(
            kUploadChunkSize, [weakUpload, weakClient, weakSelf](
                                  std::vector<uint8_t> chunk, std::optional<platform::Error>,
                                  bool endOfFile, VncFileUpload::ChunkCompletion completion) {
                auto upload = weakUpload.lock();
                if (!upload) return;
                if (chunk.empty()) {
                    completion();
                    return;
                }
                auto client = weakClient.lock();
                auto writer = client ? client->writer() : nullptr;
                if (!writer) {
                    upload->endWithError(
                        VncErrorFromStatusCode(kVncErrorCodeCouldNotWriteToSocket));
                    return;
                }
                std::vector<std::vector<uint8_t>> pieces;
                pieces.push_back(VncFileTransferFileDataHead(upload->sequenceNumber(),
                                                             static_cast<uint32_t>(chunk.size())));
                pieces.push_back(std::move(chunk));
                writeFileData(
                    writer, weakUpload, std::move(pieces),
                    [weakUpload, weakClient, weakSelf, endOfFile, completion](bool written) {
                        auto upload = weakUpload.lock();
                        if (!upload) return;
                        if (!written) {
                            upload->abortWithError(
                                VncErrorFromStatusCode(kVncErrorCodeCouldNotWriteToSocket));
                            if (auto client = weakClient.lock())
                                client->_dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
                            return;
                        }
                        completion();
                        if (endOfFile) return;
                        if (auto self = weakSelf.lock()) self->pump(upload);
                    });
            });
    }

    // The writer's sequential write, but checked against the upload's cancel when the send
    // queue gets to it: the cancel header goes out on the same queue, and no data of the
    // upload may follow it.
    static void writeFileData(const std::shared_ptr<VncWriter>& writer,
                              std::weak_ptr<VncFileUpload> weakUpload,
                              std::vector<std::vector<uint8_t>> pieces,
                              std::function<void(bool)> completion) {
        writer->queue()->async([writer, weakUpload, pieces = std::move(pieces),
                                completion = std::move(completion)] {
            auto upload = weakUpload.lock();
            if (!upload || upload->isCancelled()) return;
            bool written = true;
            for (const auto& piece : pieces) {
                if (!writer->writeBlockingOnCurrentThread(piece)) {
                    written = false;
                    break;
                }
            }
            platform::DispatchQueue::main()->async([completion, written] { completion(written); });
        });
    }

    std::weak_ptr<VncClient> client_;
};

struct VncClient::FileTransferState {
    std::mutex mutex;
    uint32_t file_transfer_sequence_number = 0;
    std::map<uint32_t, std::shared_ptr<VncFileDownload>> active_file_downloads;
    std::map<uint32_t, std::shared_ptr<VncFileUpload>> active_file_uploads;
    uint32_t drag_out_operation_handle = 0;
    DragoutHandler drag_out_operation_info_request_handler;
    uint32_t drag_in_operation_handle = 0;
    DraginUploadRequestHandler drag_in_operation_upload_request_handler;
    std::shared_ptr<VncClientUploadMessenger> messenger;
    std::mt19937 random{std::random_device{}()};

    // Under the mutex: the next sequence number that no running transfer uses.
    uint32_t nextSequenceNumber() {
        do {
            ++file_transfer_sequence_number;
        } while (file_transfer_sequence_number == 0 ||
                 active_file_downloads.count(file_transfer_sequence_number) ||
                 active_file_uploads.count(file_transfer_sequence_number));
        return file_transfer_sequence_number;
    }
    // Under the mutex: a handle that is not 0 and not the one now pending.
    uint32_t newHandle(uint32_t current) {
        uint32_t handle;
        do {
            handle = static_cast<uint32_t>(random() & 0x7fffffff);
        } while (handle == 0 || handle == current);
        return handle;
    }
};

VncClient::FileTransferState& VncClient::fileTransfers() {
    std::call_once(fileTransfersOnce_, [this] {
        fileTransfers_ = std::make_shared<FileTransferState>();
        fileTransfers_->messenger = std::make_shared<VncClientUploadMessenger>(weak_from_this());
        fileTransfersMade_.store(true, std::memory_order_release);
    });
    return *fileTransfers_;
}

void VncClient::forgetUpload(uint32_t sequenceNumber) {
    auto& ft = fileTransfers();
    std::lock_guard lock(ft.mutex);
    ft.active_file_uploads.erase(sequenceNumber);
}

// Public operations ---------------------------------------------------------------------------

std::optional<uint32_t> VncClient::beginDragoutSequenceWithHandler(DragoutHandler handler) {
    if ((appleServerFeatureBits() & kDragoutFeatureMask) != kDragoutFeatureMask)
        return std::nullopt;
    auto& ft = fileTransfers();
    uint32_t handle;
    {
        std::lock_guard lock(ft.mutex);
        handle = ft.newHandle(ft.drag_out_operation_handle);
        ft.drag_out_operation_handle = handle;
        ft.drag_out_operation_info_request_handler = std::move(handler);
    }
    if (!writeMessage(VncDragoutBeginMessage(handle)))
        _dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
    return handle;
}

std::optional<uint32_t> VncClient::beginDraginSequenceWithFileURLs(
    const std::vector<VncFileURL>& fileURLs, DraginUploadRequestHandler handler) {
    if ((appleServerFeatureBits() & kDraginFeatureMask) != kDraginFeatureMask) return std::nullopt;
    const std::vector<uint8_t> list = VncDraginList(fileURLs);
    auto deflater = VncZlibOutputStream::create();
    std::optional<std::vector<uint8_t>> compressed;
    if (deflater) {
        deflater->appendBytes(list);
        compressed = deflater->syncFlushAndGetData();
    }
    auto w = writer();
    if (!compressed || !w || list.size() > UINT32_MAX) return std::nullopt;
    auto& ft = fileTransfers();
    uint32_t handle;
    {
        std::lock_guard lock(ft.mutex);
        handle = ft.newHandle(ft.drag_in_operation_handle);
        ft.drag_in_operation_handle = handle;
        ft.drag_in_operation_upload_request_handler = std::move(handler);
    }
    std::vector<std::vector<uint8_t>> pieces;
    pieces.push_back(VncDraginBeginHeader(handle, static_cast<uint32_t>(list.size()),
                                          static_cast<uint32_t>(compressed->size())));
    pieces.push_back(std::move(*compressed));
    std::weak_ptr<VncClient> weakSelf = weak_from_this();
    w->writeSequentialData(std::move(pieces), [weakSelf](bool written) {
        if (written) return;
        if (auto self = weakSelf.lock())
            self->_dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
    });
    return handle;
}

std::vector<std::shared_ptr<VncFileDownload>> VncClient::requestDownloadOfRemoteFiles(
    const std::vector<VncFileURL>& remoteFiles,
    const std::vector<std::weak_ptr<VncFileDownloadDelegate>>& delegates) {
    PLATFORM_ASSERT(remoteFiles.size() == delegates.size(),
                    "VncClient: [remoteFileURLs count] == [delegates count]");
    std::vector<std::shared_ptr<VncFileDownload>> downloads;
    std::vector<uint8_t> requests;
    auto& ft = fileTransfers();
    {
        std::lock_guard lock(ft.mutex);
        for (size_t i = 0; i < remoteFiles.size(); ++i) {
            const uint32_t number = ft.nextSequenceNumber();
            const std::string& path = remoteFiles[i].path();
            auto request =
                VncFileTransferPathRequest(kVncFileTransferDownloadRequest, number, path);
            requests.insert(requests.end(), request.begin(), request.end());
            auto download = VncFileDownload::create(path, number, delegates[i]);
            ft.active_file_downloads[number] = download;
            downloads.push_back(std::move(download));
        }
    }
    if (!requests.empty() && !writeMessage(requests))
        _dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
    return downloads;
}

void VncClientCancelDownload(VncClient& client, const std::shared_ptr<VncFileDownload>& download) {
    client.cancelDownload(download);
}

void VncClient::cancelDownload(const std::shared_ptr<VncFileDownload>& download) {
    if (!download) return;
    auto& ft = fileTransfers();
    {
        std::lock_guard lock(ft.mutex);
        auto found = ft.active_file_downloads.find(download->sequenceNumber());
        if (found == ft.active_file_downloads.end() || found->second != download) return;
        // Whatever still arrives for it is read past as for an unknown transfer.
        ft.active_file_downloads.erase(found);
    }
    auto cancel = VncFileTransferHeader(kVncFileTransferCancel, download->sequenceNumber());
    VncLog(6, "Writing %zu byte download cancellation", cancel.size());
    if (!writeMessage(cancel)) _dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
    download->endWithError(platform::Error::posix(ECANCELED));
}

std::vector<std::shared_ptr<VncFileUpload>> VncClient::beginFileUploads(
    uint32_t count, const VncFileURL& destination) {
    std::vector<std::shared_ptr<VncFileUpload>> uploads;
    auto& ft = fileTransfers();
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> offer;
        {
            std::lock_guard lock(ft.mutex);
            const uint32_t number = ft.nextSequenceNumber();
            offer =
                VncFileTransferPathRequest(kVncFileTransferUploadOffer, number, destination.path());
            auto upload = VncFileUpload::create(number, ft.messenger, ft.messenger);
            ft.active_file_uploads[number] = upload;
            uploads.push_back(std::move(upload));
        }
        if (!writeMessage(offer)) _dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
    }
    return uploads;
}

// The end of the session ----------------------------------------------------------------------

void VncClient::_endFileTransfers() {
    sessionQueue_->async([self = shared_from_this()] {
        self->failActiveFileTransfers(sessionEndedError(self->state(), self->lastError()));
    });
}

void VncClient::failActiveFileTransfers(const platform::Error& error) {
    // A session that never transferred a file has nothing to fail: its state is not made
    // only to be found empty.
    if (!fileTransfersMade_.load(std::memory_order_acquire)) return;
    failActiveFileTransfers(fileTransfers(), error);
}

void VncClient::failActiveFileTransfers(FileTransferState& ft, const platform::Error& error) {
    std::map<uint32_t, std::shared_ptr<VncFileDownload>> downloads;
    std::map<uint32_t, std::shared_ptr<VncFileUpload>> uploads;
    {
        std::lock_guard lock(ft.mutex);
        downloads.swap(ft.active_file_downloads);
        uploads.swap(ft.active_file_uploads);
        ft.drag_out_operation_handle = 0;
        ft.drag_out_operation_info_request_handler = nullptr;
        ft.drag_in_operation_handle = 0;
        ft.drag_in_operation_upload_request_handler = nullptr;
    }
    for (auto& [number, download] : downloads) download->endWithError(error);
    for (auto& [number, upload] : uploads) upload->endWithError(error);
}

// Server 34 -----------------------------------------------------------------------------------

int VncClient::_handleAppleFileTransferMessage() {
    auto r = reader();
    int status = r ? readFileTransferMessage(*r) : kReadFailed;
    if (status != kNoError) _dispatchAsyncError(status);
    return status;
}

int VncClient::readFileTransferMessage(VncReader& r) {
    uint8_t head[kVncFileTransferHeaderLength];
    if (!r.readBlocking(6, head)) return kReadFailed;
    const uint32_t length = vncReadU32(head + 2);
    if (length < kVncFileTransferHeaderLengthField) {
        VncLog(4, "Undersized file transfer message of %u bytes, expected at least 8 bytes.",
               length);
        return r.discardBlocking(length) ? kNoError : kReadFailed;
    }
    if (!r.readBlocking(8, head + 6)) return kReadFailed;
    const uint16_t always1 = vncReadU16(head + 6);
    const uint16_t subtype = vncReadU16(head + 8);
    const uint32_t number = vncReadU32(head + 10);
    const uint64_t body = length - kVncFileTransferHeaderLengthField;
    if (always1 != 1)
        VncLog(4,
               "Warning: File transfer message (subtype %x, sequence # %u) with always-1 field "
               "not 1 (%u)",
               subtype, number, always1);

    std::shared_ptr<VncFileDownload> download;
    std::shared_ptr<VncFileUpload> upload;
    {
        auto& ft = fileTransfers();
        std::lock_guard lock(ft.mutex);
        if (auto d = ft.active_file_downloads.find(number); d != ft.active_file_downloads.end())
            download = d->second;
        else if (auto u = ft.active_file_uploads.find(number); u != ft.active_file_uploads.end())
            upload = u->second;
    }
    if (download) return readDownloadMessage(r, *download, subtype, body);
    if (upload) return readUploadMessage(r, *upload, subtype, body);
    auto shown = r.readKeepingHead(body, kLoggedBodyBytes);
    if (!shown) return kReadFailed;
    VncLog(6,
           "Received file transfer message for nonexistant transfer with sequence number %u, "
           "subtype %02x, body data: %s",
           number, subtype, hexBytes(*shown).c_str());
    return kNoError;
}

int VncClient::readDownloadMessage(VncReader& r, VncFileDownload& download, uint16_t subtype,
                                   uint64_t body) {
    const std::string who = describe(download);
    const char* path = download.requestedPath().c_str();
    const uint32_t number = download.sequenceNumber();
    auto skip = [&r](uint64_t count) { return r.discardBlocking(count) ? kNoError : kReadFailed; };
    switch (subtype) {
        case kVncFileTransferSummary: {
            if (body < kVncFileTransferSummaryLength) {
                VncLog(4,
                       "ERROR: Received file transfer message of subtype %x (summary) for file "
                       "transfer %u (%s, %s) with %llu bytes past the message header, expected "
                       "at least %zu bytes",
                       subtype, number, who.c_str(), path, (unsigned long long)body,
                       kVncFileTransferSummaryLength);
                return skip(body);
            }
            uint8_t bytes[kVncFileTransferSummaryLength];
            if (!r.readBlocking(sizeof bytes, bytes)) return kReadFailed;
            const auto s = VncFileTransferSummaryBody::decode(bytes);
            const std::pair<const char*, uint32_t> zeros[] = {{"zero_a", s.zeroA},
                                                              {"zero_c", s.zeroC},
                                                              {"zero_d", s.zeroD},
                                                              {"zero_e", s.zeroE},
                                                              {"zero_f", s.zeroF}};
            for (const auto& [name, value] : zeros)
                if (value != 0)
                    VncLog(4,
                           "WARNING: Received file transfer message of subtype %x (summary) for "
                           "file transfer %u (%s, %s), with non-zero value %0*x in expected-zero "
                           "field %s",
                           subtype, number, who.c_str(), path, 8, value, name);
            if (s.files != s.filesAgain)
                VncLog(4,
                       "WARNING: Received file transfer message of subtype %x (summary) for file "
                       "transfer %u (%s, %s) - 2 fields for number of files don't match: %u, %u",
                       subtype, number, who.c_str(), path, s.files, s.filesAgain);
            VncLog(s.oneOrZero > 1 ? 4 : 7,
                   "%sReceived file transfer message of subtype %x (summary) for file transfer %u "
                   "(%s, %s) - total files: %u, total directories: %u, total data: %llu bytes, 1 "
                   "or 0 field: %u, total bytes on disk: %llu (%llx)",
                   s.oneOrZero > 1 ? "WARNING: " : "", subtype, number, who.c_str(), path, s.files,
                   s.directories, (unsigned long long)s.totalBytes, s.oneOrZero,
                   (unsigned long long)s.totalBytesOnDisk, (unsigned long long)s.totalBytesOnDisk);
            download.setExpectedTotalFileBytes(s.totalBytes, s.files, s.directories);
            if (body > kVncFileTransferSummaryLength) {
                VncLog(4,
                       "WARNING: Received oversized file transfer message of subtype %x (summary) "
                       "for file transfer %u (%s, %s) - %llu extra bytes following message body",
                       subtype, number, who.c_str(), path,
                       (unsigned long long)(body - kVncFileTransferSummaryLength));
                return skip(body - kVncFileTransferSummaryLength);
            }
            return kNoError;
        }
        case kVncFileTransferItemDescription:
            return readItemDescription(r, download, body);
        case kVncFileTransferFileData: {
            if (body < 4) {
                VncLog(4,
                       "ERROR: Received file transfer message of subtype %x (file data) for file "
                       "transfer %u (%s, %s) with %llu bytes past the message header, expected at "
                       "least %zu bytes",
                       subtype, number, who.c_str(), path, (unsigned long long)body, size_t(4));
                return skip(body);
            }
            uint8_t field[4];
            if (!r.readBlocking(4, field)) return kReadFailed;
            const uint64_t remaining = body - 4;
            uint64_t dataLength = vncReadU32(field);
            if (dataLength != remaining) {
                VncLog(4,
                       "WARNING: Received file transfer message of subtype %x (file data) for "
                       "file transfer %u (%s, %s) with %llu bytes remaining after the data length "
                       "field, but the data length field specifies %llu bytes",
                       subtype, number, who.c_str(), path, (unsigned long long)remaining,
                       (unsigned long long)dataLength);
                dataLength = std::min(dataLength, remaining);
            }
            std::vector<uint8_t> piece;
            for (uint64_t left = dataLength; left > 0;) {
                piece.resize(std::min(left, kReadPieceSize));
                if (!r.readBlocking(piece.size(), piece.data())) return kReadFailed;
                download.receivedFileData(piece);
                left -= piece.size();
            }
            return skip(remaining - dataLength);
        }
        case kVncFileTransferCompressedFileData: {
            if (body <= 9) {
                auto bytes = r.readBlocking(body);
                if (!bytes) return kReadFailed;
                VncLog(4, "Warning! Undersized message: %s.", hexBytes(*bytes).c_str());
                return kNoError;
            }
            uint8_t fixed[10];
            if (!r.readBlocking(sizeof fixed, fixed)) return kReadFailed;
            const uint32_t decompressedLength = vncReadU32(fixed + 2);
            uint64_t compressedLength = vncReadU32(fixed + 6);
            const uint64_t remaining = body - 10;
            if (compressedLength != remaining) {
                VncLog(4, "Unexpected compressed size");
                compressedLength = std::min(compressedLength, remaining);
            }
            uint64_t allowance = decompressedLength;
            bool inflating = true;
            std::vector<uint8_t> piece;
            for (uint64_t left = compressedLength; left > 0;) {
                piece.resize(std::min(left, kCompressedPieceSize));
                if (!r.readBlocking(piece.size(), piece.data())) return kReadFailed;
                left -= piece.size();
                if (!inflating) continue;
                auto produced = download.receivedCompressedFileData(piece, allowance);
                if (!produced) {
                    VncLog(4, "VncFileDownload %u: compressed file data does not inflate", number);
                    inflating = false;
                    continue;
                }
                allowance -= *produced;
            }
            if (inflating && allowance != 0)
                VncLog(4,
                       "VncFileDownload %u: compressed file data inflated to %llu bytes, %u "
                       "announced",
                       number, (unsigned long long)(decompressedLength - allowance),
                       decompressedLength);
            return skip(remaining - compressedLength);
        }
        case kVncFileTransferCompleted: {
            if (body > 0) {
                VncLog(4,
                       "WARNING: Received file transfer message of subtype %x (completed) for "
                       "file transfer %u (%s, %s) with %llu bytes remaining after the header, even "
                       "though no more data was expected",
                       subtype, number, who.c_str(), path, (unsigned long long)body);
                if (skip(body) != kNoError) return kReadFailed;
            }
            {
                auto& ft = fileTransfers();
                std::lock_guard lock(ft.mutex);
                ft.active_file_downloads.erase(number);
            }
            download.finish();
            return kNoError;
        }
        default:
            VncLog(4,
                   "Received unrecognised file transfer message of subtype %x for file transfer "
                   "%u (%s, %s) with %llu bytes past the message header",
                   subtype, number, who.c_str(), path, (unsigned long long)body);
            return skip(body);
    }
}

int VncClient::readItemDescription(VncReader& r, VncFileDownload& download, uint64_t body) {
    const std::string who = describe(download);
    const char* path = download.requestedPath().c_str();
    const uint32_t number = download.sequenceNumber();
    const unsigned subtype = kVncFileTransferItemDescription;
    if (body < kVncFileTransferDescriptionLength) {
        VncLog(4,
               "ERROR: Received file transfer message of subtype %x (file/directory description) "
               "for file transfer %u (%s, %s) with %llu bytes past the message header, expected at "
               "least %zu bytes",
               subtype, number, who.c_str(), path, (unsigned long long)body,
               kVncFileTransferDescriptionLength);
        return r.discardBlocking(body) ? kNoError : kReadFailed;
    }
    uint8_t fixed[kVncFileTransferDescriptionLength];
    if (!r.readBlocking(sizeof fixed, fixed)) return kReadFailed;
    const auto d = VncFileTransferDescriptionBody::decode(fixed);
    const struct {
        const char* name;
        uint64_t value;
        int digits;
    } zeros[] = {{"zero_a", d.zeroA, 2},  {"zero_b", d.zeroB, 16}, {"zero_c", d.zeroC, 4},
                 {"zero_d", d.zeroD, 8},  {"zero_e", d.zeroE, 8},  {"zero_f", d.zeroF, 8},
                 {"zero_g", d.zeroG, 16}, {"zero_h", d.zeroH, 4}};
    for (const auto& z : zeros)
        if (z.value != 0)
            VncLog(4,
                   "WARNING: Received file transfer message of subtype %x (file/directory "
                   "description) for file transfer %u (%s, %s), with non-zero value %0*llx in "
                   "expected-zero field %s",
                   subtype, number, who.c_str(), path, z.digits, (unsigned long long)z.value,
                   z.name);
    const bool isLink = d.type == kVncFileTransferItemSymbolicLink;
    if (!isLink && d.linkTargetField != 0)
        VncLog(4,
               "WARNING: Received file transfer message of subtype %x (file/directory "
               "description) for file transfer %u (%s, %s), specifying a symbolic link "
               "destination length of %u bytes, although file type is not symlink (3) but %u",
               subtype, number, who.c_str(), path, d.linkTargetField, d.type);

    const uint64_t rest = body - kVncFileTransferDescriptionLength;
    const uint64_t nameLength = d.nameLength;
    const uint64_t targetLength = isLink ? uint64_t(d.linkTargetField) + 1 : 0;
    if (nameLength > rest) {
        VncLog(4,
               "ERROR: Received file transfer message of subtype %x (file/directory description) "
               "for file transfer %u (%s, %s), specifying a file name length of %llu bytes, with "
               "only %llu bytes remaining in the message",
               subtype, number, who.c_str(), path, (unsigned long long)nameLength,
               (unsigned long long)rest);
        return kVncErrorCodeStreamError;
    }
    if (isLink && rest < nameLength + d.linkTargetField + 2) {
        VncLog(4,
               "ERROR: Received file transfer message of subtype %x (file/directory description) "
               "for file transfer %u (%s, %s), specifying a file name length of %llu bytes, and "
               "symlink length of %u bytes with only %llu bytes remaining in the message (need at "
               "least %llu)",
               subtype, number, who.c_str(), path, (unsigned long long)nameLength,
               d.linkTargetField, (unsigned long long)rest,
               (unsigned long long)(nameLength + d.linkTargetField + 2));
        return kVncErrorCodeStreamError;
    }
    if (!isLink && rest != nameLength + 1)
        VncLog(4,
               "WARNING: Received file transfer message of subtype %x (file/directory "
               "description) for file transfer %u (%s, %s), specifying a file name length of %llu "
               "bytes, with %llu bytes remaining in the message (expected %llu remaining)",
               subtype, number, who.c_str(), path, (unsigned long long)nameLength,
               (unsigned long long)rest, (unsigned long long)(nameLength + 1));

    // A name longer than any file system takes is kept in part; the downloader refuses it.
    auto nameBytes = r.readKeepingHead(nameLength, kMaxNameBytes);
    if (!nameBytes) return kReadFailed;
    if (nameLength <= kMaxNameBytes && !VncIsValidUtf8(*nameBytes)) {
        VncLog(4,
               "ERROR: Received file transfer message of subtype %x (file/directory description) "
               "for file transfer %u (%s, %s), specifying a file name with length %llu bytes, "
               "which could not be interpreted as a UTF-8 string",
               subtype, number, who.c_str(), path, (unsigned long long)nameLength);
        return kVncErrorCodeStreamError;
    }
    const std::string name =
        VncFileTransferLocalName(std::string(nameBytes->begin(), nameBytes->end()));
    uint64_t left = rest - nameLength;
    if (left > 0) {
        uint8_t nul;
        if (!r.readBlocking(1, &nul)) return kReadFailed;
        --left;
        if (nul != 0)
            VncLog(4,
                   "WARNING: Received file transfer message of subtype %x (file/directory "
                   "description) for file transfer %u (%s, %s), specifying a file name of %s, "
                   "followed by a byte which is not a nul byte, but %02x",
                   subtype, number, who.c_str(), path, VncEscapedForLine(name).c_str(), nul);
    }
    std::string target;
    if (isLink) {
        auto targetBytes = r.readBlocking(targetLength);
        if (!targetBytes) return kReadFailed;
        left -= targetLength;
        if (!VncIsValidUtf8(*targetBytes)) {
            VncLog(4,
                   "ERROR: Received file transfer message of subtype %x (file/directory "
                   "description) for file transfer %u (%s, %s), specifying a symlink destination "
                   "with length %llu bytes, which could not be interpreted as a UTF-8 string - raw "
                   "data is %s",
                   subtype, number, who.c_str(), path, (unsigned long long)targetLength,
                   hexBytes(std::span(*targetBytes)
                                .first(std::min<size_t>(targetBytes->size(), kLoggedBodyBytes)))
                       .c_str());
            return kVncErrorCodeStreamError;
        }
        target.assign(targetBytes->begin(), targetBytes->end());
    }
    if (left > 0 && !r.discardBlocking(left)) return kReadFailed;

    const VncFileTransferAttributes attributes = d.attributes();
    switch (d.type) {
        case kVncFileTransferItemFile:
            download.beginFileWithName(name, d.nestingLevel, d.size, attributes);
            break;
        case kVncFileTransferItemDirectory:
            download.beginDirectoryWithName(name, d.nestingLevel, attributes);
            break;
        case kVncFileTransferItemSymbolicLink:
            download.processSymbolicLinkWithName(name, target, d.nestingLevel, attributes);
            break;
        default:
            VncLog(4,
                   "WARNING: Received file transfer message of subtype %x (file/directory "
                   "description) for file transfer %u (%s, %s) - File type field is %02x, "
                   "expected 01, 02, or 03",
                   subtype, number, who.c_str(), path, d.type);
            break;
    }
    return kNoError;
}

int VncClient::readUploadMessage(VncReader& r, VncFileUpload& upload, uint16_t subtype,
                                 uint64_t body) {
    const uint32_t number = upload.sequenceNumber();
    switch (subtype) {
        case kVncFileTransferUploadCompleted: {
            auto bytes = r.readKeepingHead(body, kLoggedBodyBytes);
            if (!bytes) return kReadFailed;
            if (body == 5) {
                const auto& b = *bytes;
                if (b[0] || b[1] || b[2] || b[3] || b[4])
                    VncLog(4,
                           "Warning! Expected 5 zero bytes in upload completion message, got: "
                           "%02x %02x %02x %02x %02x.",
                           b[0], b[1], b[2], b[3], b[4]);
            } else {
                VncLog(4,
                       "Warning! Expected 5 zero bytes in upload completion message, got %llu "
                       "bytes: %s",
                       (unsigned long long)body, hexBytes(*bytes).c_str());
            }
            forgetUpload(number);
            upload.peerReportedCompletion();
            return kNoError;
        }
        case kVncFileTransferUploadProgress: {
            if (body <= 7) {
                auto bytes = r.readBlocking(body);
                if (!bytes) return kReadFailed;
                VncLog(4, "Warning! Undersized message %s.", hexBytes(*bytes).c_str());
                return kNoError;
            }
            uint8_t bits[8];
            if (!r.readBlocking(8, bits)) return kReadFailed;
            const uint64_t raw = vncReadU64(bits);
            double progress;
            std::memcpy(&progress, &raw, sizeof progress);
            // A report is a fraction; anything else from the server must not reach a sum.
            if (!(progress >= 0.0)) progress = 0.0;
            progress = std::min(progress, 1.0);
            if (body > 8) {
                auto extra = r.readKeepingHead(body - 8, kLoggedBodyBytes);
                if (!extra) return kReadFailed;
                VncLog(4, "Warning! Excess progress message bytes: %s.", hexBytes(*extra).c_str());
            }
            upload.peerReportedProgress(progress);
            return kNoError;
        }
        default: {
            auto bytes = r.readKeepingHead(body, kLoggedBodyBytes);
            if (!bytes) return kReadFailed;
            VncLog(4,
                   "Received unrecognised file transfer message of subtype %x for file transfer "
                   "%u (<VncFileUpload %u>) with %llu bytes %s past the message header",
                   subtype, number, number, (unsigned long long)body, hexBytes(*bytes).c_str());
            return kNoError;
        }
    }
}

// Server 30 -----------------------------------------------------------------------------------

int VncClient::_handleAppleFileUploadRequestMessage() {
    auto r = reader();
    uint8_t head[kVncUploadRequestHeaderLength];
    if (!r || !r->readBlocking(sizeof head, head)) {
        _dispatchAsyncError(kReadFailed);
        return kReadFailed;
    }
    const uint32_t handle = vncReadU32(head + 4);
    const uint64_t pathLength = vncReadU32(head + 8);
    auto pathBytes = r->readKeepingHead(pathLength, kMaxRequestPathBytes);
    if (!pathBytes) {
        _dispatchAsyncError(kReadFailed);
        return kReadFailed;
    }
    const bool usable = pathLength <= kMaxRequestPathBytes && VncIsValidUtf8(*pathBytes) &&
                        std::find(pathBytes->begin(), pathBytes->end(), 0) == pathBytes->end();
    DraginUploadRequestHandler handler;
    {
        auto& ft = fileTransfers();
        std::lock_guard lock(ft.mutex);
        if (!usable || handle == 0 || handle != ft.drag_in_operation_handle) return kNoError;
        handler = std::move(ft.drag_in_operation_upload_request_handler);
        ft.drag_in_operation_upload_request_handler = nullptr;
        ft.drag_in_operation_handle = 0;
    }
    if (handler)
        handler(handle,
                VncFileURL::fileURLWithPath(std::string(pathBytes->begin(), pathBytes->end())));
    return kNoError;
}

// Server 32 -----------------------------------------------------------------------------------

int VncClient::_handleAppleDragoutInfoResponse() {
    auto r = reader();
    uint8_t head[kVncDragHeaderLength];
    if (!r || !r->readBlocking(sizeof head, head)) {
        _dispatchAsyncError(kReadFailed);
        return kNoError;
    }
    if (head[0] != 0x20 || head[1] || head[2] || head[3])
        VncLog(4,
               "Unexpected values for bytes 0-3 of dragout response: %02x %02x %02x %02x, "
               "expected %02x %02x %02x %02x",
               head[0], head[1], head[2], head[3], 0x20, 0, 0, 0);
    const uint32_t handle = vncReadU32(head + 4);
    const uint32_t inflatedLength = vncReadU32(head + 8);
    const uint32_t compressedLength = vncReadU32(head + 12);
    if (compressedLength == 0) {
        VncLog(4, "Zero length drag data for operation with handle %x", handle);
        return kNoError;
    }
    bool pending;
    {
        auto& ft = fileTransfers();
        std::lock_guard lock(ft.mutex);
        pending = ft.drag_out_operation_info_request_handler != nullptr;
    }
    if (!pending) {
        // An answer nobody asked for is read past without inflating it.
        VncLog(6, "Drag-out information for handle %x arrived with no drag-out pending", handle);
        if (!r->discardBlocking(compressedLength)) _dispatchAsyncError(kReadFailed);
        return kNoError;
    }
    auto decompressFailure = [&](size_t got) {
        char reason[128];
        snprintf(reason, sizeof reason,
                 "Failed to decompress %u compressed bytes to %u expected bytes (got %zu)",
                 compressedLength, inflatedLength, got);
        _dispatchAsyncError(kVncErrorCodeStreamError, platform::Value(std::string(reason)));
    };
    // Read in pieces through one fresh stream, its output capped at the announced length.
    VncZlibInputStream inflater;
    std::vector<uint8_t> list;
    bool inflating = inflatedLength <= kMaxDragInfoLength;
    std::vector<uint8_t> piece;
    for (uint64_t left = compressedLength; left > 0;) {
        piece.resize(std::min<uint64_t>(left, kCompressedPieceSize));
        if (!r->readBlocking(piece.size(), piece.data())) {
            char reason[96];
            snprintf(reason, sizeof reason,
                     "Failed to read dragout info response blob of %u compressed bytes",
                     compressedLength);
            _dispatchAsyncError(kReadFailed, platform::Value(std::string(reason)));
            return kNoError;
        }
        left -= piece.size();
        if (!inflating) continue;
        inflating = inflater.inflateIntoSink(
            piece,
            [&list](std::span<const uint8_t> out) {
                list.insert(list.end(), out.begin(), out.end());
                return true;
            },
            inflatedLength - list.size());
    }
    if (!inflating || list.size() != inflatedLength) {
        decompressFailure(list.size());
        return kNoError;
    }
    VncDragInfo info = VncDecodeDragInfoList(list);

    DragoutHandler handler;
    {
        auto& ft = fileTransfers();
        std::lock_guard lock(ft.mutex);
        if (!ft.drag_out_operation_info_request_handler) {
            VncLog(6, "Drag-out information for handle %x arrived with no drag-out pending",
                   handle);
            return kNoError;
        }
        if (handle != ft.drag_out_operation_handle) {
            VncLog(4, "Dropping drag-out information for handle %x; the pending drag-out is %x",
                   handle, ft.drag_out_operation_handle);
            return kNoError;
        }
        handler = std::move(ft.drag_out_operation_info_request_handler);
        ft.drag_out_operation_info_request_handler = nullptr;
        ft.drag_out_operation_handle = 0;
    }
    platform::DispatchQueue::main()->async(
        [handler = std::move(handler), handle, info = std::move(info)] {
            handler(handle, info.urls, info.image);
        });
    return kNoError;
}

}  // namespace velmora
