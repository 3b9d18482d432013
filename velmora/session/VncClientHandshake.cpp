// Connection and handshake: the transport's events, the version exchange with the choice of
// protocol variant, the security-type list, ClientInit and ServerInit with Apple's block,
// Apple session selection and the set-up messages that follow.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>

#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/wire/VncLog.h"
#include "velmora/wire/VncPacketLogger.h"
#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncText.h"
#include "velmora/wire/VncTransport.h"
#include "velmora/wire/VncWriter.h"
#include "velmora/wol/Wol.h"

namespace velmora {

namespace {

// Carries a client from idle to a running session. A connect call claims the idle state under
// stateLock_, builds a transport with its reader and writer, and from then on the transport's
// events drive progress. The version step stores a protocol variant that later steps read to
// choose the ClientInit byte and the way ServerInit is parsed. Blocking reads take the stream in
// wire order, so each step must consume exactly its own bytes. If an Apple server offers a choice
// of session, the flow stops in kVncStateSelectingSession until the host answers. The successful
// paths all finish through _completeInitialisation.
constexpr double kServerInitTimeout = 60.0;
constexpr double kSessionSelectionReplyTimeout = 1000.0;
// 5 zero bytes + 1 flag byte + two 8-byte words = 22; the screen name starts right after them.
constexpr size_t kAppleBlockLength = 22;
// 12 leading bytes + a 64-byte user name field = 76.
constexpr size_t kSessionSelectionInfoLength = 76;
// 4 header bytes + a 14-byte verdict + a 64-byte user name field = 82.
constexpr size_t kSessionSelectionReplyLength = 82;
constexpr uint8_t kClientInitShared = 1;
constexpr uint8_t kClientInitAppleSessionSelection = 0xC1;
// A bit mask, not a value to compare with: flags 6 (binary 110) contain it, flags 2 (binary 010)
// do not.
constexpr uint8_t kAppleLoginFlagSelectSession = 4;

constexpr uint8_t kSelectionReplyHeader[4] = {0x00, 0x50, 0x00, 0x01};
// The empty braces zero-fill the array, so an acceptance is fourteen zero bytes.
constexpr uint8_t kSelectionAllowed[14] = {};
constexpr uint8_t kSelectionDenied[14] = {0x01, 0x00, 0x00, 0x4a, 0x00, 0x01, 0x00,
                                          0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00};

// The server message types the client handles, for Apple's client-version message.
constexpr uint8_t kHandledServerMessages[] = {0, 2, 3, 20, 30, 31, 32, 34};

// "RFB xxx.yyy\n" with three digits each.
bool parseVersion(const uint8_t* v, int64_t& major, int64_t& minor) {
    // Takes exactly three decimal digits, so signs and spaces fail and the result stays within 0
    // to 999: "003" gives 3, "889" gives 889.
    auto digits = [&](int at, int64_t& out) {
        out = 0;
        for (int i = at; i < at + 3; ++i) {
            if (v[i] < '0' || v[i] > '9') return false;
            out = out * 10 + (v[i] - '0');
        }
        return true;
    };
    // The tests run left to right and stop at the first mismatch, so major and minor may already
    // be changed when the result is false; use them only after true.
    return std::memcmp(v, "RFB ", 4) == 0 && digits(4, major) && v[7] == '.' && digits(8, minor) &&
           v[11] == '\n';
}

// A length of zero counts as all zero.
bool allZero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (bytes[i]) return false;
    return true;
}

bool isAscii(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
        if (b >= 0x80) return false;
    return true;
}

// The attribute lets the compiler check the arguments against the format; it sits on a separate
// declaration because GCC does not accept it there on a definition.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    // Text longer than 511 characters is cut, and the buffer still ends in a NUL.
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// This computer's name as people know it, for the session-selection request.
std::string localComputerName() {
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        // Searching backwards from position 0 can only match at the start of the line, which makes
        // this a prefix test.
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        // 16 is the length of "PRETTY_HOSTNAME=".
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        // An empty value does not end the search; if no later line has one either, the host name
        // below is used.
        if (!value.empty()) return value;
    }
    // The zero fill and the size less one keep the last byte NUL even when the system cuts a long
    // name without terminating it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) return host;
    return {};
}

}  // namespace

