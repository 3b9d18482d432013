// The client side of security type 18: anonymous TLS under the session's reader and writer.
// After connectBlocking() has run the handshake over them, the encoder is installed as
// their stream encoder: every later read returns decrypted bytes, every later write is
// encrypted.
//
// OpenSSL runs over two memory BIOs: raw bytes from the reader's ring go into one, and what
// TLS produces drains from the other through the writer's raw write. Every SSL call runs on
// the writer's send queue, so the one TLS context is never used by two threads at once; the
// session queue waits there for reads and waits for raw bytes on its own.
//
// Settings are made per connection, never through OpenSSL's configuration: security level
// 0 (anonymous suites need it), TLS 1.1 to 1.2 (TLS 1.3 has no anonymous suites), the seven
// anonymous DH and ECDH AES suites, no certificate check (the suites carry none).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "velmora/wire/VncStreamEncoder.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace velmora {

class VncReader;
class VncWriter;

enum VncTLSStreamEncoderState : int32_t {
    kVncTLSStreamEncoder_Init = 0,
    kVncTLSStreamEncoder_Handshake = 1,
    kVncTLSStreamEncoder_Stream = 2,
    kVncTLSStreamEncoder_End = 3,
    kVncTLSStreamEncoder_Error = 4,
};

// Create with std::make_shared: close() keeps the encoder alive until its work on the send
// queue has run.
class VncTLSClientStreamEncoder : public VncStreamEncoder,
                                  public std::enable_shared_from_this<VncTLSClientStreamEncoder> {
  public:
    // The suites offered, in OpenSSL's names (IANA 0x006C, 0x006D, 0x00A6, 0x00A7, 0x003A,
    // 0xC018, 0xC019).
    static constexpr char kCipherList[] =
        "ADH-AES128-SHA256:ADH-AES256-SHA256:ADH-AES128-GCM-SHA256:ADH-AES256-GCM-SHA384:"
        "ADH-AES256-SHA:AECDH-AES128-SHA:AECDH-AES256-SHA";
    static constexpr size_t kReadBufferSize = 65536;

    VncTLSClientStreamEncoder();
    ~VncTLSClientStreamEncoder() override;
    VncTLSClientStreamEncoder(const VncTLSClientStreamEncoder&) = delete;
    VncTLSClientStreamEncoder& operator=(const VncTLSClientStreamEncoder&) = delete;

    // Runs the handshake on the session queue (never on the send queue); true when it
    // completed. Only once, from the Init state.
    bool connectBlocking(std::shared_ptr<VncReader> reader, std::shared_ptr<VncWriter> writer);

    int32_t state() const { return state_.load(); }

    // VncStreamEncoder. Reads belong to the session queue; in a state other than Stream
    // they fail (a session shutting down may still be reading).
    bool skipBytes(uint64_t count) override;
    const uint8_t* peekBytes(uint64_t count) override;
    uint64_t awaitBytes(uint64_t count, double timeout) override;
    bool readBlocking(uint64_t count, void* buffer, double timeout) override;
    uint64_t bytesAvailable() override;
    bool writeBlockingOnCurrentThread(std::span<const uint8_t> data, double timeout) override;
    void close() override;

  private:
    // Outcome of one decrypting step on the send queue.
    enum class Step { Data, WouldBlock, Failed };

    void onSendQueue(const std::function<void()>& work);
    // Send queue: moves what the reader's ring holds into the TLS input.
    void feedRawBytes();
    // Send queue: hands what TLS has produced to the writer's raw write.
    bool drainOutput(double timeout);
    bool createContext();
    void releaseContext();
    // Send queue: decrypts up to `length` bytes into `out`.
    Step decrypt(uint8_t* out, size_t length, size_t& produced);
    // Session queue: decrypts into `out`, waiting for raw bytes as needed.
    Step decryptWaiting(uint8_t* out, size_t length, size_t& produced, double timeout);
    uint64_t buffered() const { return readBuffer_.size() - readStart_; }
    void consume(uint64_t count);
    void closeNow();

    std::atomic<int32_t> state_{kVncTLSStreamEncoder_Init};
    std::shared_ptr<VncReader> reader_;
    std::shared_ptr<VncWriter> writer_;
    // Send queue only (or the only thread left, in the destructor).
    SSL_CTX* context_ = nullptr;
    SSL* tls_ = nullptr;
    double writeTimeout_ = 10.0;
    // Session queue only: decrypted bytes not yet consumed, from readStart_ on.
    std::vector<uint8_t> readBuffer_;
    size_t readStart_ = 0;
};

}  // namespace velmora
