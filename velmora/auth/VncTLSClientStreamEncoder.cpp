#include "velmora/auth/VncTLSClientStreamEncoder.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/dispatch/DispatchQueue.h"
#include "velmora/auth/VncOpenSSL.h"
#include "velmora/auth/VncOpenSSLFunctions.h"
#include "velmora/wire/VncLog.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

namespace {

// The most one SSL call is handed at a time (OpenSSL takes int lengths in places).
constexpr size_t kMaxPiece = 1 << 30;

void logOpenSslErrors(const char* what) {
    if (!VncOpenSSLInitialise()) {
        VncLog(4, "VncTLSStreamEncoder: %s: OpenSSL is not available", what);
        return;
    }
    unsigned long error = VncOpenSSL().ERR_get_error();
    char text[256] = "no detail";
    if (error != 0) VncOpenSSL().ERR_error_string_n(error, text, sizeof text);
    VncOpenSSL().ERR_clear_error();
    VncLog(4, "VncTLSStreamEncoder: %s: %s", what, text);
}

}  // namespace

VncTLSClientStreamEncoder::VncTLSClientStreamEncoder() = default;

VncTLSClientStreamEncoder::~VncTLSClientStreamEncoder() {
    // Nobody else holds the encoder now, so its context can be freed on this thread; the
    // writer is out of reach for a close alert.
    if (tls_) {
        VncLog(4,
               "VncTLSStreamEncoder -dealloc: Unclosed TLS stream - you should really be calling "
               "-close manually at a good time, not relying on dealloc.");
        releaseContext();
    }
}

void VncTLSClientStreamEncoder::onSendQueue(const std::function<void()>& work) {
    const auto& queue = writer_->queue();
    if (queue->isCurrent())
        work();
    else
        queue->sync(work);
}

// Context ----------------------------------------------------------------------------------

bool VncTLSClientStreamEncoder::createContext() {
    if (!VncOpenSSLInitialise()) return false;
    context_ = VncOpenSSL().SSL_CTX_new(VncOpenSSL().TLS_client_method());
    if (!context_) return false;
    VncOpenSSL().SSL_CTX_set_security_level(context_, 0);
    if (!VncOpenSSL().SSL_CTX_ctrl(context_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_1_VERSION,
                                   nullptr) ||
        !VncOpenSSL().SSL_CTX_ctrl(context_, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_2_VERSION,
                                   nullptr) ||
        !VncOpenSSL().SSL_CTX_set_ciphersuites(context_, "") ||
        !VncOpenSSL().SSL_CTX_set_cipher_list(context_, kCipherList))
        return false;
    VncOpenSSL().SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    VncOpenSSL().SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION);
    tls_ = VncOpenSSL().SSL_new(context_);
    if (!tls_) return false;
    BIO* input = VncOpenSSL().BIO_new(VncOpenSSL().BIO_s_mem());
    BIO* output = VncOpenSSL().BIO_new(VncOpenSSL().BIO_s_mem());
    if (!input || !output) {
        VncOpenSSL().BIO_free(input);
        VncOpenSSL().BIO_free(output);
        return false;
    }
    // An empty input means "more to come", not the end of the stream.
    VncOpenSSL().BIO_ctrl(input, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
    VncOpenSSL().SSL_set_bio(tls_, input, output);
    VncOpenSSL().SSL_set_connect_state(tls_);
    return true;
}

void VncTLSClientStreamEncoder::releaseContext() {
    if (tls_) VncOpenSSL().SSL_free(tls_);
    if (context_) VncOpenSSL().SSL_CTX_free(context_);
    tls_ = nullptr;
    context_ = nullptr;
}

// Raw bytes --------------------------------------------------------------------------------

void VncTLSClientStreamEncoder::feedRawBytes() {
    BIO* input = VncOpenSSL().SSL_get_rbio(tls_);
    for (;;) {
        uint64_t count = std::min<uint64_t>(reader_->rawPeekableBytesAvailable(), INT_MAX);
        if (count == 0) return;
        const uint8_t* bytes = reader_->rawPeekBytes(count);
        if (!bytes) return;
        int written = VncOpenSSL().BIO_write(input, bytes, static_cast<int>(count));
        if (written <= 0) return;
        reader_->rawSkipBytes(static_cast<uint64_t>(written));
    }
}

bool VncTLSClientStreamEncoder::drainOutput(double timeout) {
    BIO* output = VncOpenSSL().SSL_get_wbio(tls_);
    uint8_t piece[16384];
    while (VncOpenSSL().BIO_ctrl_pending(output) > 0) {
        int n = VncOpenSSL().BIO_read(output, piece, sizeof piece);
        if (n <= 0) return false;
        if (!writer_->rawWriteBlockingOnCurrentThread({piece, static_cast<size_t>(n)}, timeout)) {
            // What is left can never reach the server in order: drop it.
            (void)VncOpenSSL().BIO_ctrl(output, BIO_CTRL_RESET, 0, nullptr);
            return false;
        }
    }
    return true;
}

