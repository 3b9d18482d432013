// One RFB session: connects to a VNC server (over TCP or given descriptors), runs the
// handshake and the security exchange, then the server-message loop, and reports every
// state change and error to its delegate on the main queue.
//
// The implementation is split by concern: VncClient.cpp (object, states, errors, close),
// VncClientHandshake.cpp (connection, version, ServerInit, session selection),
// VncClientAuthentication.cpp (security types), VncClientTls.cpp (the TLS route),
// VncClientAppleAuthentication.cpp (Apple Diffie-Hellman), VncClientAppleInput.cpp (Apple
// input extensions and curtain mode), VncClientMessages.cpp (the message loop),
// VncClientUpdates.cpp (encodings, pixel format, frame-buffer updates), VncClientCodecs.cpp
// (the codec table), VncClientUpdateRequests.cpp (update requests, pause and resume),
// VncClientDisplays.cpp (Apple displays and scaling), VncClientInput.cpp (pointer and
// keys), VncClientClipboard.cpp and VncClientFileTransfer.cpp.
//
// Threads: the public operations may be called from any thread (the host calls them from
// the main thread). The handshake, the security exchange and the message loop run on the
// session queue "com.brevant.vnc"; every message goes out through the send queue
// "com.brevant.vncSendStreamQueue"; pointer events use "com.brevant.vncMouseEventQueue".
// Create with VncClient::create(); queued work keeps the client alive while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/DelayedCalls.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/notifications/Observable.h"
#include "platform/values/Error.h"
#include "platform/values/Value.h"
#include "velmora/auth/VncAES.h"
#include "velmora/clipboard/VncPasteboardDictionary.h"
#include "velmora/codecs/VncCodecRecords.h"
#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/filetransfer/VncFileURL.h"
#include "velmora/render/VncCancellationToken.h"
#include "velmora/render/VncGeometry.h"
#include "velmora/session/VncAppleCursorCache.h"
#include "velmora/session/VncDisplay.h"
#include "velmora/session/VncError.h"
#include "velmora/session/VncTypes.h"

namespace velmora {

class VncClientDelegate;
class VncCodec;
class VncRenderingDelegate;
class VncRenderingDirectPathProvider;
class VncReader;
class VncWriter;
class VncTransport;
struct VncAppleScrollGestureInfo;
struct VncScrollEvent;
class VncFileDownload;
class VncFileDownloadDelegate;
class VncFileUpload;
class VncClientUploadMessenger;
class VncKeyboardMapping;
class VncLocalPasteboard;

// As a position of the pointer operations: wherever the pointer is now.
inline constexpr VncPoint kVncMousePointerCurrentPosition{-1, -1};

class VncClient : public std::enable_shared_from_this<VncClient> {
  public:
    static constexpr char kSessionQueueLabel[] = "com.brevant.vnc";
    static constexpr char kSendQueueLabel[] = "com.brevant.vncSendStreamQueue";
    static constexpr char kMouseQueueLabel[] = "com.brevant.vncMouseEventQueue";

    // An idle session with the defaults (thousands of colours, every supported encoding,
    // the screen-sharing extras on).
    static std::shared_ptr<VncClient> create();
    static std::shared_ptr<VncClient> create(std::weak_ptr<VncClientDelegate> delegate);
    ~VncClient();
    VncClient(const VncClient&) = delete;
    VncClient& operator=(const VncClient&) = delete;

    // Connection ---------------------------------------------------------------------------
    // Each answers 0, or 3 when the session is not idle. Resolution and connection happen on
    // the session's I/O thread; the caller never waits for the network.
    int connectToHost(const std::string& host);
    int connectToHost(const std::string& host, uint16_t port);
    // Wakes the computer with Wake-on-LAN first when `macAddress` has 6 bytes.
    int connectToHost(const std::string& host, uint16_t port, std::span<const uint8_t> macAddress);
    // Runs the session over given descriptors (an SSH tunnel's socketpair end: the same
    // descriptor twice). The client owns them from here, unless it answers 3.
    int connectWithInputStream(int inputFd, int outputFd);
    // Ends the session: 0, or 11 when it had already ended.
    int close();

