/*
 * Plays the TLS server inside a scripted connection: a script step runs the handshake on the
 * connection's own socket and, when that succeeds, replaces the connection's channel with one that
 * goes through OpenSSL. The socket is made non-blocking first, so handshake, reads and writes
 * share one pattern: try the call, ask OpenSSL what it waits for, poll until a deadline. The
 * optional report is filled on the way, first by the hello callback and then after a completed
 * handshake, under a mutex so that another thread can read it.
 */
#include "tests/support/FakeTls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <csignal>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Above security level 0 OpenSSL rules out suites without authentication, so the list lowers the
// level itself; !eNULL leaves out suites that do not encrypt.
constexpr char kAllAnonymousSuites[] = "aNULL:!eNULL:@SECLEVEL=0";
// Anonymous suites outside the seven a client of type 18 offers.
constexpr char kUnsharedSuites[] = "ADH-AES128-SHA:ADH-CAMELLIA128-SHA:@SECLEVEL=0";
// Bounds a whole handshake, and also one whole TlsChannel::write call, not each single poll.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Clamped at 0 because poll takes a negative time-out as waiting for ever.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for the socket as the last SSL call asked; false on time-out or a dead socket.
bool waitFor(int fd, int sslError, Clock::time_point deadline) {
    // The direction comes from the error, not from the call: a TLS read may need to send first,
    // and a write to receive.
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    return ready > 0;
}

// OpenSSL calls this before it picks a suite, so the offer is recorded even when the handshake
// then fails for want of a shared one.
int onClientHello(SSL* tls, int*, void* argument) {
    auto* report = static_cast<TlsServerReport*>(argument);
    if (!report) return SSL_CLIENT_HELLO_SUCCESS;
    const unsigned char* suites = nullptr;
    size_t length = SSL_client_hello_get0_ciphers(tls, &suites);
    std::vector<uint16_t> offered;
    // Each suite is two bytes, high byte first: 0x00 0xA6 gives 0x00A6. The bound skips an odd
    // last byte.
    for (size_t i = 0; i + 1 < length; i += 2) {
        uint16_t suite = static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]);
        // The renegotiation signal is no suite.
        if (suite != 0x00FF) offered.push_back(suite);
    }
    report->recordHello(std::move(offered),
                        static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(tls)));
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Owns the context and the session and frees both; the descriptor is only borrowed for polling and
// is not closed here.
class TlsChannel final : public ByteChannel {
  public:
    TlsChannel(int fd, SSL_CTX* context, SSL* tls) : fd_(fd), context_(context), tls_(tls) {}
    ~TlsChannel() override {
        SSL_free(tls_);
        SSL_CTX_free(context_);
    }
    ssize_t read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) override {
        // One deadline covers all retries, so a record that trickles in cannot stretch the
        // time-out.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            size_t n = 0;
            int result = SSL_read_ex(tls_, buffer, length, &n);
            if (result == 1) return static_cast<ssize_t>(n);
            int error = SSL_get_error(tls_, result);
            // The client's close_notify, an orderly end of the TLS session.
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // TCP end
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
            if (!waitFor(fd_, error, deadline)) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
    }
    // True only once all bytes are accepted. OpenSSL wants a write that had to wait repeated with
    // the same arguments, which holds here because data and length change only after a success.
    bool write(const uint8_t* data, size_t length) override {
        auto deadline = Clock::now() + kHandshakeTimeout;
        while (length > 0) {
            size_t n = 0;
            int result = SSL_write_ex(tls_, data, length, &n);
            if (result == 1) {
                data += n;
                length -= n;
                continue;
            }
            int error = SSL_get_error(tls_, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
            if (!waitFor(fd_, error, deadline)) return false;
        }
        return true;
    }

  private:
    int fd_;
    SSL_CTX* context_;
    SSL* tls_;
};