// Handshake --------------------------------------------------------------------------------

bool VncTLSClientStreamEncoder::connectBlocking(std::shared_ptr<VncReader> reader,
                                                std::shared_ptr<VncWriter> writer) {
    PLATFORM_ASSERT(state_.load() == kVncTLSStreamEncoder_Init,
                    "VncTLSStreamEncoder: self->state == kVncTLSStreamEncoder_Init");
    PLATFORM_ASSERT(!writer->queue()->isCurrent(),
                    "VncTLSStreamEncoder: handshake on the send queue");
    state_ = kVncTLSStreamEncoder_Handshake;
    reader_ = std::move(reader);
    writer_ = std::move(writer);

    bool created = false;
    onSendQueue([&] {
        created = createContext();
        if (!created) logOpenSslErrors("cannot set up TLS");
    });
    bool completed = false;
    for (bool failed = !created; !failed;) {
        onSendQueue([&] {
            if (!tls_) {  // closed meanwhile
                failed = true;
                return;
            }
            feedRawBytes();
            VncOpenSSL().ERR_clear_error();
            int result = VncOpenSSL().SSL_do_handshake(tls_);
            int error = result == 1 ? SSL_ERROR_NONE : VncOpenSSL().SSL_get_error(tls_, result);
            // Alerts go out too, so the server learns why.
            bool sent = drainOutput(VncWriter::kDefaultTimeout);
            if (result == 1 && sent) {
                completed = true;
                VncLog(6, "VncTLSStreamEncoder: %s %s", VncOpenSSL().SSL_get_version(tls_),
                       VncOpenSSL().SSL_CIPHER_get_name(VncOpenSSL().SSL_get_current_cipher(tls_)));
            } else if (error != SSL_ERROR_WANT_READ || !sent) {
                failed = true;
                logOpenSslErrors("handshake failed");
            }
        });
        if (completed) break;
        if (!failed && reader_->rawAwaitBytes(1, VncReader::kDefaultTimeout) == 0) {
            VncLog(4, "VncTLSStreamEncoder: handshake failed: the server did not answer");
            failed = true;
        }
    }
    if (!completed) {
        onSendQueue([this] { releaseContext(); });
        state_ = kVncTLSStreamEncoder_Error;
        return false;
    }
    readBuffer_.reserve(kReadBufferSize);
    int32_t expected = kVncTLSStreamEncoder_Handshake;
    return state_.compare_exchange_strong(expected, kVncTLSStreamEncoder_Stream);
}

// Reading ----------------------------------------------------------------------------------

VncTLSClientStreamEncoder::Step VncTLSClientStreamEncoder::decrypt(uint8_t* out, size_t length,
                                                                   size_t& produced) {
    produced = 0;
    if (!tls_ || state_.load() != kVncTLSStreamEncoder_Stream) return Step::Failed;
    for (;;) {
        VncOpenSSL().ERR_clear_error();
        int result = VncOpenSSL().SSL_read_ex(tls_, out, std::min(length, kMaxPiece), &produced);
        if (result == 1) return Step::Data;
        int error = VncOpenSSL().SSL_get_error(tls_, result);
        if (error == SSL_ERROR_WANT_READ) {
            if (reader_->rawPeekableBytesAvailable() > 0) {
                feedRawBytes();
                continue;
            }
            return Step::WouldBlock;
        }
        // The server's close alert, or a broken record: either way the stream has ended.
        if (error != SSL_ERROR_ZERO_RETURN) logOpenSslErrors("read failed");
        drainOutput(writeTimeout_);
        return Step::Failed;
    }
}

VncTLSClientStreamEncoder::Step VncTLSClientStreamEncoder::decryptWaiting(uint8_t* out,
                                                                          size_t length,
                                                                          size_t& produced,
                                                                          double timeout) {
    for (;;) {
        Step step = Step::Failed;
        onSendQueue([&] { step = decrypt(out, length, produced); });
        if (step != Step::WouldBlock) return step;
        if (reader_->rawAwaitBytes(1, timeout) == 0) return Step::WouldBlock;
    }
}

void VncTLSClientStreamEncoder::consume(uint64_t count) {
    readStart_ += count;
    if (readStart_ == readBuffer_.size()) {
        readBuffer_.clear();
        readStart_ = 0;
    }
}

bool VncTLSClientStreamEncoder::skipBytes(uint64_t count) {
    PLATFORM_ASSERT(state_.load() != kVncTLSStreamEncoder_Init,
                    "VncTLSStreamEncoder: self->state == kVncTLSStreamEncoder_Stream");
    if (buffered() < count) return false;
    consume(count);
    return true;
}