    // Authentication -----------------------------------------------------------------------
    std::vector<uint64_t> supportedAuthentications() const;
    // Starts the security exchange of `type` (1, 2, 30 or 32) in state 2 or 3; answers at
    // once: 0, 1 (wrong state), 6 (type unknown here), 7 (not offered), 9 (credentials
    // lack a key). The outcome arrives as state changes or an error.
    int authenticate(uint64_t type, const platform::Dictionary& credentials);
    int authenticate(uint64_t type, const std::string& password);
    int authenticate(uint64_t type, const std::optional<std::string>& username,
                     const std::optional<std::string>& password);
    uint64_t selectedAuthenticationType() const;
    // The server's reason for a failed SecurityResult (3.8), or empty.
    std::string serverAuthenticationErrorMessage() const;

    // Apple session selection ---------------------------------------------------------------
    bool useAppleSessionSelection() const;
    // Only while idle.
    void setUseAppleSessionSelection(bool use);
    // Answers the question of state 6: share the logged-in user's session, or ask for one of
    // our own. No name stands for this computer's name.
    void requestToShareExistingUserSession(bool share,
                                           std::optional<std::string> clientName = std::nullopt);
    std::string sharedSessionUsername() const;
    std::string sessionDeniedUsername() const;
    // How long an Apple server with session selection (3.889) may take after the set-up to
    // describe its displays, which carry the screen size; then the session ends with error 1.
    double appleDisplayInformationTimeout() const;
    void setAppleDisplayInformationTimeout(double seconds);

    // Status --------------------------------------------------------------------------------
    uint64_t state() const { return state_.load(); }
    int64_t rfbMajorVersion() const;
    int64_t rfbMinorVersion() const;
    int32_t protocol() const { return protocol_.load(); }
    std::optional<platform::Error> lastError() const;
    std::string screenName() const;
    // In frame-buffer pixels.
    VncSize screenSize() const;
    // The size rectangles are decoded into: the screen's, or nothing while the renderer
    // has no frame buffer for it.
    VncSize decodingScreenSize() const;
    // In the renderer's points.
    VncSize clientScreenSizeInPoints() const;
    uint64_t appleServerFeatureBits() const { return appleServerFeatureBits_.load(); }
    uint64_t appleServerFeatureBitsExt() const { return appleServerFeatureBitsExt_.load(); }
    bool serverIsMacintosh() const;
    bool serverCanReceivePasteboard() const;
    bool serverSupportsScrollGestures() const;
    bool serverSupportsAppleInputEvents() const;
    bool serverSupportsCurtainMode() const;

    // Delegates (held weakly) ---------------------------------------------------------------
    std::shared_ptr<VncClientDelegate> delegate() const;
    void setDelegate(std::weak_ptr<VncClientDelegate> delegate);
    std::shared_ptr<VncRenderingDelegate> renderingDelegate() const;
    void setRenderingDelegate(std::weak_ptr<VncRenderingDelegate> renderer);

    // Encodings and colour ------------------------------------------------------------------
    std::string colorMode() const;
    // kVncColorModeMillionsOfColor, …Thousands…, …Hundreds…; resent while connected.
    void setColorMode(std::string mode);
    // 1011, 7, −224, 16, 6, 1, 1105, 1101, 1100, 1104, −239, −223, 0: the order of preference.
    static std::vector<int32_t> supportedCodecs();
    std::vector<int32_t> preferredCodecs() const;
    void setPreferredCodecs(std::vector<int32_t> codecs);
    std::set<int32_t> disabledCodecs() const;
    void setDisabledCodecs(std::set<int32_t> codecs);
    // What SetEncodings offers: preferred minus disabled, the Apple encodings only for Apple
    // servers, and the JPEG quality level when Tight JPEG is on.
    std::vector<int32_t> effectiveCodecs() const;
    bool useScreenSharingExtra() const;
    void setUseScreenSharingExtra(bool use);
    bool useAppleAdaptiveEncoding() const;
    void setUseAppleAdaptiveEncoding(bool use);
    bool useTightVncJPEGEncoding() const;
    void setUseTightVncJPEGEncoding(bool use);
    int tightVncJPEGEncodingQuality() const;
    // 0-9.
    void setTightVncJPEGEncodingQuality(int quality);
    double desktopScaling() const;
    void setDesktopScaling(double scaling);
    double pixelsPerPt() const;
    bool automaticPasteboardEnabled() const;
    void setAutomaticPasteboardEnabled(bool enabled);
    bool logRectInDebug() const;
    void setLogRectInDebug(bool log);