// Transport events, on the transport's I/O thread --------------------------------------------

class VncClient::TransportEvents : public VncTransportListener {
  public:
    explicit TransportEvents(std::weak_ptr<VncClient> client) : client_(std::move(client)) {}
    void transportOpened(int socketFd) override {
        if (auto client = client_.lock()) client->transportOpened(socketFd);
    }
    void transportHasBytes() override {
        if (auto client = client_.lock()) client->_startHandlingCommands();
    }
    void transportEnded() override {
        if (auto client = client_.lock()) client->transportEnded();
    }
    void transportFailed(int error, const std::string& reason) override {
        if (auto client = client_.lock()) client->transportFailed(error, reason);
    }

  private:
    // Weak, so that the listener does not keep the client alive. Each callback takes a strong
    // pointer for its own duration and does nothing once the client is gone.
    std::weak_ptr<VncClient> client_;
};

void VncClient::transportOpened(int socketFd) {
    {
        std::lock_guard lock(stateLock_);
        // The test and the change share one lock, so a client that has already left the connecting
        // state, for instance through a close, is not pulled back into the handshake.
        if (state_.load() == kVncStateConnecting) changeStateLocked(kVncStateHandshaking);
    }
    // A negative descriptor means there is no socket from which to look up the peer's MAC address.
    if (socketFd < 0) return;
    if (auto address = WolGetMacFromExistingSocket(socketFd)) {
        callDelegate([address = *address](VncClientDelegate& delegate, VncClient& client) {
            delegate.vncClientReceivedMacAddress(client, address);
        });
    }
}

// The end and the failures of the stream queue behind the message-loop passes already
// queued, so a server's last words (a failure reason, a bell) are read before the end.
void VncClient::transportEnded() {
    // The closure holds a strong pointer, so the client lives until this state change has run.
    sessionQueue_->async(
        [self = shared_from_this()] { self->_changeState(kVncStateServerDisconnected); });
}

void VncClient::transportFailed(int error, const std::string& reason) {
    // The error number and text are packed up before queueing, so the later block does not depend
    // on the caller's reason string.
    auto underlying = std::make_shared<const platform::Error>(
        platform::NSPOSIXErrorDomain, error,
        platform::Value(platform::Dictionary{{platform::NSLocalizedDescriptionKey, reason}}));
    sessionQueue_->async([self = shared_from_this(), underlying] {
        self->_dispatchAsyncError(kVncErrorCodeStreamError, platform::Value(), underlying);
    });
}

// Connecting ---------------------------------------------------------------------------------

int VncClient::connectToHost(const std::string& host) {
    return connectToHost(host, kVncDefaultTcpPort);
}

int VncClient::connectToHost(const std::string& host, uint16_t port) {
    {
        std::lock_guard lock(stateLock_);
        // Checking and claiming the idle state under one lock means that of two simultaneous
        // connect calls only one goes on; the other gets this error and creates no transport.
        if (state_.load() != kVncStateIdle) return kVncErrorCodeInvalidProtocolHandshake;
        changeStateLocked(kVncStateConnecting);
    }
    return _connectWithTransport(VncTransport::forHost(host, port));
}

int VncClient::connectToHost(const std::string& host, uint16_t port,
                             std::span<const uint8_t> macAddress) {
    // The wake-up call comes before the idle check in connectToHost, so it is made even when the
    // connection is then refused. An empty address skips it.
    if (!macAddress.empty()) WolSendWakeOnLan(macAddress);
    return connectToHost(host, port);
}

int VncClient::connectWithInputStream(int inputFd, int outputFd) {
    {
        std::lock_guard lock(stateLock_);
        if (state_.load() != kVncStateIdle) return kVncErrorCodeInvalidProtocolHandshake;
        changeStateLocked(kVncStateConnecting);
    }
    return _connectWithTransport(VncTransport::forDescriptors(inputFd, outputFd));
}

