/*
 * Plays the server's side of drags and file transfers as named steps registered on a
 * ScriptedServer. A chaining method captures its arguments and the shared State, and the work is
 * done when the step runs. Steps that expect something take whole client messages through State,
 * check them strictly and record sequence numbers, handles and paths. Steps that send look those
 * records up at run time, so a request must be expected before the step that answers it. Messages
 * read ahead while a download is served wait in a queue for later steps. The getters read the
 * records under State's mutex.
 */
#include "tests/support/filetransfer/FileTransferScript.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/PeerReadyLimit.h"
#include "tests/support/filetransfer/ClientMessageCheck.h"
#include "tests/support/filetransfer/SyncFlushDeflater.h"

namespace testsupport::filetransfer {

namespace {

// No client message of this extension comes near this; a longer one is a framing fault.
constexpr size_t kMaxClientMessage = 64u << 20;

// Decides which messages reach the steps; a type that fails this test is logged in passedOver and
// dropped.
bool isFileTransferType(uint8_t type) {
    return type == kClientDragoutBegin || type == kClientDraginBegin ||
           type == kFileTransferMessage;
}

// Prefix for failures that concern a message as a whole; describeFault is used where a field
// within it is at fault.
std::string at(uint64_t offset) {
    return "at offset " + std::to_string(offset) + ": ";
}

}  // namespace

// Steps capture the shared_ptr by value, so the records outlive the script object for as long as a
// registered step holds them.
struct FileTransferScript::State {
    // Read without the lock, so setTimeout belongs before the steps run. There is one value for
    // the whole script: a later setTimeout also changes steps registered earlier.
    std::chrono::milliseconds timeout{kPeerReadyLimit};

    // Touched by the server's thread only.
    std::deque<ClientMessage> pending;  // file-transfer messages read ahead

    mutable std::mutex mutex;  // guards what follows
    // Downloads and uploads share this counter, which starts at 0: the first transfer must be
    // number 1, and an upload offered after one download must be number 2.
    uint32_t lastSequence = 0;
    // Sequence numbers in order of arrival; a TransferRef's value is an index into this list or
    // into uploads.
    std::vector<uint32_t> downloads;
    std::vector<std::string> downloadPaths;
    std::vector<uint32_t> uploads;
    std::string uploadDestination;
    uint32_t dragoutHandle = 0;
    uint32_t draginHandle = 0;
    std::vector<std::string> draginUrls;
    // Data bytes sent before the cancel was noticed, by sequence number.
    std::map<uint32_t, uint64_t> cancelledWhileServing;
    std::set<uint32_t> cancelsTaken;  // seen while serving, not yet expected
    std::vector<uint8_t> passedOver;

    // Turns a reference into a sequence number. With downloads holding {1, 3}, download 1 resolves
    // to 3 and download 2 fails. A reference of kind Sequence skips the records, so it can name a
    // transfer the client never started. It locks the mutex, which isn't recursive, so callers
    // must not hold it.
    bool resolve(const TransferRef& ref, uint32_t& sequence, std::string& failure) const {
        std::lock_guard lock(mutex);
        if (ref.kind == TransferRef::Kind::Sequence) {
            sequence = static_cast<uint32_t>(ref.value);
            return true;
        }
        const auto& list = ref.kind == TransferRef::Kind::Download ? downloads : uploads;
        if (ref.value >= list.size()) {
            failure = "no " +
                      std::string(ref.kind == TransferRef::Kind::Download ? "download request"
                                                                          : "upload offer") +
                      " number " + std::to_string(ref.value) + " was received";
            return false;
        }
        sequence = list[ref.value];
        return true;
    }

    uint32_t handle(const HandleChoice& choice, uint32_t pendingHandle) const {
        switch (choice.kind) {
            case HandleChoice::Kind::Pending:
                return pendingHandle;
            case HandleChoice::Kind::Stale:
                // Stale means one above the pending handle, which is sure to differ from it.
                // 0xFFFFFFFF would wrap to 0, so it becomes 1 and the stale handle stays non-zero.
                return pendingHandle + 1 == 0 ? 1 : pendingHandle + 1;
            case HandleChoice::Kind::Fixed:
                return choice.value;
        }
        return 0;
    }

