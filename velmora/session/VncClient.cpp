// The session object: defaults, states and their reactions, asynchronous errors, delegate
// delivery, close and the plain properties.
#include "velmora/session/VncClient.h"

#include "platform/dispatch/MainDispatcher.h"
#include "velmora/input/VncKeyboardMapping.h"
#include "velmora/render/VncRenderingDelegate.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/wire/VncPacketLogger.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncTransport.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

namespace {

bool isOpen(uint64_t state) {
    return state <= kVncStateReserved;
}

// Failures that a session's end brings about by itself: reads and writes on a transport
// that is being shut.
bool isTransportFailure(int64_t code) {
    return code == kVncErrorCodeCouldNotReadFromSocket ||
           code == kVncErrorCodeCouldNotWriteToSocket || code == kVncErrorCodeStreamError;
}

}  // namespace

std::shared_ptr<VncClient> VncClient::create() {
    return std::shared_ptr<VncClient>(new VncClient());
}

std::shared_ptr<VncClient> VncClient::create(std::weak_ptr<VncClientDelegate> delegate) {
    auto client = create();
    client->setDelegate(std::move(delegate));
    return client;
}

VncClient::VncClient()
    : sessionQueue_(platform::DispatchQueue::serial(kSessionQueueLabel)),
      sendQueue_(platform::DispatchQueue::serial(kSendQueueLabel)),
      mouseQueue_(platform::DispatchQueue::serial(kMouseQueueLabel)),
      preferredCodecs_(supportedCodecs()),
      keyboardMapping_(VncKeyboardMapping::create(VncKeyboardMapping::shippedPlistPath())) {
    observeDisplayProperties();
}

VncClient::~VncClient() {
    closing_ = true;
    decodeCancellation_->cancel();
    // Nothing else holds the client: no task of the main queue can be using the timer.
    if (autoUpdateRefreshTimer_) autoUpdateRefreshTimer_->cancel();
    std::shared_ptr<VncTransport> transport;
    std::shared_ptr<VncReader> reader;
    std::shared_ptr<VncWriter> writer;
    {
        std::lock_guard lock(transportMutex_);
        transport = std::move(transport_);
        reader = std::move(reader_);
        writer = std::move(writer_);
    }
    if (reader) reader->closeStream();
    if (writer && !sendQueue_->isCurrent()) writer->closeStream();
    if (transport) transport->close();
    if (fileTransfers_)
        failActiveFileTransfers(*fileTransfers_,
                                VncErrorFromStatusCode(kVncErrorCodeAlreadyClosed));
    // Nothing reads or writes any more: let the capture file have every record.
    if (auto logger = reader ? reader->log() : nullptr) logger->flush();
}

// States -----------------------------------------------------------------------------------

bool VncClient::_changeState(uint64_t newState) {
    std::lock_guard lock(stateLock_);
    if (!isOpen(state_.load())) return false;
    changeStateLocked(newState);
    return true;
}

void VncClient::changeStateLocked(uint64_t newState) {
    uint64_t oldState = state_.exchange(newState);
    stateDidChange(oldState, newState);
}

// Runs under the state lock: shuts the transport and queues callbacks, nothing else.
void VncClient::stateDidChange(uint64_t oldState, uint64_t newState) {
    if (isOpen(oldState) && !isOpen(newState)) {
        shutdownTransport();
        _endFileTransfers();
    }
    if (oldState == newState) return;
    if (newState == kVncStateServerDisconnected) {
        callDelegate([](VncClientDelegate& delegate, VncClient& client) {
            auto renderer = client.renderingDelegate();
            delegate.vncClientServerDisconnected(client,
                                                 renderer ? renderer->screenImage() : nullptr);
        });
    }
    callDelegate([oldState, newState](VncClientDelegate& delegate, VncClient& client) {
        delegate.vncClientStateChangedFromState(client, oldState, newState);
    });
}

void VncClient::shutdownTransport() {
    closing_ = true;
    delayedCalls_.close();
    decodeCancellation_->cancel();
    std::shared_ptr<VncTransport> transport;
    std::shared_ptr<VncReader> reader;
    std::shared_ptr<VncWriter> writer;
    {
        std::lock_guard lock(transportMutex_);
        transport = transport_;
        reader = reader_;
        writer = writer_;
    }
    if (reader) reader->closeStream();
    if (writer) {
        // A write that failed on the send queue may end the session there; the writer must
        // not be closed from its own queue.
        if (sendQueue_->isCurrent())
            platform::DispatchQueue::global()->async([writer] { writer->closeStream(); });
        else
            writer->closeStream();
    }
    if (transport) transport->close();
}