// Needs the state to be claimed as connecting by the caller. The success code says only that the
// transport was started; stream failures are reported later through transportFailed.
int VncClient::_connectWithTransport(std::shared_ptr<VncTransport> transport) {
    auto reader = std::make_shared<VncReader>(transport->inputStream());
    auto writer = std::make_shared<VncWriter>(transport->outputStream(), sendQueue_);
    auto logger = std::make_shared<VncPacketLogger>(networkTrafficLogFile());
    reader->setLog(logger);
    writer->setLog(logger);
    auto events = std::make_shared<TransportEvents>(weak_from_this());
    {
        // The members are set before start(), because events may arrive on the I/O thread at once
        // and their handlers fetch the reader and writer from here.
        std::lock_guard lock(transportMutex_);
        transport_ = transport;
        reader_ = reader;
        writer_ = writer;
        transportEvents_ = events;
    }
    transport->start(reader, writer, events);
    // A close while the transport was being made found nothing to shut.
    if (state() > kVncStateReserved) shutdownTransport();
    return kVncErrorCodeNoError;
}

// Version and security types -----------------------------------------------------------------

int VncClient::_doHandshake(platform::Value& reason) {
    // Runs on blocking reads and returns an error code. The reason argument is filled only by
    // _readSecurityTypes, when the server refuses and explains why.
    auto r = reader();
    if (!r) return kVncErrorCodeCouldNotReadFromSocket;
    uint8_t version[12];
    if (!r->readBlocking(sizeof version, version)) return kVncErrorCodeCouldNotReadFromSocket;
    int64_t major = 0, minor = 0;
    if (!parseVersion(version, major, minor)) return kVncErrorCodeInvalidProtocolHandshake;
    bool extras, selection;
    {
        // The server's own numbers are kept even if the version is rejected below; the settings
        // are copied under the same lock so that the choice uses one consistent pair.
        std::lock_guard lock(propertiesMutex_);
        rfbMajorVersion_ = major;
        rfbMinorVersion_ = minor;
        extras = useScreenSharingExtra_;
        selection = useAppleSessionSelection_;
    }

    int32_t variant;
    // Only listed versions pass: 3.5 is handled as 3.3, 4.1 as 3.8, while 3.9 or 4.0 ends with an
    // invalid-version error.
    if (major == 3 && minor >= 3 && minor <= 6) {
        variant = kVncProtocolVersion33;
    } else if (major == 3 && minor == 7) {
        variant = kVncProtocolVersion37;
    } else if ((major == 3 && minor == 8) || (major == 4 && minor == 1)) {
        variant = kVncProtocolVersion38;
    } else if (major == 3 && (minor == 888 || minor == 889)) {
        // 3.888 and 3.889 fall back to plain 3.8 when the extras are off; session selection counts
        // only when the extras are on.
        variant = !extras     ? kVncProtocolVersion38
                  : selection ? kVncProtocolAppleSessionSelection
                              : kVncProtocolAppleExtras;
    } else {
        return kVncErrorCodeInvalidProtocolVersion;
    }
    protocol_ = variant;

    // Indexed by the variant, so the variant constants must run from 0 to 4 in this order, and a
    // new variant needs its own entry. The major number sent is 3 even to a 4.1 server.
    static constexpr int kReplyMinor[] = {3, 7, 8, 8, 889};
    // Twelve characters and the terminating NUL from snprintf; only the twelve are sent.
    char reply[13];
    snprintf(reply, sizeof reply, "RFB %03d.%03d\n", 3, kReplyMinor[variant]);
    if (!writeMessage({reinterpret_cast<const uint8_t*>(reply), 12}))
        return kVncErrorCodeCouldNotWriteToSocket;

    if (variant != kVncProtocolVersion33) return _readSecurityTypes(reason);
    // In protocol 3.3 the server picks the type itself and sends it as one 32-bit number instead
    // of a list. Zero is a refusal; any other value becomes a list of one.
    uint8_t type[4];
    if (!r->readBlocking(sizeof type, type)) return kVncErrorCodeCouldNotReadFromSocket;
    uint32_t chosen = vncReadU32(type);
    if (chosen == 0) return kVncErrorCodeCannotAcceptConnection;
    std::lock_guard lock(propertiesMutex_);
    supportedAuthentications_ = {chosen};
    return kVncErrorCodeNoError;
}