    // Update requests -----------------------------------------------------------------------
    // Plain RFB servers get an incremental request every interval; Apple servers push
    // changes once asked. Any thread.
    double timeIntervalBetweenUpdates() const;
    // Seconds, finite and more than 0.
    void setTimeIntervalBetweenUpdates(double seconds);
    void pauseScreenUpdates();
    void resumeScreenUpdates();
    bool isReceivingScreenUpdates() const;
    // Whether the first full screen has been drawn (vncClientFullScreenIsDrawn came).
    bool gotFullScreen() const;

    // Displays and scaling (Apple servers) ----------------------------------------------------
    std::vector<VncDisplay> attachedDisplays() const;
    // Observers run on the session queue, where the list changes; they move to the main
    // queue themselves. A 1105 list is set twice.
    platform::Observable<std::vector<VncDisplay>>& attachedDisplaysObservable();
    // None: all displays.
    std::optional<VncDisplay> activeDisplay() const;
    // One of attachedDisplays() (or none) is shown; the server hears of a change of display.
    void setActiveDisplay(std::optional<VncDisplay> display);
    platform::Observable<std::optional<VncDisplay>>& activeDisplayObservable();
    bool receivedFullDisplayLayoutInformation() const;
    double cursorScaling() const;
    void setCursorScaling(double scaling);
    // The display's part of the view, in points; zero for none.
    VncRect frameForDisplay(const std::optional<VncDisplay>& display) const;

    // Coordinates --------------------------------------------------------------------------
    // A point in the view's points to frame-buffer pixels (× pixelsPerPt) and back.
    VncPoint pixelPositionForClientPoint(VncPoint point) const;
    VncPoint clientPointPositionForPixel(VncPoint pixel) const;
    // As pixelPositionForClientPoint, in the server's unscaled pixels (÷ desktopScaling).
    VncPoint serverPixelPositionForClientPoint(VncPoint point) const;

    // Capture file --------------------------------------------------------------------------
    // A descriptor open for writing, read (and duplicated) at connect time; -1 for none.
    int networkTrafficLogFile() const;
    void setNetworkTrafficLogFile(int fd);

    // Apple input extensions and curtain mode (VncClientAppleInput.cpp) -----------------------
    // Each checks the server's feature bit first: when it is clear the call answers false and
    // sends nothing; else it queues its message and answers true, and a failed write ends
    // the session with error 2 later. Curtain and encrypted input go through the send queue
    // (in order with key events), scroll and gestures through the mouse queue (in order with
    // pointer events).
    // Hides the remote screen behind `message`; false also for a text over 65,535 bytes.
    bool startCurtainModeWithMessage(const std::string& message);
    void stopCurtainMode();
    // Encrypted under the session key of Apple authentication.
    bool sendAppleKeyEventX11Code(uint16_t keysym, uint16_t virtualKeyCode, bool directionDown,
                                  uint32_t timeDeltaUS);
    // `x`, `y` in client points; sent in server pixels, clamped to 0-65535.
    bool sendAppleMouseEventX(double x, double y, uint32_t buttons, uint32_t timeDeltaUS);
    // At the pointer's position.
    bool sendAppleScrollEvent(const VncAppleScrollGestureInfo& info);
    bool sendGestureEventWithSubtype(uint32_t subtype, bool start);
    // A scroll event as the application's view describes it (see VncAppleInput.h).
    bool sendScrollEventForNSEvent(const VncScrollEvent& event);

