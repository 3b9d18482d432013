// Apple's pasteboard messages for the scripted server, written from the protocol tables and
// independent of the client's code (zlib is called directly): server message 31 to send,
// client message 31 decoded for checks, the request (11) and automatic-pasteboard (21)
// messages, the notices of message 20, and a step that collects bursts of mixed client
// messages.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ScriptedServer.h"

namespace testsupport {

struct FakeRepresentation {
    std::string type;
    std::vector<std::pair<std::string, std::string>> attributes;
    Bytes data;
};
using FakePasteboard = std::vector<FakeRepresentation>;

// The uncompressed stream; a preview writes every data length as 0.
Bytes pasteboardStream(const FakePasteboard& pasteboard, bool preview = false);
// `bytes` deflated by a fresh stream up to a sync-flush point, as the protocol sends them.
Bytes deflateSyncFlushed(const Bytes& bytes);
// Server message 31 carrying `stream` (compressed here), or a ready compressed body.
Bytes applePasteboardMessage(const Bytes& stream, bool preview = false);
Bytes applePasteboardMessageWithBody(const Bytes& compressed, uint32_t uncompressedSize,
                                     bool preview = false);

struct ReceivedPasteboard {
    bool preview = false;
    uint32_t uncompressedSize = 0;
    uint32_t compressedSize = 0;
    FakePasteboard pasteboard;
    // Empty when the message is well-formed: header fields, sizes, and a stream that parses
    // to its end exactly.
    std::string problem;
};
// Decodes a whole client message 31.
ReceivedPasteboard decodeClientPasteboard(const Bytes& message);

// Message 20 notices: the server has new clipboard content (2), or wants the data of the
// pasteboard announced as a preview (3).
Bytes appleNoticeClipboardAvailable();
Bytes appleNoticeSendPasteboard();

// RFB 3.889 with security type None, ClientInit 0xC1 and the Apple ServerInit block with
// `featureBits` (flags 2: no session selection), up to the set-up messages that follow:
// the client-version message when bit 30 is set, SetEncodings, SetPixelFormat, and the
// automatic-pasteboard switch when bit 42 is set. A real Mac then describes its displays
// (1101 or 1105 in an update it sends unasked), which alone gives the client a screen size
// to ask for; a script that wants frames sends that next.
void appleNoneHandshake(ScriptedServer& s, uint64_t featureBits, uint16_t width = 640,
                        uint16_t height = 480);

// Reads one whole client message, whatever its type; false at the end, on a time-out or an
// unknown type.
bool readClientMessage(ScriptedConnection& c, Bytes& message, std::chrono::milliseconds timeout,
                       std::string& failure);

// Takes whole client messages one by one until `take` answers true (it may record them);
// a message `take` cannot use should make it fail the step through its second argument.
ScriptedServer& collectMessages(
    ScriptedServer& s, std::function<bool(const Bytes& message, std::string& failure)> take,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));
// One client message 31 checked by `check` (empty answer: right).
ScriptedServer& expectApplePasteboard(ScriptedServer& s,
                                      std::function<std::string(const ReceivedPasteboard&)> check,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