// Reads a count byte and then that many one-byte types, replacing any earlier list. A count of
// zero is a refusal, followed by a 32-bit length and a reason text.
int VncClient::_readSecurityTypes(platform::Value& reason) {
    auto r = reader();
    if (!r) return kVncErrorCodeCouldNotReadFromSocket;
    uint8_t count = 0;
    if (!r->readBlocking(1, &count)) return kVncErrorCodeCouldNotReadFromSocket;
    if (count > 0) {
        auto types = r->readBlocking(count);
        if (!types) return kVncErrorCodeCouldNotReadFromSocket;
        std::lock_guard lock(propertiesMutex_);
        supportedAuthentications_.assign(types->begin(), types->end());
        return kVncErrorCodeNoError;
    }
    // A refusal; its reason is worth having but the refusal stands without it.
    uint8_t length[4];
    if (!r->readBlocking(sizeof length, length)) return kVncErrorCodeCannotAcceptConnection;
    uint32_t reasonLength = vncReadU32(length);
    if (reasonLength == 0) return kVncErrorCodeCannotAcceptConnection;
    // The length is whatever 32-bit number the server sent, so a limit on the text to keep goes
    // with it.
    auto text = r->readKeepingHead(reasonLength, kMaxServerTextLength);
    if (!text) return kVncErrorCodeCannotAcceptConnection;
    // The wire does not name the text's encoding, so only pure ASCII is passed on as a string;
    // other bytes go up unchanged as data.
    if (isAscii(*text))
        reason = platform::Value(std::string(text->begin(), text->end()));
    else
        reason = platform::Value(platform::Data(std::move(*text)));
    return kVncErrorCodeCannotAcceptConnection;
}

// Initialisation -----------------------------------------------------------------------------

platform::Value VncClient::authenticationReason() const {
    std::string message = serverAuthenticationErrorMessage();
    return message.empty() ? platform::Value() : platform::Value(message);
}

void VncClient::_performPostAuthHandshake() {
    _initMessages();
}

// ClientInit, queued on the send queue before the host hears of state 7, so that nothing
// the host sends on hearing of it can reach the server first.
struct VncPendingClientInit {
    // Set on the send queue with the result of the write. It stays without a shared state, and so
    // invalid, if there was no writer.
    std::future<bool> written;
};

void VncClient::_enterConnectedState() {
    auto pending = std::make_shared<VncPendingClientInit>();
    auto w = writer();
    if (w) {
        const uint8_t clientInit = protocol() == kVncProtocolAppleSessionSelection
                                       ? kClientInitAppleSessionSelection
                                       : kClientInitShared;
        // A promise cannot be copied, so it is shared to let the queued closure hold it whether or
        // not the queue copies closures.
        auto written = std::make_shared<std::promise<bool>>();
        pending->written = written->get_future();
        w->queue()->async([w, clientInit, written] {
            const bool ok = w->writeBlockingOnCurrentThread({&clientInit, 1});
            if (auto logger = w->log()) logger->logSentBytes({&clientInit, 1});
            written->set_value(ok);
        });
    }
    // If the state change is refused, the handshake stops here, although the queued byte may still
    // be written.
    if (!_changeState(kVncStateConnected)) return;
    // Must be stored before the next call, which leads straight to _initMessages, where it is
    // taken out again.
    pendingClientInit_ = std::move(pending);
    _performPostAuthHandshake();
}