    // File transfer (VncClientFileTransfer.cpp) -------------------------------------------
    // Apple's file-transfer messages; the local side of a batch is VncFileDownloader or
    // VncFileUploader. Callable from any thread. A transfer still running when the session
    // ends is ended with an error.
    using DragoutHandler =
        std::function<void(uint32_t handle, const std::vector<VncFileURL>& fileURLs,
                           const std::optional<std::vector<uint8_t>>& dragImagePng)>;
    using DraginUploadRequestHandler =
        std::function<void(uint32_t handle, const VncFileURL& destination)>;
    // Asks the server what the user drags out of its screen; `handler` runs on the main
    // queue. Nothing when the server lacks feature bits 29, 31 and 49.
    std::optional<uint32_t> beginDragoutSequenceWithHandler(DragoutHandler handler);
    // Offers local files; `handler` runs on the session queue with the server's destination
    // folder. Nothing when the server lacks feature bits 29, 31 and 33.
    std::optional<uint32_t> beginDraginSequenceWithFileURLs(const std::vector<VncFileURL>& fileURLs,
                                                            DraginUploadRequestHandler handler);
    // One download per remote file (its path is asked for), with the delegate of the same
    // index.
    std::vector<std::shared_ptr<VncFileDownload>> requestDownloadOfRemoteFiles(
        const std::vector<VncFileURL>& remoteFiles,
        const std::vector<std::weak_ptr<VncFileDownloadDelegate>>& delegates);
    // Tells the server and forgets the download, which ends with a cancellation error.
    void cancelDownload(const std::shared_ptr<VncFileDownload>& download);
    // `count` upload offers to the server's folder `destination`; give each upload its
    // delegate (the uploader) before it starts.
    std::vector<std::shared_ptr<VncFileUpload>> beginFileUploads(uint32_t count,
                                                                 const VncFileURL& destination);
    // Pointer and key input (VncClientInput.cpp) ----------------------------------------------
    // Each returns 0 at once; the events go out in call order (pointer events through the
    // mouse queue, key events through the send queue), and a failed write arrives later as
    // error 2. Positions are in client points; button bit 0 is the left button, 1 the
    // middle, 2 the right.
    int moveMousePointerTo(VncPoint point);
    int moveMousePointerTo(VncPoint point, int32_t buttons);
    // Presses `buttons` in addition to those held, at the current position, and releases
    // back to the buttons held before.
    int mouseClickWithButtons(int32_t buttons);
    int setMouseButtons(int32_t buttons);
    // The last position and buttons sent; the position also follows the server's
    // cursor-position rectangles.
    VncPoint mousePosition() const;
    int32_t downMouseButtons() const;
    // The mask as sent: Apple servers with their extensions swap the middle and right buttons.
    uint32_t adjustedMouseButtonBitField(uint32_t buttons) const;
    int sendKeyDown(int64_t keysym);
    int sendKeyUp(int64_t keysym);
    int sendKeyEvent(int64_t keysym, bool down);
    // Types `character` (or a key name of the tables, such as "KP_5") with the remote
    // keyboard `keyboardLocale` ("de_DE"). A character the tables do not know sends nothing.
    int sendKeyString(const std::string& character, const std::string& keyboardLocale);
    // Presses the elements in order: a number is a keysym, a string is looked up in the
    // keyboard tables, an array is a nested sequence pressed and released before the next
    // element. The keys pressed at one level are released in reverse order at its end.
    int sendKeySequence(const platform::Array& sequence, const std::string& keyboardLocale);
    std::shared_ptr<VncKeyboardMapping> keyboardMapping() const { return keyboardMapping_; }
    // Nesting of table look-ups and arrays followed; deeper entries (a table whose entries
    // lead back to themselves) send nothing.
    static constexpr int kMaxKeySequenceDepth = 8;
    // Keys one sequence call may press in all.
    static constexpr int kMaxKeySequencePresses = 256;
    // Elements (keysyms, look-ups, arrays) one sequence call may visit in all: tables whose
    // entries repeat a look-up many times over would otherwise multiply it at every level.
    static constexpr int kMaxKeySequenceSteps = 1024;

    // Clipboard (VncClientClipboard.cpp) -------------------------------------------------------
    // Sends the pasteboard to an Apple server that can receive one (a preview first when
    // automatic pushing is on; the data follows when the server asks). The library never
    // sends plain cut text: false when the server cannot take a pasteboard, and then the
    // host may type the text instead.
    bool sendPasteboard(const VncPasteboardDictionary& pasteboard);
    bool sendPasteboard(const VncPasteboardDictionary& pasteboard, bool preview);
    bool sendNSPasteboard(const VncLocalPasteboard& pasteboard);
    // Asks an Apple server for its pasteboard; it answers with one.
    int requestPasteboardContent();
    static std::optional<std::vector<uint8_t>> encodeAndCompressPasteboard(
        const VncPasteboardDictionary& pasteboard, uint64_t& outputUncompressedSize, bool blank);
    // Largest cut text kept (the rest is read and dropped) and largest pasteboard inflated.
    static constexpr uint64_t kMaxCutTextLength = 32 * 1024 * 1024;
    static constexpr uint64_t kMaxPasteboardSize = 256 * 1024 * 1024;

    // Longest server text kept (desktop name, refusal and failure reasons); the rest of a
    // longer one is read and dropped.
    static constexpr uint64_t kMaxServerTextLength = 64 * 1024;

  private:
    class TransportEvents;
    friend class TransportEvents;
    friend class VncClientTestAccess;