    // A new transfer's number must follow the last one given out.
    Fault takeSequence(uint32_t sequence) {
        // Comparing and advancing happen under one lock, and a wrong number leaves the counter as
        // it was.
        std::lock_guard lock(mutex);
        if (sequence != lastSequence + 1) {
            // The sequence number sits at byte 10, after type and zero byte (2), length (4), the
            // always-1 field (2) and the subtype (2).
            return {10, "sequence number " + std::to_string(sequence) + ", expected " +
                            std::to_string(lastSequence + 1)};
        }
        lastSequence = sequence;
        return {};
    }

    void passOver(uint8_t type) {
        std::lock_guard lock(mutex);
        passedOver.push_back(type);
    }

    // One whole client message of any type at the connection's offset.
    bool readMessage(ScriptedConnection& c, ClientMessage& m, std::string& failure) {
        m.offset = c.offset();
        m.bytes.clear();
        // Reads in stages because the length isn't known at the start. While the answer is 0,
        // `need` is the number of bytes to hold before asking again; after that it is the whole
        // message. Bytes already held stay in front and just the difference is read: with 6 held
        // and 14 needed, 8 more are read.
        size_t need = 1;
        for (;;) {
            auto length = ScriptedServer::clientMessageLength(m.bytes, need);
            if (!length) {
                failure = at(m.offset) + "message type " + std::to_string(m.bytes[0]) +
                          " is not a client message";
                return false;
            }
            // Checked before the buffer grows, so a wrong length field fails with a clear message
            // and doesn't trigger a huge allocation or a long wait.
            if (*length > kMaxClientMessage) {
                failure = at(m.offset) + "message type " + std::to_string(m.bytes[0]) +
                          " announces " + std::to_string(*length) + " bytes";
                return false;
            }
            if (*length != 0) need = *length;
            if (*length != 0 && m.bytes.size() >= need) return true;
            size_t have = m.bytes.size();
            m.bytes.resize(need);
            if (!c.readExact(m.bytes.data() + have, need - have, timeout)) {
                // Counted from the connection's offset because the buffer has already been resized
                // and its size no longer tells how much arrived. With 0 received, bytes[0] holds
                // no real type, so the message leaves it out.
                uint64_t got = c.offset() - m.offset;
                failure = at(m.offset) +
                          (got == 0 ? "no message from the client"
                                    : "message type " + std::to_string(m.bytes[0]) +
                                          " incomplete after " + std::to_string(got) + " bytes");
                return false;
            }
        }
    }

    // The next file-transfer message, passing over the others.
    bool next(ScriptedConnection& c, ClientMessage& m, std::string& failure) {
        // Queued messages came off the stream before anything still unread, so taking them first
        // keeps the client's order.
        if (!pending.empty()) {
            m = std::move(pending.front());
            pending.pop_front();
            return true;
        }
        for (;;) {
            if (!readMessage(c, m, failure)) return false;
            if (isFileTransferType(m.bytes[0])) return true;
            passOver(m.bytes[0]);
        }
    }

    // The next message must be 34; answers its subtype and sequence number.
    bool nextTransferMessage(ScriptedConnection& c, ClientMessage& m, uint16_t& subtype,
                             uint32_t& sequence, std::string_view wanted, std::string& failure) {
        if (!next(c, m, failure)) return false;
        // Drag messages (14 and 32) are not passed over here: one that arrives where a message 34
        // is wanted fails the step.
        if (m.bytes[0] != kFileTransferMessage) {
            failure = at(m.offset) + "expected " + std::string(wanted) + ", got message type " +
                      std::to_string(m.bytes[0]);
            return false;
        }
        if (Fault f = readClientHeader(m.bytes, subtype, sequence); f.failed()) {
            failure = describeFault(m, f);
            return false;
        }
        return true;
    }