// Waits for ClientInit to be written, reads ServerInit and either finishes the set-up or stops for
// a session choice. Failures are reported through _dispatchAsyncError, since nothing is returned.
void VncClient::_initMessages() {
    auto r = reader();
    // Moving the pointer out makes this a one-time step: a second call finds it null and returns
    // without touching the stream.
    auto pending = std::move(pendingClientInit_);
    if (!r || !pending || !pending->written.valid()) return;
    const int32_t variant = protocol();
    // Blocks until the send queue has run the write, so this method must never run on that queue:
    // it would wait for a block that cannot start.
    if (!pending->written.get()) {
        _dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket, authenticationReason());
        return;
    }
    // Width (2 bytes), height (2), pixel format (16) and name length (4) make 24.
    uint8_t header[24];
    if (!r->readBlocking(sizeof header, header, kServerInitTimeout)) {
        _dispatchAsyncError(kVncErrorCodeCouldNotReadFromSocket, authenticationReason());
        return;
    }
    const uint32_t nameLength = vncReadU32(header + 20);
    auto name = r->readKeepingHead(nameLength, kMaxServerTextLength, kServerInitTimeout);
    if (!name) {
        _dispatchAsyncError(kVncErrorCodeCouldNotReadFromSocket, authenticationReason());
        return;
    }

    // The 16-byte format starts at offset 4; its last three bytes are padding and are not read.
    const uint8_t* pf = header + 4;
    currentPixelFormat_.bits_per_pixel = pf[0];
    currentPixelFormat_.depth = pf[1];
    currentPixelFormat_.big_endian = pf[2];
    currentPixelFormat_.true_color = pf[3];
    currentPixelFormat_.red_max = vncReadU16(pf + 4);
    currentPixelFormat_.green_max = vncReadU16(pf + 6);
    currentPixelFormat_.blue_max = vncReadU16(pf + 8);
    currentPixelFormat_.red_shift = pf[10];
    currentPixelFormat_.green_shift = pf[11];
    currentPixelFormat_.blue_shift = pf[12];

    // The length test also protects the fixed offsets read from the block below. With session
    // selection, a name of 10 bytes is treated as a plain name, while one of 30 is a 22-byte block
    // and 8 bytes of name.
    if (variant != kVncProtocolAppleSessionSelection || nameLength < kAppleBlockLength) {
        {
            std::lock_guard lock(propertiesMutex_);
            screenName_ = VncStringFromLatin1(*name);
        }
        setScreenSize(
            {static_cast<double>(vncReadU16(header)), static_cast<double>(vncReadU16(header + 2))});
        _completeInitialisation();
        return;
    }

    // Apple's block: five zero bytes, the login-session flags, two words of feature bits.
    const uint8_t* block = name->data();
    const uint8_t flags = block[5];
    // The feature bits must be stored before sendAppleExtendedHandshake and
    // _completeInitialisation run, as both test them to decide what to send.
    appleServerFeatureBits_ = vncReadU64(block + 6);
    appleServerFeatureBitsExt_ = vncReadU64(block + 14);
    if (!allZero(block, 5)) {
        std::string text = formatted(
            "%s:%u Apple ServerInit handshake 1: unexpected byte sequence %02x %02x %02x %02x %02x",
            __FILE__, __LINE__, block[0], block[1], block[2], block[3], block[4]);
        VncLog(4, "%s", text.c_str());
        _dispatchAsyncError(kVncErrorCodeInvalidProtocolHandshake, platform::Value(text));
        return;
    }
    // Flags other than 2 and 6 are an error only when the selected authentication type is below
    // 31: flags 0 fail with type 30 but pass with type 33, and then the mask below decides.
    if (flags != 2 && flags != 6 && selectedAuthenticationType() < 31) {
        std::string text =
            formatted("%s:%u Apple ServerInit handshake: unexpected login session flags: %02x",
                      __FILE__, __LINE__, flags);
        VncLog(4, "%s", text.c_str());
        _dispatchAsyncError(kVncErrorCodeInvalidProtocolHandshake, platform::Value(text));
        return;
    }
    {
        std::lock_guard lock(propertiesMutex_);
        screenName_ = VncStringFromLatin1(std::span(*name).subspan(kAppleBlockLength));
    }
    // Without the bit (flags 2) there is nothing to choose and set-up goes on at once; with it
    // (flags 6) the server sends its session information next.
    if (!(flags & kAppleLoginFlagSelectSession)) {
        sendAppleExtendedHandshake();
        _completeInitialisation();
        awaitAppleDisplayInformation();
        return;
    }
    uint8_t info[kSessionSelectionInfoLength];
    if (!r->readBlocking(sizeof info, info)) {
        _dispatchAsyncError(kVncErrorCodeCouldNotReadFromSocket);
        return;
    }
    {
        // The pending mark is set before the state change, so a host that answers as soon as it
        // hears of the new state passes the check in requestToShareExistingUserSession.
        std::lock_guard lock(propertiesMutex_);
        sharedSessionUsername_ = VncStringFromUtf8UpToNul(std::span(info + 12, 64));
        sessionSelectionPending_ = true;
    }
    _changeState(kVncStateSelectingSession);
}