// Errors -----------------------------------------------------------------------------------

void VncClient::_dispatchAsyncError(int64_t code) {
    _dispatchAsyncError(code, platform::Value());
}

void VncClient::_dispatchAsyncError(int64_t code, const platform::Value& reason,
                                    std::shared_ptr<const platform::Error> underlying) {
    if (code == kVncErrorCodeNoError) return;
    std::lock_guard lock(stateLock_);
    // Once the session has ended, its reads and writes fail because it ended: that is no
    // news for the host.
    if (!isOpen(state_.load()) && isTransportFailure(code)) return;
    platform::Value userInfo{platform::Dictionary{}};
    if (!reason.isNull() && !(reason.isString() && reason.asString().empty()))
        userInfo.set(kVncErrorReasonKey, reason);
    platform::Error error = VncErrorFromStatusCode(code, userInfo);
    if (underlying) error.setUnderlyingError(std::move(underlying));
    {
        std::lock_guard properties(propertiesMutex_);
        lastError_ = error;
    }
    callDelegate([](VncClientDelegate& delegate, VncClient& client) {
        if (auto last = client.lastError()) delegate.vncClientErrorOccured(client, *last);
    });
    changeStateLocked(kVncStateError);
}

// Delegates --------------------------------------------------------------------------------

void VncClient::callDelegate(std::function<void(VncClientDelegate&, VncClient&)> call) {
    platform::DispatchQueue::main()->async([self = shared_from_this(), call = std::move(call)] {
        if (auto delegate = self->delegate()) call(*delegate, *self);
    });
}

std::shared_ptr<VncClientDelegate> VncClient::delegate() const {
    std::lock_guard lock(propertiesMutex_);
    return delegate_.lock();
}

void VncClient::setDelegate(std::weak_ptr<VncClientDelegate> delegate) {
    std::lock_guard lock(propertiesMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<VncRenderingDelegate> VncClient::renderingDelegate() const {
    std::lock_guard lock(propertiesMutex_);
    return renderer_.lock();
}

void VncClient::setRenderingDelegate(std::weak_ptr<VncRenderingDelegate> renderer) {
    {
        std::lock_guard lock(propertiesMutex_);
        renderer_ = std::move(renderer);
    }
    if (state() >= kVncStateConnected) {
        setRendererScreenConfiguration();
        _updateCursorScaling();
    }
}

// Close ------------------------------------------------------------------------------------

int VncClient::close() {
    platform::DispatchQueue::main()->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->invalidateAutoUpdateRefreshTimer();
    });
    {
        std::lock_guard lock(stateLock_);
        if (isOpen(state_.load())) {
            // The state reaction shuts the transport.
            changeStateLocked(kVncStateClosed);
            return kVncErrorCodeNoError;
        }
    }
    shutdownTransport();
    return kVncErrorCodeAlreadyClosed;
}

// Transport access -------------------------------------------------------------------------

std::shared_ptr<VncReader> VncClient::reader() const {
    std::lock_guard lock(transportMutex_);
    return reader_;
}

std::shared_ptr<VncWriter> VncClient::writer() const {
    std::lock_guard lock(transportMutex_);
    return writer_;
}

bool VncClient::writeMessage(std::span<const uint8_t> message) {
    auto w = writer();
    return w && w->writeBlocking(message);
}

// Status -----------------------------------------------------------------------------------

int64_t VncClient::rfbMajorVersion() const {
    std::lock_guard lock(propertiesMutex_);
    return rfbMajorVersion_;
}

int64_t VncClient::rfbMinorVersion() const {
    std::lock_guard lock(propertiesMutex_);
    return rfbMinorVersion_;
}

std::vector<uint64_t> VncClient::supportedAuthentications() const {
    std::lock_guard lock(propertiesMutex_);
    return supportedAuthentications_;
}

uint64_t VncClient::selectedAuthenticationType() const {
    return selectedAuthenticationType_.load();
}

std::string VncClient::serverAuthenticationErrorMessage() const {
    std::lock_guard lock(propertiesMutex_);
    return serverAuthenticationErrorMessage_;
}

std::optional<platform::Error> VncClient::lastError() const {
    std::lock_guard lock(propertiesMutex_);
    return lastError_;
}

std::string VncClient::screenName() const {
    std::lock_guard lock(propertiesMutex_);
    return screenName_;
}