    VncClient();

    // States and errors (VncClient.cpp).
    // Moves an open session (states up to 8) to `newState`; an ended session stays ended,
    // so work still running when it ended cannot bring it back.
    bool _changeState(uint64_t newState);
    void changeStateLocked(uint64_t newState);
    void stateDidChange(uint64_t oldState, uint64_t newState);
    void shutdownTransport();
    void _dispatchAsyncError(int64_t code);
    // `reason`: a string or the raw bytes of a reason (user info "reason"), or an error
    // (the underlying error); null for none.
    void _dispatchAsyncError(int64_t code, const platform::Value& reason,
                             std::shared_ptr<const platform::Error> underlying = nullptr);
    // Queues a delegate call on the main queue; the delegate is read when it runs.
    void callDelegate(std::function<void(VncClientDelegate&, VncClient&)> call);
    std::shared_ptr<VncReader> reader() const;
    std::shared_ptr<VncWriter> writer() const;
    // Writes one message through the send queue.
    bool writeMessage(std::span<const uint8_t> message);

    // Connection and handshake (VncClientHandshake.cpp).
    int _connectWithTransport(std::shared_ptr<VncTransport> transport);
    void transportOpened(int socketFd);
    void transportEnded();
    void transportFailed(int error, const std::string& reason);
    int _doHandshake(platform::Value& reason);
    // The security-type list of 3.7 and later (also read again inside TLS).
    int _readSecurityTypes(platform::Value& reason);
    // State 7 with ClientInit queued ahead of anything the host may send on hearing of it.
    void _enterConnectedState();
    void _performPostAuthHandshake();
    void _initMessages();
    void _completeInitialisation();
    void _runSessionSelection(bool share, std::string clientName);
    void sendAppleExtendedHandshake();
    void awaitAppleDisplayInformation();
    bool _sendAppleClientVersion();
    platform::Value authenticationReason() const;

    // Authentication (VncClientAuthentication.cpp).
    void _performAuthentication(uint64_t type, bool throughTls, platform::Dictionary credentials);
    int _performTlsRoute(uint64_t type, platform::Value& reason);
    int _performVncPasswordAuthentication(const platform::Dictionary& credentials);
    int _performAppleDHAuthentication(uint64_t type, const platform::Dictionary& credentials);
    int _handleAuthResult();
    VncAESKey AESKey() const;

    // Apple input (VncClientAppleInput.cpp).
    void queueAppleMessageOnSendQueue(std::vector<uint8_t> message);
    void queueEncryptedInputOnSendQueue(std::array<uint8_t, 16> block, bool isMouse);
    void writeAppleMessageOnMouseQueue(const std::vector<uint8_t>& message);

    // The message loop (VncClientMessages.cpp).
    void _startHandlingCommands();
    void runMessageLoopPass();
    // One server message in state 7; false ends the pass.
    bool handleServerMessage(VncReader& reader);
    int _handleBell();
    int _handleAppleKeepalive();

    // Encodings, pixel format, updates (VncClientUpdates.cpp).
    int _sendSupportedCodecs();
    void _choosePixelFormat();
    bool _sendPixelFormat();
    bool _sendServerScalingMessage(double scaling);
    void _updateCursorScaling();
    void setScreenSize(VncSize size);
    // False when the renderer could not make a frame buffer of the size (reported as an
    // error).
    bool setRendererScreenConfiguration();
    int _handleUpdateRect();
    int handleCodecRect(VncCodec& codec, const vnc_rect_header& header, VncReader& reader,
                        bool triedDirectRoad = false);
    struct DirectSlice;
    void decodeDirectSlice(DirectSlice& slice, VncRenderingDirectPathProvider& provider,
                           VncReader& reader);
    int copyRectInSlice(const vnc_rect_header& header, VncRenderingDirectPathProvider& provider,
                        VncReader& reader);
    // `decodedAhead`: the codec may still be drawing; its finishDecoding() comes before
    // anything else uses the frame buffer.
    enum class FramebufferRoad { decoded, decodedAhead, unavailable, failed };
    FramebufferRoad decodeIntoFramebuffer(VncCodec& codec, const vnc_rect_header& header,
                                          VncRenderingDirectPathProvider& provider,
                                          VncReader& reader, bool lastOfUpdate);
    int handlePseudoRect(const vnc_rect_header& header, VncReader& reader);
    int _handleCursorPosition(const vnc_rect_header& header);
    int _handleCursor(const vnc_rect_header& header, VncReader& reader);
    int _handleAppleCursor(const vnc_rect_header& header, VncReader& reader);
    int _handleCopyRect(const vnc_rect_header& header, VncReader& reader);
    void checkAndNotifyIfUpdateIsFullScreen(const VncPixelRect& rect);
    void showCursor(const VncCursor& cursor);