// Expects the server's pixel format and feature bits to be in place. The format has to be chosen
// before it is sent.
void VncClient::_completeInitialisation() {
    _sendSupportedCodecs();
    _choosePixelFormat();
    _sendPixelFormat();
    const int32_t variant = protocol();
    const double scaling = desktopScaling();
    // The scaling message goes only to the two Apple variants, and only when the factor differs
    // from 1.0.
    if ((variant == kVncProtocolAppleExtras || variant == kVncProtocolAppleSessionSelection) &&
        scaling != 1.0)
        _sendServerScalingMessage(scaling);
    _updateCursorScaling();
    // The shift binds tighter than the &, so this tests the single bit at that position. The
    // current setting is then applied again, now that the server's support is known.
    if (appleServerFeatureBits() >> kVncAppleServerFeatureClipboardIntegration & 1)
        configureAutomaticPasteboardEnabled(automaticPasteboardEnabled());
}

// Apple session selection ---------------------------------------------------------------------

void VncClient::requestToShareExistingUserSession(bool share,
                                                  std::optional<std::string> clientName) {
    // The server may have ended the session while the host asked its user.
    if (state() > kVncStateReserved) return;
    PLATFORM_ASSERT(state() == kVncStateSelectingSession,
                    "VncClient: self.state == kVncStateSelectingSession");
    {
        // Checking and clearing the mark under one lock allows one answer for each offer, so two
        // callers cannot both queue a request.
        std::lock_guard lock(propertiesMutex_);
        PLATFORM_ASSERT(sessionSelectionPending_,
                        "VncClient: self->session_selection_completion != nil");
        sessionSelectionPending_ = false;
    }
    // Only an absent name falls back to the computer's own; an empty string from the host is used
    // as it is.
    std::string name = clientName ? *clientName : localComputerName();
    // The exchange blocks while it waits for the reply, so it runs on the session queue and not on
    // the caller's thread.
    sessionQueue_->async([self = shared_from_this(), share, name = std::move(name)] {
        self->_runSessionSelection(share, name);
    });
}

void VncClient::_runSessionSelection(bool share, std::string clientName) {
    auto r = reader();
    if (!r) return;
    // At most 63 bytes, so the 64-byte field always ends in at least one zero; a name of 10 bytes
    // is followed by 54 zeros.
    std::string cut = VncUtf8Prefix(clientName, 63);
    VncMessageBuilder request;
    // The leading 72 equals the number of bytes after it: 2 + 4 + 1 + 1 + 64. Changing a field's
    // size means changing it too.
    request.u16(72).u16(1).u32(0).u8(share ? 0 : 2).u8(0).text(cut).zeros(64 - cut.size());
    if (!writeMessage(request.data())) {
        _dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
        return;
    }
    uint8_t reply[kSessionSelectionReplyLength];
    // The reply has one fixed size for every verdict, so all 82 bytes are taken before any are
    // judged and the stream stays aligned for the next message.
    if (!r->readBlocking(sizeof reply, reply, kSessionSelectionReplyTimeout)) {
        _dispatchAsyncError(kVncErrorCodeCouldNotReadFromSocket);
        return;
    }
    if (std::memcmp(reply, kSelectionReplyHeader, 4) != 0) {
        VncLog(4, "Unrecognised session sharing response header: %02x %02x %02x %02x", reply[0],
               reply[1], reply[2], reply[3]);
        _dispatchAsyncError(kVncErrorCodeInvalidProtocolHandshake);
        return;
    }
    const uint8_t* body = reply + 4;
    if (std::memcmp(body, kSelectionAllowed, 14) == 0) {
        // The session may have been closed during the wait; a refused change then keeps the set-up
        // messages from being sent.
        if (!_changeState(kVncStateConnected)) return;
        sendAppleExtendedHandshake();
        _completeInitialisation();
        awaitAppleDisplayInformation();
        return;
    }
    if (std::memcmp(body, kSelectionDenied, 14) == 0) {
        // The name field follows the 4-byte header and the 14-byte verdict, hence offset 18. It is
        // stored before the error is dispatched, so a host reacting to the error can already read
        // it.
        std::string deniedBy = VncStringFromUtf8UpToNul(std::span(reply + 18, 64));
        {
            std::lock_guard lock(propertiesMutex_);
            sessionDeniedUsername_ = deniedBy;
        }
        _dispatchAsyncError(kVncErrorCodeAuthFailure, platform::Value(deniedBy));
        return;
    }
    std::string text = formatted(
        "%s:%u Unexpected session selection response message: %02x %02x %02x %02x  %02x %02x "
        "%02x %02x %02x %02x %02x %02x  %02x %02x",
        __FILE__, __LINE__, body[0], body[1], body[2], body[3], body[4], body[5], body[6], body[7],
        body[8], body[9], body[10], body[11], body[12], body[13]);
    VncLog(4, "%s", text.c_str());
    _dispatchAsyncError(kVncErrorCodeInvalidProtocolHandshake, platform::Value(text));
}

