// What a VncClient tells its owner. Every method is optional (the defaults do nothing) and
// is called on the main queue, in the order the events happened. The client holds its
// delegate weakly.
//
// Names: the first selector keyword `vncClient` joined with the second one
// (vncClient:stateChangedFromState:toState: is vncClientStateChangedFromState).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/values/Error.h"
#include "platform/values/Value.h"
#include "velmora/clipboard/VncPasteboardDictionary.h"
#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncImage.h"
#include "velmora/wol/Wol.h"

namespace velmora {

class VncClient;

class VncClientDelegate {
  public:
    virtual ~VncClientDelegate() = default;

    // An asynchronous failure; `error` is the client's lastError. The change to state 11
    // follows.
    virtual void vncClientErrorOccured(VncClient& client, const platform::Error& error) {
        (void)client, (void)error;
    }
    // The screen size changed; `size` is in client points.
    virtual void vncClientDesktopResolutionChanged(VncClient& client, VncSize size) {
        (void)client, (void)size;
    }
    // Once per session, when the first full screen has been drawn.
    virtual void vncClientFullScreenIsDrawn(VncClient& client) { (void)client; }
    virtual void vncClientCursorPositionChanged(VncClient& client, VncPoint position) {
        (void)client, (void)position;
    }
    // Asked on the main queue when cursor scaling is recomputed; 1 when unanswered.
    virtual double cursorScale(VncClient& client) {
        (void)client;
        return 1.0;
    }
    // Declared for completeness; never sent.
    virtual void vncClientCursorImageChanged(VncClient& client,
                                             const std::shared_ptr<const VncImage>& image,
                                             VncPoint cursorOffset) {
        (void)client, (void)image, (void)cursorOffset;
    }
    // ServerCutText, or the plain text of an Apple pasteboard.
    virtual void vncClientClipboardReceived(VncClient& client, const std::string& text) {
        (void)client, (void)text;
    }
    virtual void vncClientScreenSharingClipboardWillStartDownloadingSize(VncClient& client,
                                                                         uint32_t size) {
        (void)client, (void)size;
    }
    virtual void vncClientScreenSharingClipboardDownloadProgess(VncClient& client,
                                                                uint32_t received,
                                                                uint32_t totalSize) {
        (void)client, (void)received, (void)totalSize;
    }
    // The typed pasteboard dictionary of an Apple pasteboard (empty when it could not be
    // read). Its data stays valid while the dictionary is held. A delegate that does not
    // take pasteboards gets their plain text through vncClientClipboardReceived instead.
    virtual void vncClientScreenSharingClipboardReceived(
        VncClient& client, const VncPasteboardDictionary& pasteboard) {
        if (auto text = VncPasteboardPlainText(pasteboard))
            vncClientClipboardReceived(client, *text);
    }
    virtual void vncClientScreenSharingClipboardAvailable(VncClient& client) { (void)client; }
    virtual void vncClientBellSignalReceived(VncClient& client) { (void)client; }
    virtual void vncClientStateChangedFromState(VncClient& client, uint64_t oldState,
                                                uint64_t newState) {
        (void)client, (void)oldState, (void)newState;
    }
    // The server ended the session; `screenImage` is the renderer's last picture (or null).
    // Comes before the change to state 10.
    virtual void vncClientServerDisconnected(VncClient& client,
                                             const std::shared_ptr<const VncImage>& screenImage) {
        (void)client, (void)screenImage;
    }
    // The server's hardware address, found in the neighbour tables once connected.
    virtual void vncClientReceivedMacAddress(VncClient& client, const WolMacAddress& address) {
        (void)client, (void)address;
    }
};

}  // namespace velmora