    // The codec table (VncClientCodecs.cpp).
    VncCodec* _codecForType(int32_t encoding);

    // Update requests (VncClientUpdateRequests.cpp).
    void rearmFullScreenCycle();
    void _sendUpdateRequest(bool incremental);
    void _sendUpdateRequestAndDispatchNewRequest();
    void continueUpdateRequestChain(uint64_t chain);
    void _sendAutoUpdateRequest(bool on);
    void _resendAutoUpdateRequest();
    void invalidateAutoUpdateRefreshTimer();

    // Displays (VncClientDisplays.cpp).
    void observeDisplayProperties();
    void activeDisplayChanged(const std::optional<VncDisplay>& oldDisplay,
                              const std::optional<VncDisplay>& newDisplay);
    std::optional<VncDisplay> repointActiveDisplay(const std::vector<VncDisplay>& displays);
    int _handleAppleDisplayInfo(VncReader& reader);
    int _handleAppleDisplayInfo2(VncReader& reader);
    bool _sendSelectDisplayMessage(uint32_t displayId);

    // Clipboard (VncClientClipboard.cpp).
    int _handleServerCutText();
    int _handleApplePasteboard();
    void configureAutomaticPasteboardEnabled(bool enabled);
    void _sendSavedPasteboard();
    std::optional<std::vector<uint8_t>> pasteboardMessage(const VncPasteboardDictionary& pasteboard,
                                                          bool preview);
    void queuePasteboardMessage(std::vector<uint8_t> message);

    // Input (VncClientInput.cpp).
    void onMouseQueueMoveMousePointerToPt(VncPoint point, VncPoint pixel, int32_t buttons);
    VncPoint clampedPixelPosition(VncPoint pixel) const;
    void sendKeySequence(const platform::Array& sequence, const std::string& keyboardLocale,
                         const std::string& platform, int depth, int& presses, int& steps);
    std::string keyboardPlatform() const;

    // File transfer (VncClientFileTransfer.cpp).
    friend class VncClientUploadMessenger;
    struct FileTransferState;
    FileTransferState& fileTransfers();
    int _handleAppleFileTransferMessage();
    int _handleAppleFileUploadRequestMessage();
    int _handleAppleDragoutInfoResponse();
    int readFileTransferMessage(VncReader& reader);
    int readDownloadMessage(VncReader& reader, VncFileDownload& download, uint16_t subtype,
                            uint64_t bodyLength);
    int readItemDescription(VncReader& reader, VncFileDownload& download, uint64_t bodyLength);
    int readUploadMessage(VncReader& reader, VncFileUpload& upload, uint16_t subtype,
                          uint64_t bodyLength);
    void forgetUpload(uint32_t sequenceNumber);
    // The session has ended: its transfers end with an error (on the session queue).
    void _endFileTransfers();
    void failActiveFileTransfers(const platform::Error& error);
    static void failActiveFileTransfers(FileTransferState& state, const platform::Error& error);

    // Queues.
    std::shared_ptr<platform::DispatchQueue> sessionQueue_;
    std::shared_ptr<platform::DispatchQueue> sendQueue_;
    std::shared_ptr<platform::DispatchQueue> mouseQueue_;

    // State: changed only under stateLock_, read freely.
    mutable std::mutex stateLock_;
    std::atomic<uint64_t> state_{kVncStateIdle};

    // Transport.
    mutable std::mutex transportMutex_;
    std::shared_ptr<VncTransport> transport_;
    std::shared_ptr<VncReader> reader_;
    std::shared_ptr<VncWriter> writer_;
    std::shared_ptr<TransportEvents> transportEvents_;