void VncClient::sendAppleExtendedHandshake() {
    if (appleServerFeatureBits() >> kVncAppleServerFeatureClientVersion & 1)
        _sendAppleClientVersion();
}

double VncClient::appleDisplayInformationTimeout() const {
    return appleDisplayInformationTimeout_.load();
}

void VncClient::setAppleDisplayInformationTimeout(double seconds) {
    // Rejects NaN, infinities, zero and negative values, which would make no usable delay. A check
    // already scheduled keeps its old limit.
    PLATFORM_ASSERT(std::isfinite(seconds) && seconds > 0,
                    "VncClient: appleDisplayInformationTimeout > 0");
    appleDisplayInformationTimeout_ = seconds;
}

// Such a server leaves the size of ServerInit out and gives it with its display information;
// the first update request waits for that size. A server that never sends it would leave
// the session connected without a picture and without a word, so it ends with a reason.
void VncClient::awaitAppleDisplayInformation() {
    const double limit = appleDisplayInformationTimeout();
    const auto delay =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(limit));
    const auto due = std::chrono::steady_clock::now() + delay;
    // The weak pointer lets the client go away while a check is pending; the check then does
    // nothing.
    delayedCalls_.schedule(sessionQueue_, delay, [weak = weak_from_this(), limit, due] {
        auto self = weak.lock();
        if (!self || self->state() != kVncStateConnected) return;
        const VncSize size = self->screenSize();
        if (size.width > 0 && size.height > 0) return;
        // A check that comes late found the session busy with what the server sent (a large
        // pasteboard, say): that was no silence, so the server gets a fresh period.
        if (std::chrono::steady_clock::now() - due > std::chrono::seconds(1)) {
            // With a limit of 10 s, a check that runs after 10.4 s goes on to report the error,
            // while one that runs after 14 s starts another 10 s wait.
            self->awaitAppleDisplayInformation();
            return;
        }
        std::string text =
            formatted("No display information from the Apple server within %g s", limit);
        VncLog(4, "%s", text.c_str());
        self->_dispatchAsyncError(kVncErrorCodeCouldNotReadFromSocket, platform::Value(text));
    });
}

bool VncClient::_sendAppleClientVersion() {
    uint8_t handled[32] = {};
    // One bit for each of 256 message types, highest bit first: type 20 sets 0x08 in byte 2, and
    // types 0, 2 and 3 together make byte 0 equal to 0xB0.
    for (uint8_t type : kHandledServerMessages) handled[type / 8] |= 0x80 >> (type % 8);
    VncMessageBuilder message;
    // The 62 equals the number of bytes after it: 2 for the next field, 7 × 4 for the words and 32
    // for the bitmap.
    message.u8(kVncClientMessageAppleClientVersion).u8(0).u16(62).u16(1);
    message.u32(0).u32(1).u32(0).u32(0).u32(10).u32(8).u32(0).bytes(handled);
    return writeMessage(message.data());
}

}  // namespace velmora