    // Reads what the client has sent meanwhile; true when it holds the cancel of `sequence`.
    bool cancelArrived(ScriptedConnection& c, uint32_t sequence, bool& ok, std::string& failure) {
        // A false answer has two meanings, and `ok` tells them apart: true means no cancel has
        // come yet, false means that reading or checking failed.
        ok = true;
        for (;;) {
            pollfd p{c.fd(), POLLIN, 0};
            // The zero timeout keeps serving from stalling when the client is silent. Once a
            // message has begun, readMessage may still wait for the rest of it. A client that has
            // closed also counts as readable, and the read then fails.
            if (::poll(&p, 1, 0) <= 0) return false;
            ClientMessage m;
            if (!readMessage(c, m, failure)) {
                ok = false;
                return false;
            }
            if (!isFileTransferType(m.bytes[0])) {
                passOver(m.bytes[0]);
                continue;
            }
            uint16_t subtype = 0;
            uint32_t number = 0;
            // A message with a faulty header isn't reported here; it is queued like the others,
            // and the step that takes it reports the fault.
            if (m.bytes[0] == kFileTransferMessage &&
                !readClientHeader(m.bytes, subtype, number).failed() && subtype == kCancel &&
                number == sequence) {
                if (Fault f = readBareHeader(m.bytes, "cancel"); f.failed()) {
                    failure = describeFault(m, f);
                    ok = false;
                    return false;
                }
                return true;
            }
            // Offers, requests and cancels of other transfers wait here in arrival order for
            // next().
            pending.push_back(std::move(m));
        }
    }
};

FileTransferScript::FileTransferScript(ScriptedServer& server)
    : server_(server), state_(std::make_shared<State>()) {}

FileTransferScript::~FileTransferScript() = default;

FileTransferScript& FileTransferScript::setTimeout(std::chrono::milliseconds timeout) {
    state_->timeout = timeout;
    return *this;
}

FileTransferScript& FileTransferScript::appleHandshake(uint64_t featureBits) {
    // These steps follow RFB's opening order and must be registered before any transfer step,
    // because the transfer steps read client messages from wherever the stream then stands.
    server_.version("RFB 003.889\n").expectVersion("RFB 003.889\n");
    server_.securityTypes({1}).expectBytes({1}).securityResult(0).expectBytes({0xC1});
    server_.appleServerInit(1024, 768, 2, featureBits, 0, "Mac");
    return *this;
}

// Drag-out ------------------------------------------------------------------------------------

FileTransferScript& FileTransferScript::expectDragoutBegin() {
    server_.step("expectDragoutBegin", [state = state_](ScriptedConnection& c, std::string& f) {
        ClientMessage m;
        if (!state->next(c, m, f)) return false;
        if (m.bytes[0] != kClientDragoutBegin) {
            f = at(m.offset) + "expected drag-out begin (14), got message type " +
                std::to_string(m.bytes[0]);
            return false;
        }
        uint32_t handle = 0;
        if (Fault fault = readDragoutBegin(m.bytes, handle); fault.failed()) {
            f = describeFault(m, fault);
            return false;
        }
        // Stored after the message has passed its checks. A later drag-out replaces the handle, so
        // replies go to the latest one.
        std::lock_guard lock(state->mutex);
        state->dragoutHandle = handle;
        return true;
    });
    return *this;
}

FileTransferScript& FileTransferScript::sendDragoutInfo(std::vector<DragItem> items,
                                                        DragoutReply reply) {
    server_.step("sendDragoutInfo", [state = state_, items = std::move(items),
                                     reply = std::move(reply)](ScriptedConnection& c,
                                                               std::string& f) {
        // The list is built even when rawCompressed replaces the bytes sent, because its size is
        // still the default for the announced inflated length.
        Bytes list = reply.rawList ? *reply.rawList : encodeDragInfoList(items);
        Bytes compressed;
        if (reply.rawCompressed) {
            compressed = *reply.rawCompressed;
        } else {
            // A new deflater for each reply makes the list a zlib stream of its own, separate from
            // those of downloads. Without endStream it stops at a sync flush and the stream stays
            // open.
            SyncFlushDeflater deflater;
            compressed = deflater.piece(list);
            if (reply.endStream) compressed = cat({compressed, deflater.finish()});
        }
        // The handle is copied under the lock and the write happens outside it, so a slow client
        // can't block the getters.
        uint32_t pendingHandle;
        {
            std::lock_guard lock(state->mutex);
            pendingHandle = state->dragoutHandle;
        }
        // The length overrides change just the numbers in the header; the bytes that follow stay
        // the same, so a reply can announce more or less than it carries.
        Bytes message = cat(
            {dragHeader(state->handle(reply.handle, pendingHandle),
                        reply.inflatedLength.value_or(static_cast<uint32_t>(list.size())),
                        reply.compressedLength.value_or(static_cast<uint32_t>(compressed.size()))),
             compressed});
        if (c.write(message)) return true;
        f = "the client is gone";
        return false;
    });
    return *this;
}

// Drag-in -------------------------------------------------------------------------------------

FileTransferScript& FileTransferScript::expectDraginBegin(std::vector<std::string> urls) {
    server_.step("expectDraginBegin", [state = state_, urls = std::move(urls)](
                                          ScriptedConnection& c, std::string& f) {
        ClientMessage m;
        if (!state->next(c, m, f)) return false;
        if (m.bytes[0] != kClientDraginBegin) {
            f = at(m.offset) + "expected drag-in begin (32), got message type " +
                std::to_string(m.bytes[0]);
            return false;
        }
        uint32_t handle = 0;
        std::vector<std::string> got;
        if (Fault fault = readDraginBegin(m.bytes, handle, got); fault.failed()) {
            f = describeFault(m, fault);
            return false;
        }
        // An empty `urls` accepts any well-formed list. Otherwise number and order must match too.
        // The offset reported is that of the compressed list, 16 bytes into the message.
        if (!urls.empty() && got != urls) {
            f = at(m.offset + kDragHeaderSize) + "drag-in list of " + std::to_string(got.size()) +
                " URLs differs from the " + std::to_string(urls.size()) + " expected";
            // Names the first received URL that differs. If the client sent a correct but shorter
            // list, say 2 of 3, the loop finds none and the counts alone explain the failure.
            for (size_t i = 0; i < got.size(); ++i)
                if (i >= urls.size() || got[i] != urls[i]) {
                    f += "; URL " + std::to_string(i) + " is \"" + got[i] + "\"";
                    break;
                }
            return false;
        }
        std::lock_guard lock(state->mutex);
        state->draginHandle = handle;
        state->draginUrls = got;
        return true;
    });
    return *this;
}

FileTransferScript& FileTransferScript::sendUploadRequest(std::string path, HandleChoice handle) {
    return sendWithHandle(
        Drag::In, handle, [path](uint32_t h) { return uploadRequestMessage(h, path); },
        "sendUploadRequest");
}

// Downloads -----------------------------------------------------------------------------------

FileTransferScript& FileTransferScript::expectDownloadRequests(std::vector<std::string> paths) {
    // One step per path, so the requests must arrive in the order of `paths`, and the path at
    // index i belongs to download i when this is the script's first such call.
    for (size_t i = 0; i < paths.size(); ++i) {
        server_.step("expectDownloadRequests", [state = state_, path = paths[i]](
                                                   ScriptedConnection& c, std::string& f) {
            ClientMessage m;
            uint16_t subtype = 0;
            uint32_t sequence = 0;
            if (!state->nextTransferMessage(c, m, subtype, sequence, "a download request", f))
                return false;
            std::string got;
            // The first fault found is the one reported. The sequence number is taken last, so a
            // refused request doesn't advance the counter.
            Fault fault = subtype != kDownloadRequest
                              ? Fault{8, "expected subtype 1 (download request), got " +
                                             std::to_string(subtype)}
                              : readPathRequest(m.bytes, kDownloadRequest, got);
            // The path starts at byte 24: the 14-byte header, flag (4), zero (2) and path length
            // (4).
            if (!fault.failed() && got != path)
                fault = {24, "download request for \"" + got + "\", expected \"" + path + "\""};
            if (!fault.failed()) fault = state->takeSequence(sequence);
            if (fault.failed()) {
                f = describeFault(m, fault);
                return false;
            }
            // takeSequence has released the mutex by now; calling it with this lock held would
            // deadlock.
            std::lock_guard lock(state->mutex);
            state->downloads.push_back(sequence);
            state->downloadPaths.push_back(got);
            return true;
        });
    }
    return *this;
}

FileTransferScript& FileTransferScript::serveFolder(TransferRef transfer,
                                                    const std::filesystem::path& root,
                                                    DownloadOptions options) {
    // fromFolder is called while the script is being built, not when the step runs, so the folder
    // must be filled before this call.
    return serveDownload(transfer, ServedTree::fromFolder(root), options);
}

FileTransferScript& FileTransferScript::serveDownload(TransferRef transfer, ServedTree tree,
                                                      DownloadOptions options) {
    // Sends the summary, then each item's description and its data in pieces, then the completion.
    // Between these it looks for a cancel and, if asked, cuts the connection partway.
    auto run = [state = state_, transfer, tree = std::move(tree), options](ScriptedConnection& c,
                                                                           std::string& f) {
        uint32_t sequence;
        if (!state->resolve(transfer, sequence, f)) return false;
        uint64_t sent = 0;
        bool cut = false;
        auto send = [&](const Bytes& bytes) {
            if (c.write(bytes)) return true;
            f = "the client is gone after " + std::to_string(sent) + " data bytes";
            return false;
        };
        // True when the step is over: cancelled (ok) or failed.
        bool ok = true;
        // A cancel gives true with `ok` still true, so the step ends well; a read failure gives
        // true with `ok` false and fails it. That is why callers return `ok`. Without stopOnCancel
        // the client's messages stay unread for later steps.
        auto stopped = [&] {
            if (!options.stopOnCancel || !state->cancelArrived(c, sequence, ok, f)) return !ok;
            std::lock_guard lock(state->mutex);
            // Two records for two readers: the byte count answers cancelledAfterDataBytes, and the
            // set tells a later expectCancel that this message has already been consumed.
            state->cancelledWhileServing[sequence] = sent;
            state->cancelsTaken.insert(sequence);
            return true;
        };
        // The write's result is ignored because the connection is ending on purpose. shutdown
        // stops both directions but leaves the descriptor open for the connection to close.
        auto cutHere = [&](const Bytes& partial) {
            if (!partial.empty()) c.write(partial);
            ::shutdown(c.fd(), SHUT_RDWR);
            cut = true;
        };

        Summary summary =
            tree.summaryOverride.value_or(tree.summary(options.linkTargetBytesInTotal));
        if (!send(summaryMessage(sequence, summary))) return false;
        std::unique_ptr<SyncFlushDeflater> deflater;
        // One deflater serves the whole transfer, so its zlib stream runs on across pieces and
        // files, and the client must keep one inflater for as long.
        if (options.compressed) deflater = std::make_unique<SyncFlushDeflater>(options.zlibLevel);
        // A chunk size of 0 would keep the data loop from ever advancing, so it is raised to 1.
        const size_t chunk = std::max<size_t>(options.chunkSize, 1);
        for (const ServedItem& item : tree.items) {
            if (stopped()) return ok;
            if (!send(descriptionMessage(sequence, item.description))) return false;
            // A raw item sends its own bytes in place of data messages. They don't count in `sent`
            // and can't trigger the cut.
            if (item.raw) {
                if (!send(item.raw(sequence))) return false;
                continue;
            }
            // 150000 bytes in chunks of 65536 go out as 65536, 65536 and 18928. An item without
            // data, such as an empty file, gets its description and no data message.
            for (size_t from = 0; from < item.data.size(); from += chunk) {
                if (options.pause.count() > 0) std::this_thread::sleep_for(options.pause);
                if (stopped()) return ok;
                Bytes piece(item.data.begin() + from,
                            item.data.begin() + std::min(item.data.size(), from + chunk));
                // piece() advances the shared stream, so it must be called once per piece and in
                // sending order.
                Bytes message = deflater
                                    ? compressedFileDataMessage(
                                          sequence, static_cast<uint32_t>(piece.size()),
                                          deflater->piece(piece), options.compressedUnreadField)
                                    : fileDataMessage(sequence, piece);
                // The piece that reaches the limit is cut short. 18 and 24 are the bytes before
                // the data in the plain and the compressed message. Plain, with a limit of 100 and
                // 64 bytes sent, a 64-byte piece keeps 18 + 36 = 54 bytes. Compressed, a message
                // of 124 bytes keeps 24 + 50 = 74.
                if (options.cutAfterDataBytes &&
                    sent + piece.size() >= *options.cutAfterDataBytes) {
                    // Plain: up to the cut byte; compressed: half of the piece's zlib bytes.
                    size_t keep = deflater ? 24 + (message.size() - 24) / 2
                                           : 18 + (*options.cutAfterDataBytes - sent);
                    cutHere(Bytes(message.begin(), message.begin() + keep));
                    return true;
                }
                if (!send(message)) return false;
                sent += piece.size();
            }
        }
        // Last look for a cancel, which may have come during the final piece; after one, no
        // completion is sent.
        if (stopped()) return ok;
        // The limit lay beyond the data sent, so the connection is cut here, after the last item
        // and before the completion.
        if (options.cutAfterDataBytes && !cut) {
            cutHere({});
            return true;
        }
        // With sendCompletion off the step succeeds and leaves the transfer unfinished from the
        // client's point of view.
        return !options.sendCompletion || send(completedMessage(sequence));
    };
    server_.step("serveDownload", std::move(run));
    return *this;
}

FileTransferScript& FileTransferScript::expectCancel(TransferRef transfer) {
    server_.step("expectCancel", [state = state_, transfer](ScriptedConnection& c, std::string& f) {
        uint32_t wanted;
        if (!state->resolve(transfer, wanted, f)) return false;
        {
            std::lock_guard lock(state->mutex);
            // serveDownload may already have read this cancel off the stream, and waiting for
            // another would time out. Erasing it lets one cancel satisfy one expectation.
            if (state->cancelsTaken.erase(wanted) != 0) return true;
        }
        ClientMessage m;
        uint16_t subtype = 0;
        uint32_t sequence = 0;
        if (!state->nextTransferMessage(c, m, subtype, sequence, "a cancel", f)) return false;
        Fault fault;
        if (subtype != kCancel)
            fault = {8, "expected subtype 5 (cancel), got " + std::to_string(subtype)};
        else if (sequence != wanted)
            fault = {10, "cancel of transfer " + std::to_string(sequence) + ", expected " +
                             std::to_string(wanted)};
        else
            fault = readBareHeader(m.bytes, "cancel");
        if (fault.failed()) f = describeFault(m, fault);
        return !fault.failed();
    });
    return *this;
}

// Uploads -------------------------------------------------------------------------------------

FileTransferScript& FileTransferScript::expectUploadOffers(size_t count, std::string destination) {
    // Each offer gets its own step and its own sequence number, but all of them must name the same
    // destination.
    for (size_t i = 0; i < count; ++i) {
        server_.step("expectUploadOffers", [state = state_, destination](ScriptedConnection& c,
                                                                         std::string& f) {
            ClientMessage m;
            uint16_t subtype = 0;
            uint32_t sequence = 0;
            if (!state->nextTransferMessage(c, m, subtype, sequence, "an upload offer", f))
                return false;
            std::string got;
            Fault fault =
                subtype != kUploadOffer
                    ? Fault{8, "expected subtype 2 (upload offer), got " + std::to_string(subtype)}
                    : readPathRequest(m.bytes, kUploadOffer, got);
            // Same layout as a download request, so the path is again at byte 24.
            if (!fault.failed() && got != destination)
                fault = {24, "upload offer to \"" + got + "\", expected \"" + destination + "\""};
            if (!fault.failed()) fault = state->takeSequence(sequence);
            if (fault.failed()) {
                f = describeFault(m, fault);
                return false;
            }
            std::lock_guard lock(state->mutex);
            state->uploads.push_back(sequence);
            state->uploadDestination = got;
            return true;
        });
    }
    return *this;
}

FileTransferScript& FileTransferScript::receiveUploads(std::shared_ptr<UploadReceiver> receiver,
                                                       UploadReplies replies) {
    server_.step("receiveUploads", [state = state_, receiver, replies](ScriptedConnection& c,
                                                                       std::string& f) {
        std::vector<uint32_t> uploads;
        std::string destination;
        {
            std::lock_guard lock(state->mutex);
            uploads = state->uploads;
            destination = state->uploadDestination;
        }
        // The list holds each upload offered so far in the script. Those the receiver already
        // knows are skipped, so a second receiveUploads with the same receiver continues and
        // doesn't restart them.
        for (uint32_t sequence : uploads)
            if (!receiver->hasBegun(sequence)) receiver->begin(sequence, destination);
        // Without this check, a step placed before any offer would depend on what an empty
        // receiver answers to allDone().
        if (uploads.empty()) {
            f = "no upload was offered";
            return false;
        }
        auto send = [&](const Bytes& bytes) {
            if (c.write(bytes)) return true;
            f = "the client is gone";
            return false;
        };
        // Messages of several uploads may interleave: each is routed by its sequence number, and
        // the loop ends when the receiver reports all of them done.
        while (!receiver->allDone()) {
            ClientMessage m;
            uint16_t subtype = 0;
            uint32_t sequence = 0;
            if (!state->nextTransferMessage(c, m, subtype, sequence, "an upload message", f))
                return false;
            if (!receiver->isOpen(sequence)) {
                f = describeFault(
                    m, {10, "message of subtype " + std::to_string(subtype) + " for transfer " +
                                std::to_string(sequence) + ", which is no open upload"});
                return false;
            }
            // accept comes before the replies below, which read the counts it updates.
            if (Fault fault = receiver->accept(sequence, subtype, m.bytes); fault.failed()) {
                f = describeFault(m, fault);
                return false;
            }
            if (subtype == kFileData && replies.progressPerFile) {
                for (const auto& upload : receiver->uploads()) {
                    if (upload.sequence != sequence || !upload.summary) continue;
                    const auto& item = upload.items.back();
                    uint64_t got = 0;
                    for (size_t size : item.chunkSizes) got += size;
                    // The chunks of the newest item add up to its announced size exactly when a
                    // file has just been finished, so there is one report per file and not one per
                    // chunk.
                    if (got != item.description.size) continue;
                    double total = static_cast<double>(upload.summary->totalBytes);
                    // With files of 100 and 300 bytes, finishing the first reports 0.25. A total
                    // of 0 reports 1.0 and avoids dividing by zero.
                    if (!send(uploadProgressMessage(
                            sequence, total > 0 ? double(upload.receivedBytes) / total : 1.0)))
                        return false;
                }
            }
            // The final progress goes out before the completion, and each can be switched off to
            // leave the client waiting for it.
            if (subtype == kCompleted) {
                if (replies.progress && !send(uploadProgressMessage(sequence, 1.0))) return false;
                if (replies.completion && !send(uploadCompletedMessage(sequence))) return false;
            }
        }
        return true;
    });
    return *this;
}

FileTransferScript& FileTransferScript::sendUploadProgress(TransferRef transfer, double fraction) {
    return sendWith(
        transfer, [fraction](uint32_t s) { return uploadProgressMessage(s, fraction); },
        "sendUploadProgress");
}

FileTransferScript& FileTransferScript::sendUploadCompleted(TransferRef transfer, Bytes body) {
    return sendWith(
        transfer, [body](uint32_t s) { return uploadCompletedMessage(s, body); },
        "sendUploadCompleted");
}

// Raw -----------------------------------------------------------------------------------------

FileTransferScript& FileTransferScript::sendWith(TransferRef transfer,
                                                 std::function<Bytes(uint32_t)> build,
                                                 std::string name) {
    // The reference is resolved when the step runs, so it may name a transfer that hasn't been
    // requested yet at registration. `build` is called then too, and anything it refers to must
    // still exist.
    server_.step(std::move(name), [state = state_, transfer, build = std::move(build)](
                                      ScriptedConnection& c, std::string& f) {
        uint32_t sequence;
        if (!state->resolve(transfer, sequence, f)) return false;
        if (c.write(build(sequence))) return true;
        f = "the client is gone";
        return false;
    });
    return *this;
}

FileTransferScript& FileTransferScript::sendWithHandle(Drag drag, HandleChoice handle,
                                                       std::function<Bytes(uint32_t)> build,
                                                       std::string name) {
    server_.step(std::move(name), [state = state_, drag, handle, build = std::move(build)](
                                      ScriptedConnection& c, std::string& f) {
        uint32_t pendingHandle;
        {
            std::lock_guard lock(state->mutex);
            // Drag-out and drag-in handles are recorded separately. If no drag has begun the
            // handle is 0, and a pending choice sends that 0.
            pendingHandle = drag == Drag::Out ? state->dragoutHandle : state->draginHandle;
        }
        if (c.write(build(state->handle(handle, pendingHandle)))) return true;
        f = "the client is gone";
        return false;
    });
    return *this;
}

FileTransferScript& FileTransferScript::expectNoFileTransferMessage(
    std::chrono::milliseconds duration) {
    server_.step("expectNoFileTransferMessage", [state = state_, duration](ScriptedConnection& c,
                                                                           std::string& f) {
        auto end = std::chrono::steady_clock::now() + duration;
        for (;;) {
            // A message read ahead by an earlier serveDownload counts as unexpected too, even
            // though it arrived before this step began.
            if (!state->pending.empty()) {
                const ClientMessage& m = state->pending.front();
                f = at(m.offset) + "unexpected message type " + std::to_string(m.bytes[0]);
                return false;
            }
            // The remaining time is worked out anew each round, so messages that are passed over
            // don't lengthen the wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            pollfd p{c.fd(), POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            // A timeout or an interrupted poll goes back to the clock, which decides whether the
            // step is over.
            if (ready <= 0) continue;
            ClientMessage m;
            // A client that disconnects during the wait fails the step, because the read finds no
            // message.
            if (!state->readMessage(c, m, f)) return false;
            if (isFileTransferType(m.bytes[0])) {
                f = at(m.offset) + "unexpected message type " + std::to_string(m.bytes[0]);
                // A message 34 can announce a length too short to hold a subtype, so its size is
                // checked before byte 8 is read.
                if (m.bytes[0] == kFileTransferMessage && m.bytes.size() >= kHeaderSize)
                    f += " subtype " + std::to_string(readBe16(m.bytes, 8));
                return false;
            }
            state->passOver(m.bytes[0]);
        }
    });
    return *this;
}

// Results -------------------------------------------------------------------------------------

std::optional<uint32_t> FileTransferScript::sequenceNumber(TransferRef transfer) const {
    uint32_t sequence;
    std::string ignored;
    // The reason for a failure is dropped: nullopt means that no such request or offer has been
    // received. A reference of kind Sequence answers its own number, whether or not the client
    // used it.
    if (!state_->resolve(transfer, sequence, ignored)) return std::nullopt;
    return sequence;
}

std::vector<std::string> FileTransferScript::downloadPaths() const {
    // The copy is made while the lock is held, so the caller gets a consistent snapshot that later
    // steps don't change.
    std::lock_guard lock(state_->mutex);
    return state_->downloadPaths;
}

std::string FileTransferScript::uploadDestination() const {
    std::lock_guard lock(state_->mutex);
    return state_->uploadDestination;
}

uint32_t FileTransferScript::dragoutHandle() const {
    std::lock_guard lock(state_->mutex);
    // 0 means that no drag-out has been accepted yet, since a handle of 0 is refused on receipt.
    return state_->dragoutHandle;
}

uint32_t FileTransferScript::draginHandle() const {
    std::lock_guard lock(state_->mutex);
    return state_->draginHandle;
}

std::vector<std::string> FileTransferScript::draginUrls() const {
    std::lock_guard lock(state_->mutex);
    return state_->draginUrls;
}

std::optional<uint64_t> FileTransferScript::cancelledAfterDataBytes(TransferRef transfer) const {
    // sequenceNumber locks the mutex itself, so it must be called before the lock below is taken.
    auto sequence = sequenceNumber(transfer);
    if (!sequence) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto found = state_->cancelledWhileServing.find(*sequence);
    // nullopt also covers a transfer that was served without noticing a cancel, while 0 means it
    // was cancelled before the first data byte.
    if (found == state_->cancelledWhileServing.end()) return std::nullopt;
    return found->second;
}

std::vector<uint8_t> FileTransferScript::passedOverTypes() const {
    std::lock_guard lock(state_->mutex);
    return state_->passedOver;
}

}  // namespace testsupport::filetransfer