VncSize VncClient::screenSize() const {
    std::lock_guard lock(propertiesMutex_);
    return screenSize_;
}

VncSize VncClient::decodingScreenSize() const {
    std::lock_guard lock(propertiesMutex_);
    return screenRefused_ ? VncSize{} : screenSize_;
}

VncSize VncClient::clientScreenSizeInPoints() const {
    std::lock_guard lock(propertiesMutex_);
    return clientScreenSizeInPoints_;
}

bool VncClient::serverIsMacintosh() const {
    int32_t p = protocol();
    return p == kVncProtocolAppleExtras || p == kVncProtocolAppleSessionSelection;
}

bool VncClient::serverCanReceivePasteboard() const {
    return appleServerFeatureBits() >> kVncAppleServerFeaturePasteboard & 1;
}

bool VncClient::serverSupportsScrollGestures() const {
    return appleServerFeatureBits() >> kVncAppleServerFeatureScrollGestures & 1;
}

bool VncClient::serverSupportsAppleInputEvents() const {
    return appleServerFeatureBits() >> kVncAppleServerFeatureInputEvents & 1;
}

bool VncClient::serverSupportsCurtainMode() const {
    return appleServerFeatureBits() >> kVncAppleServerFeatureCurtainMode & 1;
}

// Configuration ----------------------------------------------------------------------------

bool VncClient::useAppleSessionSelection() const {
    std::lock_guard lock(propertiesMutex_);
    return useAppleSessionSelection_;
}

void VncClient::setUseAppleSessionSelection(bool use) {
    PLATFORM_ASSERT(state() < kVncStateConnecting, "VncClient: state < kVncStateConnecting");
    std::lock_guard lock(propertiesMutex_);
    useAppleSessionSelection_ = use;
}

std::string VncClient::sharedSessionUsername() const {
    std::lock_guard lock(propertiesMutex_);
    return sharedSessionUsername_;
}

std::string VncClient::sessionDeniedUsername() const {
    std::lock_guard lock(propertiesMutex_);
    return sessionDeniedUsername_;
}

bool VncClient::useScreenSharingExtra() const {
    std::lock_guard lock(propertiesMutex_);
    return useScreenSharingExtra_;
}

void VncClient::setUseScreenSharingExtra(bool use) {
    std::lock_guard lock(propertiesMutex_);
    useScreenSharingExtra_ = use;
}

bool VncClient::useAppleAdaptiveEncoding() const {
    std::lock_guard lock(propertiesMutex_);
    return useAppleAdaptiveEncoding_;
}

void VncClient::setUseAppleAdaptiveEncoding(bool use) {
    std::lock_guard lock(propertiesMutex_);
    useAppleAdaptiveEncoding_ = use;
}

bool VncClient::automaticPasteboardEnabled() const {
    std::lock_guard lock(propertiesMutex_);
    return automaticPasteboardEnabled_;
}

void VncClient::setAutomaticPasteboardEnabled(bool enabled) {
    std::lock_guard lock(propertiesMutex_);
    automaticPasteboardEnabled_ = enabled;
}

bool VncClient::logRectInDebug() const {
    std::lock_guard lock(propertiesMutex_);
    return logRectInDebug_;
}

void VncClient::setLogRectInDebug(bool log) {
    std::lock_guard lock(propertiesMutex_);
    logRectInDebug_ = log;
}

int VncClient::networkTrafficLogFile() const {
    std::lock_guard lock(propertiesMutex_);
    return networkTrafficLogFile_;
}

void VncClient::setNetworkTrafficLogFile(int fd) {
    std::lock_guard lock(propertiesMutex_);
    networkTrafficLogFile_ = fd;
}

VncPoint VncClient::pixelPositionForClientPoint(VncPoint point) const {
    const double perPoint = pixelsPerPt();
    return {point.x * perPoint, point.y * perPoint};
}

VncPoint VncClient::clientPointPositionForPixel(VncPoint pixel) const {
    const double perPoint = pixelsPerPt();
    return {pixel.x / perPoint, pixel.y / perPoint};
}

VncPoint VncClient::serverPixelPositionForClientPoint(VncPoint point) const {
    const VncPoint pixel = pixelPositionForClientPoint(point);
    const double scaling = desktopScaling();
    return {pixel.x / scaling, pixel.y / scaling};
}

double VncClient::pixelsPerPt() const {
    std::lock_guard lock(propertiesMutex_);
    return pixelsPerPt_;
}

}  // namespace velmora