    // Session status and configuration, under propertiesMutex_.
    mutable std::mutex propertiesMutex_;
    int64_t rfbMajorVersion_ = 0;
    int64_t rfbMinorVersion_ = 0;
    std::atomic<int32_t> protocol_{kVncProtocolVersion33};
    std::vector<uint64_t> supportedAuthentications_;
    std::atomic<uint64_t> selectedAuthenticationType_{0};
    std::string serverAuthenticationErrorMessage_;
    std::optional<platform::Error> lastError_;
    std::string screenName_;
    VncSize screenSize_;
    // The renderer refused screenSize_ (no frame buffer of that size): nothing is decoded
    // until a size it takes, and no codec state is sized from the refused one.
    bool screenRefused_ = false;
    VncSize clientScreenSizeInPoints_;
    std::atomic<uint64_t> appleServerFeatureBits_{0};
    std::atomic<uint64_t> appleServerFeatureBitsExt_{0};
    bool sessionSelectionPending_ = false;
    std::string sharedSessionUsername_;
    std::string sessionDeniedUsername_;
    std::weak_ptr<VncClientDelegate> delegate_;
    std::weak_ptr<VncRenderingDelegate> renderer_;
    std::string colorMode_ = kVncColorModeThousandsOfColor;
    std::vector<int32_t> preferredCodecs_;
    std::set<int32_t> disabledCodecs_;
    bool useScreenSharingExtra_ = true;
    bool useAppleSessionSelection_ = false;
    bool useAppleAdaptiveEncoding_ = false;
    bool useTightVncJPEGEncoding_ = true;
    int tightVncJPEGEncodingQuality_ = 5;
    double desktopScaling_ = 1.0;
    double pixelsPerPt_ = 1.0;
    bool automaticPasteboardEnabled_ = false;
    bool logRectInDebug_ = false;
    int networkTrafficLogFile_ = -1;
    // The session key of Apple authentication; zero after any other security type.
    VncAESKey AESKey_{};

    double cursorScaling_ = 0;

    // Updates and displays. Session queue only: the codecs, the cursor cache, the pixel
    // counts and the automatic-update state; main queue only: the refresh timer.
    std::map<int32_t, std::shared_ptr<VncCodec>> codecs_;
    VncAppleCursorCache appleCursorCache_;
    uint64_t fullScreenPixelsReceived_ = 0;
    uint64_t numberOfPixelsInLargestDisplay_ = 0;
    bool automaticUpdatesRequested_ = false;
    std::shared_ptr<platform::DispatchTimer> autoUpdateRefreshTimer_;
    // The request cycles' next steps and the display-information time-out: called off when
    // the session ends, as none of them has anything left to do then.
    platform::DelayedCalls delayedCalls_;
    // Cancelled when the session ends: a decode waiting for buffer budget gives up.
    const std::shared_ptr<VncCancellationToken> decodeCancellation_ =
        std::make_shared<VncCancellationToken>();
    // Pixels of a format the frame buffer does not hold, decoded within a direct-road slice
    // and then drawn (session thread's, used while it waits for the slice).
    std::vector<uint8_t> sliceScratch_;
    std::atomic<double> timeIntervalBetweenUpdates_{0.1};
    std::atomic<double> appleDisplayInformationTimeout_{60.0};
    std::atomic<bool> isReceivingScreenUpdates_{true};
    std::atomic<bool> isFullScreenUpdateRequired_{true};
    std::atomic<bool> isFullScreenUpdateRequested_{false};
    std::atomic<bool> gotFullScreen_{false};
    // The live request chain; an older chain ends at its next step.
    std::atomic<uint64_t> updateChainGeneration_{0};
    std::atomic<bool> receivedFullDisplayLayoutInformation_{false};
    std::atomic<bool> pixelsPerPtChanged_{false};
    platform::Observable<std::vector<VncDisplay>> attachedDisplays_;
    platform::Observable<std::optional<VncDisplay>> activeDisplay_;

    // Input and clipboard.
    std::shared_ptr<VncKeyboardMapping> keyboardMapping_;
    mutable std::mutex inputMutex_;
    VncPoint mousePosition_;
    int32_t downMouseButtons_ = 0;
    // Also held while a preview is queued, so previews leave in the order they were saved.
    std::mutex savedPasteboardMutex_;
    std::optional<VncPasteboardDictionary> savedPasteboard_;

    // Session queue only.
    std::shared_ptr<struct VncPendingClientInit> pendingClientInit_;
    vnc_pixel_format currentPixelFormat_{};
    std::atomic<bool> closing_{false};
    std::atomic<bool> exchangeStarted_{false};

    // File transfer: made on first use.
    std::once_flag fileTransfersOnce_;
    std::shared_ptr<FileTransferState> fileTransfers_;
    std::atomic<bool> fileTransfersMade_{false};
};

}  // namespace velmora
