// The scenarios. Each hostile server sends its lie and then ends its side of the stream
// cleanly (a half close, reading on until the client has gone), so that the error the
// session reports is the lie's, not a reset racing it.
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "tests/support/FakeTls.h"
#include "tests/velmora/hostile/HostileScenario.h"

namespace hostile {

using namespace testsupport;
using namespace velmora;

namespace {

// This is 2^32 − 1, the largest value of a 32-bit length field, so adding even one byte to it in
// 32 bits wraps to 0.
constexpr uint32_t k4GiB = 0xFFFFFFFF;
// Offsets in the scenarios are chosen against this screen. A full frame of it in 32-bit pixels is
// 64 × 48 × 4 = 12288 bytes.
constexpr uint16_t kWidth = 64, kHeight = 48;

// The server's end of the stream: a half close; the client's side is read until it closes.
ScriptedServer& endStream(ScriptedServer& s) {
    // Closing the socket while client bytes are still unread would make TCP send a reset, which
    // can discard data the client has not read yet. SHUT_WR puts the end of the stream behind the
    // data instead.
    s.step("half close", [](ScriptedConnection& c, std::string&) {
        ::shutdown(c.fd(), SHUT_WR);
        return true;
    });
    return s.expectClosed(20s);
}

// A Bell shows that the session went on past what came before; then the end.
ScriptedServer& bellThenEnd(ScriptedServer& s) {
    // A Bell is the single byte 2 with no body. If the client read too much or too little of what
    // came before, it would swallow the byte or take it for something else, so hearing the Bell
    // also shows that it kept its place in the stream.
    return endStream(s.sendBytes({2}));
}

// `megabytes` of junk from one small buffer (the client may stop reading first), then the
// end.
ScriptedServer& junkThenEnd(ScriptedServer& s, int megabytes) {
    // The server lives in the process whose memory is measured, so the junk is one 1 MiB chunk
    // sent over and over, not a block of its full size.
    s.step("junk", [megabytes](ScriptedConnection& c, std::string&) {
        Bytes chunk(1 << 20, 'x');
        for (int i = 0; i < megabytes; ++i)
            if (!c.write(chunk)) break;
        // A write that fails because the client has already hung up is a good result here, so the
        // step succeeds either way.
        return true;
    });
    return endStream(s);
}

// RFB 3.8, None, ServerInit of kWidth × kHeight; the client then sends SetEncodings and
// SetPixelFormat (millions of colours: 32-bit little-endian pixels).
ScriptedServer& connected(ScriptedServer& s, uint16_t width = kWidth, uint16_t height = kHeight) {
    // In RFB 3.8 a SecurityResult follows even the security type None. The client's next byte, 1,
    // is its ClientInit asking for a shared session.
    s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1}).expectBytes({1});
    return s.securityResult(0).expectBytes({1}).serverInit(width, height, "hostile");
}

// RFB 3.889 with session selection on the client: Apple's ServerInit block, flags 2.
ScriptedServer& connectedApple(ScriptedServer& s) {
    // A scenario built on this must also turn session selection on in its configure. Without it
    // the client answers this greeting with 003.008, as appleDhOffer expects, and the script would
    // not match.
    s.version("RFB 003.889\n").expectVersion("RFB 003.889\n").securityTypes({1}).expectBytes({1});
    return s.securityResult(0).expectBytes({0xC1}).appleServerInit(kWidth, kHeight, 2, ~0ull, 0,
                                                                   "mac");
}

void withSessionSelection(VncClient& client) {
    client.setUseAppleSessionSelection(true);
}