const uint8_t* VncTLSClientStreamEncoder::peekBytes(uint64_t count) {
    PLATFORM_ASSERT(state_.load() != kVncTLSStreamEncoder_Init,
                    "VncTLSStreamEncoder: self->state == kVncTLSStreamEncoder_Stream");
    if (buffered() < count) return nullptr;
    return readBuffer_.data() + readStart_;
}

uint64_t VncTLSClientStreamEncoder::awaitBytes(uint64_t count, double timeout) {
    PLATFORM_ASSERT(state_.load() != kVncTLSStreamEncoder_Init,
                    "VncTLSStreamEncoder: self->state == kVncTLSStreamEncoder_Stream");
    if (buffered() >= count) return count;
    if (count > VncReader::kBufferSize) return 0;  // more than a read may wait for
    if (readStart_ > 0) {
        readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + readStart_);
        readStart_ = 0;
    }
    size_t have = readBuffer_.size();
    readBuffer_.resize(count);
    while (have < count) {
        size_t produced = 0;
        if (decryptWaiting(readBuffer_.data() + have, count - have, produced, timeout) !=
            Step::Data)
            break;
        have += produced;
    }
    readBuffer_.resize(have);
    return have;
}

bool VncTLSClientStreamEncoder::readBlocking(uint64_t count, void* buffer, double timeout) {
    PLATFORM_ASSERT(state_.load() != kVncTLSStreamEncoder_Init,
                    "VncTLSStreamEncoder: self->state == kVncTLSStreamEncoder_Stream");
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = std::min(buffered(), count);
    if (done > 0) std::memcpy(out, readBuffer_.data() + readStart_, done);
    consume(done);
    // The rest is decrypted straight into the caller's buffer.
    while (done < count) {
        size_t produced = 0;
        if (decryptWaiting(out + done, count - done, produced, timeout) != Step::Data) return false;
        done += produced;
    }
    return true;
}

uint64_t VncTLSClientStreamEncoder::bytesAvailable() {
    PLATFORM_ASSERT(state_.load() != kVncTLSStreamEncoder_Init,
                    "VncTLSStreamEncoder: self->state == kVncTLSStreamEncoder_Stream");
    if (buffered() > 0) return buffered();
    readBuffer_.resize(kReadBufferSize);
    size_t produced = 0;
    Step step = Step::Failed;
    onSendQueue([&] { step = decrypt(readBuffer_.data(), readBuffer_.size(), produced); });
    readBuffer_.resize(step == Step::Data ? produced : 0);
    readStart_ = 0;
    return readBuffer_.size();
}

// Writing and closing ----------------------------------------------------------------------

bool VncTLSClientStreamEncoder::writeBlockingOnCurrentThread(std::span<const uint8_t> data,
                                                             double timeout) {
    PLATFORM_ASSERT(state_.load() != kVncTLSStreamEncoder_Init,
                    "VncTLSStreamEncoder: self->state == kVncTLSStreamEncoder_Stream");
    if (!tls_ || state_.load() != kVncTLSStreamEncoder_Stream) return false;
    writeTimeout_ = timeout;
    size_t offset = 0;
    while (offset < data.size()) {
        size_t written = 0;
        VncOpenSSL().ERR_clear_error();
        if (VncOpenSSL().SSL_write_ex(tls_, data.data() + offset,
                                      std::min(data.size() - offset, kMaxPiece), &written) != 1) {
            logOpenSslErrors("write failed");
            drainOutput(timeout);
            return false;
        }
        offset += written;
        if (!drainOutput(timeout)) return false;
    }
    return true;
}

void VncTLSClientStreamEncoder::close() {
    const int32_t state = state_.load();
    if (state == kVncTLSStreamEncoder_Init || state == kVncTLSStreamEncoder_End ||
        state == kVncTLSStreamEncoder_Error)
        return;
    auto queue = writer_ ? writer_->queue() : nullptr;
    if (queue && !queue->isCurrent())
        queue->async([self = shared_from_this()] { self->closeNow(); });
    else
        closeNow();
}

// On the send queue. The reader and writer stay referenced until the encoder goes away: a
// read on the session queue may still be using them.
void VncTLSClientStreamEncoder::closeNow() {
    if (tls_) {
        VncOpenSSL().ERR_clear_error();
        if (state_.load() == kVncTLSStreamEncoder_Stream) {
            VncOpenSSL().SSL_shutdown(tls_);
            drainOutput(writeTimeout_);
        }
        releaseContext();
    }
    state_ = kVncTLSStreamEncoder_End;
    if (reader_ && reader_->encoder().get() == this) reader_->setEncoder(nullptr);
    if (writer_ && writer_->encoder().get() == this) writer_->setEncoder(nullptr);
}

}  // namespace velmora