SSL_CTX* serverContext(TlsServerVariant variant, TlsServerReport* report) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) return nullptr;
    SSL_CTX_set_security_level(context, 0);
    // TLS 1.3 has no anonymous suites, so even the widest range stops at 1.2.
    int lowest = TLS1_VERSION, highest = TLS1_2_VERSION;
    const char* suites = kAllAnonymousSuites;
    if (variant == TlsServerVariant::Tls10Only) highest = TLS1_VERSION;
    if (variant == TlsServerVariant::NoSharedSuite) {
        lowest = TLS1_2_VERSION;
        suites = kUnsharedSuites;
    }
    if (!SSL_CTX_set_min_proto_version(context, lowest) ||
        !SSL_CTX_set_max_proto_version(context, highest) ||
        !SSL_CTX_set_ciphersuites(context, "") || !SSL_CTX_set_cipher_list(context, suites)) {
        SSL_CTX_free(context);
        return nullptr;
    }
    // Finite-field DH suites need parameters; this lets OpenSSL choose built-in ones.
    SSL_CTX_set_dh_auto(context, 1);
    SSL_CTX_set_client_hello_cb(context, onClientHello, report);
    return context;
}

// Runs the server's handshake; on success answers the channel, else null with `why`.
std::unique_ptr<TlsChannel> acceptTls(int fd, TlsServerVariant variant, TlsServerReport* report,
                                      std::string& why) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that has gone must not
    // kill the test with SIGPIPE.
    static const bool ignoringSigpipe = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoringSigpipe;
    SSL_CTX* context = serverContext(variant, report);
    SSL* tls = context ? SSL_new(context) : nullptr;
    if (!tls) {
        // Covers both failures, as SSL_CTX_free accepts null when the context itself could not be
        // made.
        SSL_CTX_free(context);
        why = "cannot set up the server's TLS";
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(tls, fd);
    auto deadline = Clock::now() + kHandshakeTimeout;
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an old entry would make a mere
        // wait look like a failure.
        ERR_clear_error();
        int result = SSL_accept(tls);
        if (result == 1) break;
        int error = SSL_get_error(tls, result);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
            waitFor(fd, error, deadline))
            continue;
        // Stays as it is when the queue is empty, for example after a time-out.
        char text[256] = "no detail";
        if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
        why = std::string("TLS handshake failed: ") + text;
        SSL_free(tls);
        SSL_CTX_free(context);
        return nullptr;
    }
    if (report) report->recordOutcome(SSL_get_version(tls), SSL_get_cipher_name(tls));
    return std::make_unique<TlsChannel>(fd, context, tls);
}

}  // namespace

std::vector<uint16_t> TlsServerReport::offeredSuites() const {
    std::lock_guard lock(mutex_);
    return offeredSuites_;
}

uint16_t TlsServerReport::helloVersion() const {
    std::lock_guard lock(mutex_);
    return helloVersion_;
}

std::string TlsServerReport::protocol() const {
    std::lock_guard lock(mutex_);
    return protocol_;
}

std::string TlsServerReport::cipher() const {
    std::lock_guard lock(mutex_);
    return cipher_;
}

// Suites and version change under one lock; a later hello replaces both.
void TlsServerReport::recordHello(std::vector<uint16_t> suites, uint16_t version) {
    std::lock_guard lock(mutex_);
    offeredSuites_ = std::move(suites);
    helloVersion_ = version;
}

void TlsServerReport::recordOutcome(std::string protocol, std::string cipher) {
    std::lock_guard lock(mutex_);
    protocol_ = std::move(protocol);
    cipher_ = std::move(cipher);
}

// The captured pointer keeps the report alive for the callback; a null report just records
// nothing.
ScriptedServer& startTls(ScriptedServer& server, TlsServerVariant variant,
                         std::shared_ptr<TlsServerReport> report) {
    return server.step("startTls", [variant, report](ScriptedConnection& c, std::string& f) {
        auto channel = acceptTls(c.fd(), variant, report.get(), f);
        if (!channel) return false;
        c.setChannel(std::move(channel));
        return true;
    });
}

ScriptedServer& refuseTls(ScriptedServer& server, TlsServerVariant variant,
                          std::shared_ptr<TlsServerReport> report) {
    // The result is turned round: a completed handshake fails the step, and its temporary channel
    // is destroyed at once. The reason for a failed one is dropped, and the connection keeps its
    // channel.
    return server.step("refuseTls", [variant, report](ScriptedConnection& c, std::string& f) {
        std::string why;
        if (!acceptTls(c.fd(), variant, report.get(), why)) return true;
        f = "the client completed a TLS handshake it should have refused";
        return false;
    });
}

}  // namespace testsupport