// A zlib stream (one piece, finished) of `inflated` zero bytes.
Bytes zlibOfZeros(uint64_t inflated) {
    // Deflate shrinks zeros by about 1000 to 1, so 256 MiB becomes roughly 260 kB to send. The
    // input is one 1 MiB block used again for each round, which keeps the server's own memory
    // small.
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    const Bytes zeros(1 << 20, 0);
    Bytes out, piece(1 << 16);
    for (uint64_t left = inflated;;) {
        const size_t now = size_t(std::min<uint64_t>(left, zeros.size()));
        left -= now;
        z.next_in = const_cast<uint8_t*>(zeros.data());
        z.avail_in = uInt(now);
        // The last round finishes the stream. For 256 MiB that is the 256th; for 100 bytes the
        // first round takes all 100, leaves 0 and finishes at once.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status;
        // A full output piece means deflate may hold more, so it is called again. When finishing,
        // the loop goes on until Z_STREAM_END, or the stream would lack its end and checksum.
        do {
            z.next_out = piece.data();
            z.avail_out = uInt(piece.size());
            status = deflate(&z, flush);
            out.insert(out.end(), piece.data(), piece.data() + (piece.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (left == 0) break;
    }
    deflateEnd(&z);
    return out;
}

// `data` as one sync-flushed piece of a fresh zlib stream, as the zlib encodings send each
// rectangle's share of their stream.
Bytes deflatePiece(const Bytes& data) {
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    // A single deflate call has to fit everything. deflateBound covers the compressed data, and
    // the extra 64 bytes leave room for the empty block that a sync flush appends.
    Bytes out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    // The flush brings the output to a byte boundary, so all of data can be inflated although the
    // stream stays open. Every call starts a stream with its own header, so a piece can only serve
    // as the first one on its stream within a session.
    deflate(&z, Z_SYNC_FLUSH);
    out.erase(out.end() - std::ptrdiff_t(z.avail_out), out.end());
    deflateEnd(&z);
    return out;
}

// Pseudo-encodings are negative numbers and go out in two's complement: RFB's cursor, −239, is
// sent as 0xFFFFFF11.
Bytes rectHeader(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding) {
    return cat({be16(x), be16(y), be16(w), be16(h), be32(uint32_t(encoding))});
}

// Message type 0 and a padding byte come first. The count is passed apart from the rectangles so
// that a scenario can announce more than it sends.
Bytes update(uint16_t count, const Bytes& rects) {
    return cat({{0, 0}, be16(count), rects});
}

// Four bytes a pixel, so this fits sessions in millions of colours only. The cast comes first
// because two 16-bit values would otherwise multiply as int.
Bytes rawPixels(uint16_t w, uint16_t h) {
    return Bytes(size_t(w) * h * 4, 0x5A);
}

// The Apple Diffie-Hellman parameters head: generator and key length.
Bytes dhHead(uint16_t generator, uint16_t keyLength) {
    // The modulus and the server's public key follow this head, keyLength bytes each, so a length
    // of 65535 calls for 131070 bytes more.
    return cat({be16(generator), be16(keyLength)});
}

ScriptedServer& appleDhOffer(ScriptedServer& s) {
    return s.version("RFB 003.889\n")
        .expectVersion("RFB 003.008\n")
        .securityTypes({30})
        .expectBytes({30});
}

// After choosing type 18 the client starts a TLS handshake. Bytes the script sends next go out as
// they are, unless startTls has wrapped the connection first.
ScriptedServer& tlsOffer(ScriptedServer& s) {
    return s.version("RFB 003.008\n")
        .expectVersion("RFB 003.008\n")
        .securityTypes({18})
        .expectBytes({18});
}

// Scripts are only stored here. Each runs when runHostileScenario calls it, so a bomb is
// compressed in the process that runs its scenario and not while the table is built.
std::vector<HostileScenario> makeScenarios() {
    std::vector<HostileScenario> all;
    // The reference returned is good only until the next add, which may move the vector's storage.
    // Set securityType, configure or waitsForTimeout on it before adding another.
    auto add = [&all](std::string name, std::vector<int64_t> errors,
                      std::function<void(ScriptedServer&)> script) -> HostileScenario& {
        HostileScenario& scenario = all.emplace_back();
        scenario.name = std::move(name);
        scenario.script = std::move(script);
        scenario.errors = std::move(errors);
        return scenario;
    };

    // Handshake lengths ----------------------------------------------------------------------
    add("SecurityTypeCountBeyondTheData", {1}, [](ScriptedServer& s) {
        // The first byte announces 255 security types; three follow before the stream ends.
        s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").sendBytes({255, 1, 2, 30});
        endStream(s);
    });
    add("RefusalReasonOf4GiB", {5}, [](ScriptedServer& s) {
        // A count of 0 types means refusal, with a reason after it. The reason never completes,
        // since 256 MiB of the announced 4 GiB arrive, yet the session must report the refusal
        // itself, code 5, and not a stream that ended early.
        s.version("RFB 003.008\n")
            .expectVersion("RFB 003.008\n")
            .sendBytes(cat({{0}, be32(k4GiB)}));
        junkThenEnd(s, 256);
    });
    add("FailureReasonOf4GiB", {8}, [](ScriptedServer& s) {
        s.version("RFB 003.008\n")
            .expectVersion("RFB 003.008\n")
            .securityTypes({1})
            .expectBytes({1});
        // Result 1 is a failed authentication, followed by a reason in RFB 3.8. As with the
        // refusal, the failure's own code is expected although the reason stays incomplete.
        s.sendBytes(cat({be32(1), be32(k4GiB)}));
        junkThenEnd(s, 256);
    });
    add("DesktopNameOf4GiB", {1}, [](ScriptedServer& s) {
        s.version("RFB 003.008\n")
            .expectVersion("RFB 003.008\n")
            .securityTypes({1})
            .expectBytes({1});
        s.securityResult(0).expectBytes({1});
        // The name's length is the last fixed field of ServerInit. Here the name is needed to go
        // on, so running out of data is the expected error.
        s.sendBytes(cat({be16(kWidth), be16(kHeight), pixelFormat32(), be32(k4GiB)}));
        junkThenEnd(s, 256);
    });
    add("AppleKeyLengthBeyondTheData", {1}, [](ScriptedServer& s) {
        // The head asks for 131070 bytes and 1000 come, so the expected error is that of missing
        // data.
        appleDhOffer(s).sendBytes(cat({dhHead(2, 65535), Bytes(1000, 0xFF)}));
        endStream(s);
    }).securityType = kVncSecurityTypeAppleDH;
    add("AppleKeyOf65535Bytes", {10}, [](ScriptedServer& s) {
        // This time all 131070 bytes arrive. The error must therefore come from the key itself,
        // code 10, and not from a short read.
        appleDhOffer(s).sendBytes(cat({dhHead(2, 65535), Bytes(2 * 65535, 0xFF)}));
        endStream(s);
    }).securityType = kVncSecurityTypeAppleDH;
    add("AppleModulusOfZeroBytes", {10}, [](ScriptedServer& s) {
        // With a key length of 0 the parameters are complete after the head. Code 10 is expected
        // again, where code 1 would mean the client waited for more.
        appleDhOffer(s).sendBytes(dhHead(2, 0));
        endStream(s);
    }).securityType = kVncSecurityTypeAppleDH;
    add("AppleServerInitFlagsUnexpected", {3}, [](ScriptedServer& s) {
        s.version("RFB 003.889\n")
            .expectVersion("RFB 003.889\n")
            .securityTypes({1})
            .expectBytes({1});
        // The other Apple scenarios send flags 2 or 6; 0x41 must be turned down with code 3.
        s.securityResult(0).expectBytes({0xC1}).appleServerInit(kWidth, kHeight, 0x41, 0, 0, "m");
        endStream(s);
    }).configure = withSessionSelection;
    add("AppleServerInitNameShorterThanItsBlockIsAPlainName", {}, [](ScriptedServer& s) {
        s.version("RFB 003.889\n")
            .expectVersion("RFB 003.889\n")
            .securityTypes({1})
            .expectBytes({1});
        // The client has session selection on, but the name is the three bytes "mac", too short to
        // hold Apple's block. It must be taken as a name and the session must go on.
        s.securityResult(0).expectBytes({0xC1}).serverInit(kWidth, kHeight, "mac");
        bellThenEnd(s);
    }).configure = withSessionSelection;
    add("VncAuthenticationChallengeCutShort", {1}, [](ScriptedServer& s) {
        s.version("RFB 003.008\n")
            .expectVersion("RFB 003.008\n")
            .securityTypes({2})
            .expectBytes({2});
        // The challenge of VNC authentication is 16 bytes long; half of it is sent.
        s.sendBytes(zeros(8));
        endStream(s);
    }).securityType = kVncSecurityTypeVncPassword;
    add("SessionSelectionReplyCutShort", {1}, [](ScriptedServer& s) {
        s.version("RFB 003.889\n")
            .expectVersion("RFB 003.889\n")
            .securityTypes({1})
            .expectBytes({1});
        // Flags 6 lead into the selection exchange: the server sends 12 + 5 + 59 = 76 bytes and
        // the client answers with 74.
        s.securityResult(0).expectBytes({0xC1}).appleServerInit(kWidth, kHeight, 6, 0, 0, "m");
        s.sendBytes(cat({zeros(12), text("alice"), zeros(59)})).expectLength(74, {});
        // The reply announces 80 bytes; 2 + 10 = 12 of them follow.
        s.sendBytes(cat({be16(80), be16(1), zeros(10)}));
        endStream(s);
    }).configure = withSessionSelection;
    add("SessionSelectionReplyGarbage", {3}, [](ScriptedServer& s) {
        s.version("RFB 003.889\n")
            .expectVersion("RFB 003.889\n")
            .securityTypes({1})
            .expectBytes({1});
        s.securityResult(0).expectBytes({0xC1}).appleServerInit(kWidth, kHeight, 6, 0, 0, "m");
        s.sendBytes(cat({zeros(12), text("alice"), zeros(59)})).expectLength(74, {});
        // Here the reply is complete, 2 + 78 = 80 bytes, so it has to be rejected for its content,
        // code 3, and not for its length.
        s.sendBytes(cat({be16(80), be16(1), Bytes(78, 0xEE)}));
        endStream(s);
    }).configure = withSessionSelection;

    // Rectangles and their lengths --------------------------------------------------------------
    add("RectangleCountBeyondTheData", {1}, [](ScriptedServer& s) {
        // One whole rectangle of 16 bytes comes first. The stream then ends where the second of
        // 65535 headers should start, which gives code 1 and not the 15 of a raw rectangle cut off
        // inside its pixels.
        connected(s).sendBytes(
            update(65535, cat({rectHeader(0, 0, 2, 2, kVncEncodingRaw), rawPixels(2, 2)})));
        endStream(s);
    });
    add("RectangleOnePixelPastTheRightEdge", {16}, [](ScriptedServer& s) {
        // The rectangle starts at 60 and is 5 wide, so it ends at 65 on a screen of 64. Its pixels
        // are sent in full, which leaves the bounds as the only reason to stop.
        connected(s).sendBytes(
            update(1, cat({rectHeader(kWidth - 4, 0, 5, 1, kVncEncodingRaw), rawPixels(5, 1)})));
        endStream(s);
    });
    add("RectangleWhoseEdgeWrapsAt16Bits", {16}, [](ScriptedServer& s) {
        // 65535 + 2 is 65537, which in 16 bits becomes 1 and would look well inside the screen.
        // The sum has to be made in a wider type.
        connected(s).sendBytes(update(1, rectHeader(65535, 65535, 2, 2, kVncEncodingRaw)));
        endStream(s);
    });
    add("RawRectangleOf65535Squared", {16}, [](ScriptedServer& s) {
        // The pixels would take 65535 × 65535 × 4 bytes, about 16 GiB. Code 16 asks for the bounds
        // to be what stops the session, not the size of the data.
        connected(s).sendBytes(update(1, rectHeader(0, 0, 65535, 65535, kVncEncodingRaw)));
        junkThenEnd(s, 64);
    });
    add("RawRectangleDataCutShort", {15}, [](ScriptedServer& s) {
        // The full screen needs 12288 bytes and 8 × 8 × 4 = 256 arrive.
        connected(s).sendBytes(
            update(1, cat({rectHeader(0, 0, kWidth, kHeight, kVncEncodingRaw), rawPixels(8, 8)})));
        endStream(s);
    });
    add("CursorOf65535Squared", {15}, [](ScriptedServer& s) {
        // A cursor's position is its hot spot, so screen bounds do not apply to it. Its size needs
        // a limit of its own, hence code 15 and not 16.
        connected(s).sendBytes(update(1, rectHeader(0, 0, 65535, 65535, kVncPseudoEncodingCursor)));
        junkThenEnd(s, 64);
    });
    add("CursorDataCutShort", {1}, [](ScriptedServer& s) {
        // 512 × 512 must pass as a size, so the error is that of missing data: pixels and mask
        // take 1048576 + 32768 bytes, and 1000 come.
        connected(s).sendBytes(
            update(1, cat({rectHeader(0, 0, 512, 512, kVncPseudoEncodingCursor), zeros(1000)})));
        endStream(s);
    });
    add("CursorInAServerFormatOf24Bits", {15}, [](ScriptedServer& s) {
        // Hundreds of colours: no format of that mode suits the renderer, so the session
        // keeps the server's own.
        s.version("RFB 003.008\n")
            .expectVersion("RFB 003.008\n")
            .securityTypes({1})
            .expectBytes({1});
        s.securityResult(0).expectBytes({1});
        // ServerInit is written out by hand for the sake of its 16-byte pixel format, 4 + 6 + 3 +
        // 3. It states 24 bits a pixel, where RFB allows 8, 16 or 32.
        s.sendBytes(cat({be16(kWidth),
                         be16(kHeight),
                         {24, 24, 0, 1},
                         be16(255),
                         be16(255),
                         be16(255),
                         {16, 8, 0},
                         zeros(3),
                         be32(1),
                         text("h")}));
        // At 3 bytes a pixel the cursor takes 4 × 4 × 3 + 4 = 52 bytes. The 64 sent are enough, so
        // the error must come from the format.
        s.sendBytes(update(1, cat({rectHeader(0, 0, 4, 4, kVncPseudoEncodingCursor), zeros(64)})));
        endStream(s);
    }).configure = [](VncClient& c) { c.setColorMode(kVncColorModeHundredsOfColor); };
    add("AppleCursorLengthOf4GiB", {15}, [](ScriptedServer& s) {
        connectedApple(s).sendBytes(update(
            1, cat({rectHeader(0, 0, 8, 8, kVncPseudoEncodingAppleCursor), be32(7), be32(k4GiB)})));
        junkThenEnd(s, 64);
    }).configure = withSessionSelection;
    add("AppleCursorDataCutShort", {1}, [](ScriptedServer& s) {
        // A length of 5000 is plausible, so the client is expected to read on and run out after
        // 100 bytes, code 1. The 4 GiB length above must instead be refused as a length, code 15.
        connectedApple(s).sendBytes(
            update(1, cat({rectHeader(0, 0, 8, 8, kVncPseudoEncodingAppleCursor), be32(7),
                           be32(5000), zeros(100)})));
        endStream(s);
    }).configure = withSessionSelection;
    add("AppleCursorThatInflatesTo256MiBIsSkipped", {}, [](ScriptedServer& s) {
        // Only 8 × 8 × 5 bytes are wanted: the cursor is dropped and the update goes on.
        const Bytes bomb = zlibOfZeros(256u << 20);
        // The compressed length is honest, so the client can step over the whole cursor and find
        // the Bell behind it.
        connectedApple(s).sendBytes(
            update(1, cat({rectHeader(0, 0, 8, 8, kVncPseudoEncodingAppleCursor), be32(7),
                           be32(uint32_t(bomb.size())), bomb})));
        bellThenEnd(s);
    }).configure = withSessionSelection;
    add("CopyRectFromOutsideTheScreenIsSkipped", {}, [](ScriptedServer& s) {
        // The first copy has its source at 60000, far outside. The second has a valid source, but
        // its target ends at 60 + 16 = 76 of 64 and 40 + 16 = 56 of 48. Both still carry four
        // source bytes that must be read.
        connected(s).sendBytes(
            update(2, cat({rectHeader(0, 0, 16, 16, kVncEncodingCopyRect), be16(60000), be16(60000),
                           rectHeader(60, 40, 16, 16, kVncEncodingCopyRect), be16(0), be16(0)})));
        bellThenEnd(s);
    });
    add("CopyRectWhoseSizeWrapsIsSkipped", {}, [](ScriptedServer& s) {
        // In 16 bits the target's edge, 8 + 65535, wraps to 7 and the source's, 1 + 65535, to 0.
        // Either would pass a bounds check made in that width.
        connected(s).sendBytes(update(
            1, cat({rectHeader(8, 8, 65535, 65535, kVncEncodingCopyRect), be16(1), be16(1)})));
        bellThenEnd(s);
    });
    add("CopyRectSourceCutShort", {1}, [](ScriptedServer& s) {
        // A CopyRect carries a source x and a source y; the y is left out.
        connected(s).sendBytes(
            update(1, cat({rectHeader(0, 0, 8, 8, kVncEncodingCopyRect), be16(0)})));
        endStream(s);
    });
    add("DisplayCountBeyondTheData", {1}, [](ScriptedServer& s) {
        // The count promises 65535 displays, while the data ends after 28 × 3 = 84 bytes.
        connectedApple(s).sendBytes(
            update(1, cat({rectHeader(0, 0, 0, 0, kVncPseudoEncodingAppleDisplayInfo), be16(64),
                           be16(48), be32(0), be16(65535), zeros(28 * 3)})));
        endStream(s);
    }).configure = withSessionSelection;
    add("DisplayInformationLengthBeyondTheData", {1}, [](ScriptedServer& s) {
        // The block's length says 65535 and 18 + 2 + 100 = 120 bytes follow. The second 65535 is a
        // count inside the block.
        connectedApple(s).sendBytes(
            update(1, cat({rectHeader(0, 0, 0, 0, kVncPseudoEncodingAppleDisplayInfo2), be16(65535),
                           zeros(18), be16(65535), zeros(100)})));
        endStream(s);
    }).configure = withSessionSelection;
    add("DisplayInformationShorterThanItsHeaderIsSkipped", {}, [](ScriptedServer& s) {
        // The length of 3 is kept, so although the block is too short to use, the client knows
        // where it ends and can go on.
        connectedApple(s).sendBytes(update(
            1,
            cat({rectHeader(0, 0, 0, 0, kVncPseudoEncodingAppleDisplayInfo2), be16(3), zeros(3)})));
        bellThenEnd(s);
    }).configure = withSessionSelection;
    add("DesktopSizeBeyondTheFramebufferLimit", {15}, [](ScriptedServer& s) {
        connected(s).sendBytes(
            update(1, rectHeader(0, 0, 65535, 65535, kVncPseudoEncodingDesktopSize)));
        endStream(s);
    });
    // A session without a renderer (a command-line tool's) sizes no codec state from a
    // screen larger than any frame buffer: the Apple adaptive codec's tile map would take
    // 8 GiB.
    add("ScreenBeyondTheFramebufferLimitWithoutARenderer", {15}, [](ScriptedServer& s) {
        // The scenario's configure runs after the renderer is set and takes it away again. The
        // rectangle is inside the screen and its 4 bytes are sent in full, so the screen's size
        // alone is left to cause the error.
        connected(s, 65535, 65535)
            .sendBytes(update(
                1, cat({rectHeader(0, 0, 8, 8, kVncEncodingAppleAdaptiveDCT), be32(4), zeros(4)})));
        endStream(s);
    }).configure = [](VncClient& client) { client.setRenderingDelegate({}); };
    add("AdaptiveLengthOf4GiB", {14}, [](ScriptedServer& s) {
        // The screen size of an Apple session comes with the display information.
        connectedApple(s).sendBytes(
            update(2, cat({rectHeader(0, 0, kWidth, kHeight, kVncPseudoEncodingDesktopSize),
                           rectHeader(0, 0, 8, 8, kVncEncodingAppleAdaptiveDCT), be32(k4GiB)})));
        // Part of the announced data does arrive, so a client that believed the length would have
        // 64 MiB to store before the end.
        junkThenEnd(s, 64);
    }).configure = [](VncClient& c) {
        c.setUseAppleSessionSelection(true);
        c.setUseAppleAdaptiveEncoding(true);
    };
    add("UnknownEncoding", {13}, [](ScriptedServer& s) {
        // In RFB this number is Hextile. The data of an encoding the client does not handle has no
        // length it could skip by, so the session has to end.
        connected(s).sendBytes(update(1, rectHeader(0, 0, 4, 4, 5)));
        endStream(s);
    });

    // Other server messages ------------------------------------------------------------------
    add("CutTextLengthPlusOne", {1}, [](ScriptedServer& s) {
        // 0xFFFFFFFF + 1 wraps to 0 in 32 bits: the classic undersized buffer.
        connected(s).sendBytes(cat({{3, 0, 0, 0}, be32(k4GiB)}));
        junkThenEnd(s, 256);
    });
    add("CutTextCutShort", {1}, [](ScriptedServer& s) {
        connected(s).sendBytes(cat({{3, 0, 0, 0}, be32(100), text("short")}));
        endStream(s);
    });
    add("ApplePasteboardLengthOf4GiB", {1}, [](ScriptedServer& s) {
        // Going by the pasteboard bomb at the end of the table, the first length is the inflated
        // one and the second the compressed one. Both lie here.
        connectedApple(s).sendBytes(cat({{31}, zeros(7), be32(k4GiB), be32(k4GiB)}));
        junkThenEnd(s, 256);
    }).configure = withSessionSelection;
    add("AppleFileTransferLengthOf4GiB", {1}, [](ScriptedServer& s) {
        connectedApple(s).sendBytes(cat({{34, 0}, be32(k4GiB)}));
        junkThenEnd(s, 256);
    }).configure = withSessionSelection;
    add("AppleUploadPathOf4GiB", {1}, [](ScriptedServer& s) {
        connectedApple(s).sendBytes(cat({{30, 0, 0, 0}, be32(1), be32(k4GiB)}));
        junkThenEnd(s, 256);
    }).configure = withSessionSelection;
    add("AppleDragoutListOf4GiB", {1}, [](ScriptedServer& s) {
        connectedApple(s).sendBytes(cat({{32, 0, 0, 0}, be32(1), be32(k4GiB), be32(k4GiB)}));
        junkThenEnd(s, 256);
    }).configure = withSessionSelection;
    add("AppleFileTransferShorterThanItsHeaderIsSkipped", {}, [](ScriptedServer& s) {
        // The body is as long as stated, 3 bytes, so this message can be stepped over, unlike the
        // 4 GiB one.
        connectedApple(s).sendBytes(cat({{34, 0}, be32(3), {1, 2, 3}}));
        bellThenEnd(s);
    }).configure = withSessionSelection;
    add("AppleNoticeCutShort", {1}, [](ScriptedServer& s) {
        connectedApple(s).sendBytes({20, 0, 0});
        endStream(s);
    }).configure = withSessionSelection;
    add("UnknownMessageType", {12}, [](ScriptedServer& s) {
        // In RFB a server's message 1 sets colour map entries. Messages have no common length
        // field, so one the client does not handle cannot be skipped.
        connected(s).sendBytes({1});
        endStream(s);
    });

    // TLS error paths ------------------------------------------------------------------------
    add("TlsHandshakeAnsweredWithGarbage", {2}, [](ScriptedServer& s) {
        // The record's framing is right: type 0x16, version 3.3 and 0x4000 bytes, the most a
        // plaintext record may hold, all of them sent. Only the handshake inside is nonsense.
        tlsOffer(s).sendBytes(cat({{0x16, 3, 3, 0x40, 0}, Bytes(0x4000, 0xAB)}));
        endStream(s);
    });
    add("TlsHandshakeCutShort", {2}, [](ScriptedServer& s) {
        // The record announces 80 bytes, a ServerHello of 76 behind its 4-byte header, and stops
        // after 6 of them.
        tlsOffer(s).sendBytes({0x16, 3, 3, 0, 80, 2, 0, 0, 76, 3, 3});
        endStream(s);
    });
    add("TlsRecordLengthBeyondTheData", {2}, [](ScriptedServer& s) {
        // 65535 is beyond what TLS allows in a record. The inner length agrees with it, 0xFFFB + 4
        // = 0xFFFF, and 4 bytes follow.
        tlsOffer(s).sendBytes({0x16, 3, 3, 0xFF, 0xFF, 2, 0, 0xFF, 0xFB});
        endStream(s);
    });

    // Half-open sockets ----------------------------------------------------------------------
    add("ServerEndsItsSideInTheVersion", {1}, [](ScriptedServer& s) {
        // These are 7 of the 12 bytes of a version string.
        s.sendText("RFB 003");
        endStream(s);
    });
    add("ServerEndsItsSideInARectangle", {15}, [](ScriptedServer& s) {
        connected(s).sendBytes(update(1, cat({rectHeader(0, 0, 8, 8, kVncEncodingRaw), zeros(7)})));
        endStream(s);
    });
    HostileScenario& silent = add("ServerFallsSilentInARectangle", {15}, [](ScriptedServer& s) {
        // The rectangle wants 256 bytes and gets 7, as in the scenario before, but the stream
        // stays open. Nothing except the client's own time-out can end this session.
        connected(s).sendBytes(update(1, cat({rectHeader(0, 0, 8, 8, kVncEncodingRaw), zeros(7)})));
        s.expectClosed(30s);  // reading on, sending nothing
    });
    silent.waitsForTimeout = true;
    add("ServerResetsInARectangle", {14, 15}, [](ScriptedServer& s) {
        // Two codes are accepted because a reset can discard bytes the client has not read yet, so
        // how far it got into the rectangle depends on timing.
        connected(s).sendBytes(update(1, cat({rectHeader(0, 0, 8, 8, kVncEncodingRaw), zeros(7)})));
        s.step("reset", [](ScriptedConnection& c, std::string&) {
            // An abortive close (a reset, not a FIN): the connection's descriptor is closed
            // by putting an unconnected socket in its place.
            linger hard{1, 0};
            setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            // Putting a spare socket on the same number closes the old connection but keeps the
            // number taken. The connection object can later close its descriptor without hitting
            // one that another thread has opened meanwhile.
            int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::dup2(spare, c.fd());
            ::close(spare);
            return true;
        });
    });

    // Zero-area rectangles: nothing to draw, the data they do carry is read, and the update
    // goes on.
    const struct {
        const char* encoding;
        // An empty area does not always mean no data: Zlib and ZRLE still carry their length,
        // Tight its control byte and a fill colour of 3 bytes, and CopyRect its source. Raw and
        // Cursor carry nothing.
        Bytes rect;
    } zeroArea[] = {
        {"Raw", rectHeader(8, 8, 0, 16, kVncEncodingRaw)},
        {"Zlib", cat({rectHeader(8, 8, 16, 0, kVncEncodingZlib), be32(0)})},
        {"Zrle", cat({rectHeader(8, 8, 0, 0, kVncEncodingZRLE), be32(0)})},
        {"TightFill", cat({rectHeader(8, 8, 0, 16, kVncEncodingTight), {0x80, 1, 2, 3}})},
        {"CopyRect", cat({rectHeader(8, 8, 0, 0, kVncEncodingCopyRect), be16(0), be16(0)})},
        {"Cursor", rectHeader(0, 0, 0, 16, kVncPseudoEncodingCursor)},
    };
    // The scripts run after makeScenarios has returned, so each takes its own copy of the bytes
    // and no reference into this local table. The first one is named
    // ZeroAreaRawRectangleIsSkipped.
    for (const auto& zero : zeroArea)
        add(std::string("ZeroArea") + zero.encoding + "RectangleIsSkipped", {},
            [rect = zero.rect](ScriptedServer& s) {
                connected(s).sendBytes(update(1, rect));
                bellThenEnd(s);
            });
    add("ZeroAreaAppleCursorIsSkipped", {}, [](ScriptedServer& s) {
        // 320 bytes are what an 8 × 8 cursor needs, 8 × 8 × 5, sent here for one of 0 × 0. The
        // data has to be read past even though the size calls for none.
        const Bytes planes = zlibOfZeros(320);
        connectedApple(s).sendBytes(
            update(1, cat({rectHeader(0, 0, 0, 0, kVncPseudoEncodingAppleCursor), be32(7),
                           be32(uint32_t(planes.size())), planes})));
        bellThenEnd(s);
    }).configure = withSessionSelection;

    // Cursors --------------------------------------------------------------------------------
    add("CursorOneColumnPastTheLargest", {15}, [](ScriptedServer& s) {
        // A mask row of 513 bits takes 65 bytes, so the 513 × 4 + 65 bytes are complete and the
        // width alone can be at fault. The 512 columns of CursorDataCutShort mark the other side
        // of the limit.
        connected(s).sendBytes(update(
            1, cat({rectHeader(0, 0, 513, 1, kVncPseudoEncodingCursor), zeros(513 * 4 + 65)})));
        endStream(s);
    });
    add("CursorWithItsHotSpotOutsideIsTaken", {}, [](ScriptedServer& s) {
        // The hot spot (1000, 60000) lies far outside a cursor of 4 × 4. Pixels take 64 bytes and
        // the mask 4, one byte a row.
        connected(s).sendBytes(
            update(1, cat({rectHeader(1000, 60000, 4, 4, kVncPseudoEncodingCursor),
                           Bytes(4 * 4 * 4, 0x7F), Bytes(4, 0xF0)})));
        bellThenEnd(s);
    });
    add("AppleCursorOf65535SquaredIsSkipped", {}, [](ScriptedServer& s) {
        // The size claimed would need 65535 × 65535 × 5 bytes, some 21 GB, but the compressed
        // length is true. The client has to drop the cursor without making room for it and
        // continue after the data.
        const Bytes planes = zlibOfZeros(320);
        connectedApple(s).sendBytes(
            update(1, cat({rectHeader(0, 0, 65535, 65535, kVncPseudoEncodingAppleCursor), be32(7),
                           be32(uint32_t(planes.size())), planes})));
        bellThenEnd(s);
    }).configure = withSessionSelection;
    add("AppleCursorShortOfItsPixelsIsSkipped", {}, [](ScriptedServer& s) {
        // 8 × 8 × 5 bytes wanted, 100 inflated.
        const Bytes planes = zlibOfZeros(100);
        connectedApple(s).sendBytes(
            update(1, cat({rectHeader(0, 0, 8, 8, kVncPseudoEncodingAppleCursor), be32(7),
                           be32(uint32_t(planes.size())), planes})));
        bellThenEnd(s);
    }).configure = withSessionSelection;
    add("AppleCursorOfAnUnknownIdentifierIsSkipped", {}, [](ScriptedServer& s) {
        connectedApple(s).sendBytes(update(
            1, cat({rectHeader(0, 0, 8, 8, kVncPseudoEncodingAppleCursor), be32(99), be32(0)})));
        bellThenEnd(s);
    }).configure = withSessionSelection;

    // ZRLE (CPIXELs of 3 bytes: the session's pixels are 32 bits of depth 24) --------------------
    auto zrle = [](uint16_t w, uint16_t h, const Bytes& inflated) {
        // The length sent is that of the compressed piece, so in scenarios built on this the lie
        // sits inside the inflated tile and the outer framing stays correct.
        const Bytes piece = deflatePiece(inflated);
        return update(1, cat({rectHeader(0, 0, w, h, kVncEncodingZRLE),
                              be32(uint32_t(piece.size())), piece}));
    };
    // Subencoding 3 is a palette of three colours, 9 bytes. A row of 16 indexes at 2 bits takes 4
    // bytes, and 0xFF holds four times index 3, one past the last entry.
    add("ZrlePackedPaletteIndexesBeyondThePaletteAreDrawn", {}, [zrle](ScriptedServer& s) {
        // Three colours in 2-bit indexes, every index 3.
        connected(s).sendBytes(zrle(16, 16, cat({{3}, Bytes(9, 0x40), Bytes(4 * 16, 0xFF)})));
        bellThenEnd(s);
    });
    // Subencoding 130 is 128 + 2, runs over two colours. 0xFF is the run flag with index 127, and
    // 254 stands for a length of 255. With the single pixel of 0x7E that makes 256, exactly the
    // tile.
    add("ZrlePaletteRunIndexesBeyondThePaletteAreDrawn", {}, [zrle](ScriptedServer& s) {
        // Two colours; a run of 255 pixels of index 127, one pixel of index 126.
        connected(s).sendBytes(zrle(16, 16, cat({{130}, Bytes(6, 0x40), {0xFF, 254, 0x7E}})));
        bellThenEnd(s);
    });
    // The run's length bytes add up until one is not 255: 1 + 4 × 255 + 10 = 1031 pixels. The
    // surplus of 775 must be cut off at the tile's end, and the session must go on.
    add("ZrleRunPastTheTileIsCut", {}, [zrle](ScriptedServer& s) {
        // Plain RLE: one run of 1 + 255 × 4 + 10 pixels in a tile of 256.
        connected(s).sendBytes(zrle(16, 16, cat({{128, 1, 2, 3}, Bytes(4, 255), {10}})));
        bellThenEnd(s);
    });
    // ZRLE leaves 17 to 127 and 129 unused, so these are both ends of the range and the lone
    // value. The 768 bytes that follow would fill the tile, which rules out short data as the
    // cause.
    for (uint8_t subencoding : {uint8_t(17), uint8_t(127), uint8_t(129)})
        add("ZrleUnusedSubencoding" + std::to_string(subencoding), {15},
            [zrle, subencoding](ScriptedServer& s) {
                connected(s).sendBytes(zrle(16, 16, cat({{subencoding}, Bytes(16 * 16 * 3, 0)})));
                endStream(s);
            });
    add("ZrlePackedPaletteCutShort", {15}, [zrle](ScriptedServer& s) {
        // The tile needs 64 bytes of indexes and has 10. The rectangle's own length is true, so
        // the shortage shows only after inflating.
        connected(s).sendBytes(zrle(16, 16, cat({{3}, Bytes(9, 0x40), Bytes(10, 0)})));
        endStream(s);
    });
    add("ZrleThatInflatesTo256MiB", {15}, [](ScriptedServer& s) {
        const Bytes bomb = zlibOfZeros(256u << 20);
        // The screen fits in one tile of 64 × 64, and zeros make a valid raw tile of 1 + 64 × 48 ×
        // 3 = 9217 bytes. What lies beyond that is the surplus the client must not inflate in
        // full.
        connected(s).sendBytes(update(1, cat({rectHeader(0, 0, kWidth, kHeight, kVncEncodingZRLE),
                                              be32(uint32_t(bomb.size())), bomb})));
        endStream(s);
    });
    add("ZrleLengthOf4GiB", {15}, [](ScriptedServer& s) {
        connected(s).sendBytes(
            update(1, cat({rectHeader(0, 0, kWidth, kHeight, kVncEncodingZRLE), be32(k4GiB)})));
        junkThenEnd(s, 64);
    });

    // Zlib -------------------------------------------------------------------------------------
    add("ZlibThatInflatesTo256MiB", {14}, [](ScriptedServer& s) {
        const Bytes bomb = zlibOfZeros(256u << 20);
        // The rectangle needs 12288 bytes once inflated. This table expects 14 for the failure
        // here, where the same bomb in ZRLE gives 15.
        connected(s).sendBytes(update(1, cat({rectHeader(0, 0, kWidth, kHeight, kVncEncodingZlib),
                                              be32(uint32_t(bomb.size())), bomb})));
        endStream(s);
    });

    // Tight (TPIXELs of 3 bytes) ---------------------------------------------------------------
    auto tight = [](uint16_t w, uint16_t h, const Bytes& body) {
        return update(1, cat({rectHeader(0, 0, w, h, kVncEncodingTight), body}));
    };
    // Filter `filter` on stream 0, then `data` raw when short, else compressed.
    auto filtered = [](uint8_t filter, const Bytes& head, const Bytes& data) {
        // Tight sends data of fewer than 12 bytes uncompressed and without a length. In 0x40 the
        // filter bit is set and the stream number is 0.
        if (data.size() < 12) return cat({{0x40, filter}, head, data});
        const Bytes piece = deflatePiece(data);
        // A compact length holds 7 bits a byte, low bits first, with the top bit meaning that more
        // follows: 5000 is sent as 0x88 0x27.
        return cat({{0x40, filter}, head, compactLength(uint32_t(piece.size())), piece});
    };
    add("TightPaletteIndexBeyondThePalette", {15}, [tight, filtered](ScriptedServer& s) {
        // The palette byte is the count less one, so 2 means three colours and index 3 is one too
        // far. Eight indexes are under the limit of 12 and go uncompressed.
        connected(s).sendBytes(
            tight(4, 2, filtered(1, cat({{2}, Bytes(9, 0x40)}), {0, 1, 2, 3, 0, 1, 2, 0})));
        endStream(s);
    });
    add("TightPaletteOfOneColourWithIndexOne", {15}, [tight, filtered](ScriptedServer& s) {
        // A palette byte of 0 means one colour, which leaves 0 as the sole valid index. The bad
        // one is the last of 256, so it is missed unless all are checked.
        Bytes indexes(16 * 16, 0);
        indexes.back() = 1;
        connected(s).sendBytes(tight(16, 16, filtered(1, cat({{0}, {1, 2, 3}}), indexes)));
        endStream(s);
    });
    add("TightPaletteOf256ColoursIsDrawn", {}, [tight, filtered](ScriptedServer& s) {
        // The full palette runs from 0 to 255 and the indexes from 255 down to 0, so each entry is
        // used once. A count kept in 8 bits would wrap from 256 to 0.
        Bytes palette, indexes;
        for (int i = 0; i < 256; ++i) {
            palette.insert(palette.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
            indexes.push_back(uint8_t(255 - i));
        }
        connected(s).sendBytes(tight(16, 16, filtered(1, cat({{255}, palette}), indexes)));
        bellThenEnd(s);
    });
    add("TightTwoColourPaletteOfAnOddWidthIsDrawn", {}, [tight, filtered](ScriptedServer& s) {
        // 13 pixels a row: two bytes of bits, the last three bits padding.
        connected(s).sendBytes(
            tight(13, 9, filtered(1, cat({{1}, Bytes(6, 0x20)}), Bytes(2 * 9, 0xFF))));
        bellThenEnd(s);
    });
    add("TightGradientOfExtremeResidualsIsDrawn", {}, [tight, filtered](ScriptedServer& s) {
        // Residuals are added modulo 256 to a prediction clamped to 0 to 255. In the top row the
        // first pixel is 0 + 255 = 255 and the second 255 + 255 = 510, which leaves 254.
        connected(s).sendBytes(tight(8, 8, filtered(2, {}, Bytes(8 * 8 * 3, 0xFF))));
        bellThenEnd(s);
    });
    add("TightGradientThatInflatesTo256MiB", {15}, [tight](ScriptedServer& s) {
        const Bytes bomb = zlibOfZeros(256u << 20);
        // The bomb is compressed already, so the body is put together here and not by filtered.
        // The gradient needs 64 × 48 × 3 = 9216 bytes of the 256 MiB.
        connected(s).sendBytes(
            tight(kWidth, kHeight, cat({{0x40, 2}, compactLength(uint32_t(bomb.size())), bomb})));
        endStream(s);
    });
    add("TightGradientCutShort", {15}, [tight](ScriptedServer& s) {
        connected(s).sendBytes(
            tight(kWidth, kHeight, cat({{0x40, 2}, compactLength(5000), zeros(9)})));
        endStream(s);
    });
    add("TightUnknownFilter", {15}, [tight](ScriptedServer& s) {
        // Tight has the filters 0, 1 and 2; 7 names none of them.
        connected(s).sendBytes(tight(8, 8, {0x40, 7, 0, 0, 0}));
        endStream(s);
    });
    add("TightUnknownCompressionControl", {15}, [tight](ScriptedServer& s) {
        // The upper four bits select the kind of compression: 8 is a fill, 9 is JPEG and lower
        // values are basic. 0xA0 gives 10, which stands for nothing.
        connected(s).sendBytes(tight(8, 8, {0xA0, 0, 0, 0}));
        endStream(s);
    });
    add("TightJpegWhoseHeaderClaims30000Squared", {14}, [tight](ScriptedServer& s) {
        // Start of image and a baseline frame header of 30000 × 30000, three components.
        const Bytes jpeg = cat({{0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8},
                                be16(30000),
                                be16(30000),
                                {3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 0xFF, 0xD9}});
        // Decoded at 3 bytes a pixel the picture would take 2.7 GB, for a rectangle of 16 × 16.
        // The length sent is that of the whole picture, so the claim in its header is what must be
        // caught.
        connected(s).sendBytes(
            tight(16, 16, cat({{0x90}, compactLength(uint32_t(jpeg.size())), jpeg})));
        endStream(s);
    });
    add("TightJpegCutShort", {14}, [tight](ScriptedServer& s) {
        // 0x3FFFFF, 22 bits, is the largest compact length there is, about 4 MiB. Two bytes of the
        // picture follow.
        connected(s).sendBytes(tight(16, 16, cat({{0x90}, compactLength(0x3FFFFF), {0xFF, 0xD8}})));
        endStream(s);
    });

    // The same in 16-bit pixels (thousands of colours: 2-byte CPIXELs and TPIXELs).
    auto thousands = [](VncClient& c) { c.setColorMode(kVncColorModeThousandsOfColor); };
    add("ZrlePackedPaletteIndexesBeyondThePaletteIn16BitsAreDrawn", {}, [zrle](ScriptedServer& s) {
        // Palette entries shrink to 2 bytes, so three colours take 6, while the indexes stay at 64
        // bytes as in the 32-bit scenario.
        connected(s).sendBytes(zrle(16, 16, cat({{3}, Bytes(6, 0x40), Bytes(4 * 16, 0xFF)})));
        bellThenEnd(s);
    }).configure = thousands;
    add("TightGradientOfExtremeResidualsIn16BitsIsDrawn", {}, [tight, filtered](ScriptedServer& s) {
        // Each pixel's residual is 0xFFFF, the highest value in every colour component whatever
        // its width in bits.
        connected(s).sendBytes(tight(8, 8, filtered(2, {}, Bytes(8 * 8 * 2, 0xFF))));
        bellThenEnd(s);
    }).configure = thousands;
    add("CursorIn16BitsIsTaken", {}, [](ScriptedServer& s) {
        // The cursor is 4 × 4 × 2 + 4 = 36 bytes here. A client that still counted 4 bytes a pixel
        // would wait for 68 and take the Bell as part of it.
        connected(s).sendBytes(update(1, cat({rectHeader(1, 1, 4, 4, kVncPseudoEncodingCursor),
                                              Bytes(4 * 4 * 2, 0x7F), Bytes(4, 0xF0)})));
        bellThenEnd(s);
    }).configure = thousands;

    // Screen sizes -----------------------------------------------------------------------------
    // An empty screen has nothing to draw; the session goes on (a later rectangle would be
    // out of bounds).
    add("ServerInitOfAnEmptyScreenGoesOn", {}, [](ScriptedServer& s) {
        connected(s, 0, 0);
        bellThenEnd(s);
    });
    add("DesktopSizeOfAnEmptyScreenGoesOn", {}, [](ScriptedServer& s) {
        connected(s).sendBytes(update(1, rectHeader(0, 0, 0, 0, kVncPseudoEncodingDesktopSize)));
        bellThenEnd(s);
    });

    // More handshake lengths and half-open sockets ---------------------------------------------
    add("VersionIsNotRfb", {3}, [](ScriptedServer& s) {
        // The text is exactly 12 bytes, the length of a version string, so the greeting is read
        // whole and fails on its content, code 3, and not on missing data.
        s.sendText("HTTP/1.1 400");
        endStream(s);
    });
    add("Rfb33RefusalWithAReasonOf4GiB", {5}, [](ScriptedServer& s) {
        // In RFB 3.3 the server picks the security type itself and sends it as a 32-bit number. A
        // 0 there is a refusal with a reason, and must give the same code 5 as in 3.8.
        s.version("RFB 003.003\n").expectVersion("RFB 003.003\n");
        s.sendBytes(cat({be32(0), be32(k4GiB)}));
        junkThenEnd(s, 16);
    });
    add("ServerEndsItsSideInTheSecurityResult", {1}, [](ScriptedServer& s) {
        s.version("RFB 003.008\n")
            .expectVersion("RFB 003.008\n")
            .securityTypes({1})
            .expectBytes({1});
        // A security result is 4 bytes long; 2 arrive.
        s.sendBytes({0, 0});
        endStream(s);
    });
    add("ServerEndsItsSideInServerInit", {1}, [](ScriptedServer& s) {
        s.version("RFB 003.008\n")
            .expectVersion("RFB 003.008\n")
            .securityTypes({1})
            .expectBytes({1});
        // ServerInit has 24 bytes before the name, and the stream ends after 10, inside the pixel
        // format.
        s.securityResult(0).expectBytes({1}).sendBytes(
            cat({be16(kWidth), be16(kHeight), zeros(6)}));
        endStream(s);
    });
    HostileScenario& silentTypes =
        add("ServerFallsSilentInTheSecurityTypes", {1}, [](ScriptedServer& s) {
            // Three types are announced and one is sent, then nothing more. The time-out is
            // expected to give code 1 during the handshake, where inside a rectangle it gives 15.
            s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").sendBytes({3, 1});
            s.expectClosed(30s);
        });
    silentTypes.waitsForTimeout = true;

    // TLS, continued -----------------------------------------------------------------------------
    add("TlsHandshakeAnsweredWithAnRfbGreeting", {2}, [](ScriptedServer& s) {
        // The client waits for a TLS record at this point, and the greeting's first byte, the
        // letter R, is no record type.
        tlsOffer(s).sendText("RFB 003.008\n");
        endStream(s);
    });
    add("TlsServerWithoutASharedSuite", {2}, [](ScriptedServer& s) {
        refuseTls(tlsOffer(s), TlsServerVariant::NoSharedSuite);
        endStream(s);
    });
    HostileScenario& silentTls = add("ServerFallsSilentInTheTlsHandshake", {2},
                                     [](ScriptedServer& s) { tlsOffer(s).expectClosed(30s); });
    silentTls.waitsForTimeout = true;
    add("TlsSubTypeCountBeyondTheData", {1}, [](ScriptedServer& s) {
        // Once TLS is up, the list of sub-types has the form of the plain one, a count and then
        // the types. The lie is that of the table's first scenario, now read through TLS.
        startTls(tlsOffer(s)).sendBytes({255, 1, 2});
        endStream(s);
    });
    add("TlsSubTypeRefusalReasonOf4GiB", {5}, [](ScriptedServer& s) {
        startTls(tlsOffer(s)).sendBytes(cat({{0}, be32(k4GiB)}));
        junkThenEnd(s, 16);
    });
    add("TlsStreamEndsInServerInit", {1}, [](ScriptedServer& s) {
        // Ten of ServerInit's 24 fixed bytes go out encrypted. endStream then shuts the socket
        // beneath TLS, so the client sees the stream stop without a TLS closing message from that
        // step.
        startTls(tlsOffer(s)).securityTypes({1}).expectBytes({1});
        s.securityResult(0).expectBytes({1}).sendBytes(zeros(10));
        endStream(s);
    });

    // Apple pasteboard bomb -----------------------------------------------------------------------
    add("ApplePasteboardThatInflatesPast256MiBIsDropped", {}, [](ScriptedServer& s) {
        // Both lengths sent are true: 300 MiB inflated, and the compressed size that actually
        // follows. The client has to drop the text for being too large and still find the Bell
        // after it.
        const Bytes bomb = zlibOfZeros(300u << 20);
        connectedApple(s).sendBytes(
            cat({{31}, zeros(7), be32(300u << 20), be32(uint32_t(bomb.size())), bomb}));
        bellThenEnd(s);
    }).configure = withSessionSelection;
    return all;
}

}  // namespace

const std::vector<HostileScenario>& hostileScenarios() {
    // The table is built at the first call and never changed, so pointers handed out by
    // findHostileScenario last as long as the process.
    static const std::vector<HostileScenario> all = makeScenarios();
    return all;
}

const HostileScenario* findHostileScenario(const std::string& name) {
    // The name must match exactly. Null for an unknown one is what lets the program turn it down
    // before it runs or forks anything.
    for (const auto& scenario : hostileScenarios())
        if (scenario.name == name) return &scenario;
    return nullptr;
}

}  // namespace hostile
