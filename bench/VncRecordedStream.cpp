/*
 * Splits a recorded RFB server stream into messages and rectangles by working out each length,
 * without inflating or decoding anything. parse() moves one Cursor through the handshake and then
 * from message to message. It collects an update's rectangles, zlib pieces and JPEG spans in local
 * vectors and adds them to the result only when the whole update was there. A wrong length would
 * misplace all that follows. The pixel totals are worked out later from the stored rectangles.
 */
#include "bench/VncRecordedStream.h"

#include <cstring>

namespace velmora::bench {

namespace {

// Reads big-endian values; past the end every read gives 0 and `ok` turns false.
struct Cursor {
    std::span<const uint8_t> bytes;
    uint64_t at = 0;
    // Once false it stays false, as has() tests it first, so a caller can make several reads and
    // check once at the end.
    bool ok = true;

    // at never passes the size, so the subtraction cannot wrap, whereas at + n could for a huge n.
    bool has(uint64_t n) const { return ok && bytes.size() - at >= n; }
    std::span<const uint8_t> take(uint64_t n) {
        if (!has(n)) {
            ok = false;
            return {};
        }
        auto piece = bytes.subspan(at, n);
        at += n;
        return piece;
    }
    uint32_t u8() {
        auto p = take(1);
        return ok ? p[0] : 0;
    }
    uint32_t u16() {
        auto p = take(2);
        return ok ? uint32_t(p[0]) << 8 | p[1] : 0;
    }
    uint32_t u32() {
        auto p = take(4);
        return ok ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3] : 0;
    }
    // Tight's compact length.
    uint32_t compact() {
        // Seven bits from each of the first two bytes, whose top bit says another follows, and all
        // eight of the third, so at most 4194303. The bytes 0x90 0x4E give 16 + (78 << 7) = 10000.
        uint32_t length = 0;
        for (int i = 0; i < 3; ++i) {
            const uint32_t byte = u8();
            if (i == 2) return length | byte << 14;
            length |= (byte & 0x7F) << (7 * i);
            if (!(byte & 0x80)) break;
        }
        return length;
    }
};

constexpr int32_t kRaw = 0, kCopyRect = 1, kZlib = 6, kTight = 7, kZRLE = 16;
constexpr int32_t kRichCursor = -239, kXCursor = -240, kDesktopSize = -223, kLastRect = -224,
                  kPointerPos = -232, kExtendedDesktopSize = -308, kAppleCursorPosition = 1100;

}  // namespace

std::optional<VncRecordedStream> VncRecordedStream::parse(std::span<const uint8_t> bytes,
                                                          uint32_t bitsPerPixel,
                                                          std::string& error) {
    VncRecordedStream stream;
    stream.totalBytes_ = bytes.size();
    Cursor in{bytes};
    const uint32_t bpp = bitsPerPixel / 8;
    // Tight sends a 32-bit pixel as three bytes, without the unused one; other sizes go whole.
    const uint32_t tpixel = bitsPerPixel == 32 ? 3 : bpp;

    auto version = in.take(12);
    if (!in.ok || std::memcmp(version.data(), "RFB 003.", 8) != 0) {
        error = "no RFB version string";
        return std::nullopt;
    }
    // Three decimal digits, so 003.008 gives 8. From 7 on the server sends a list of security
    // types; before that it names one in four bytes.
    const int minor = (version[8] - '0') * 100 + (version[9] - '0') * 10 + (version[10] - '0');
    if (minor >= 7) {
        const uint32_t count = in.u8();
        bool none = false;
        for (uint32_t i = 0; i < count; ++i) none |= in.u8() == 1;
        if (!none) {
            error = "the server offered no None security";
            return std::nullopt;
        }
        // A stream cut here reads as 0 and passes; the in.ok test after the handshake catches it.
        if (minor >= 8 && in.u32() != 0) {
            error = "the security handshake failed";
            return std::nullopt;
        }
    } else if (in.u32() != 1) {
        error = "the server asked for security other than None";
        return std::nullopt;
    }
    stream.width_ = in.u16();
    stream.height_ = in.u16();
    in.take(16);
    in.take(in.u32());
    if (!in.ok) {
        error = "the stream ends inside the handshake";
        return std::nullopt;
    }

    // Outlives rectangles and updates: a reset may come with a rectangle that has no data for that
    // stream, and is held until the stream's next piece.
    bool tightReset[4] = {false, false, false, false};
    while (in.ok && in.at < bytes.size()) {
        const uint64_t messageStart = in.at;
        const uint32_t type = in.u8();
        if (type == 0) {
            in.u8();
            const uint32_t count = in.u16();
            std::vector<Rect> rects;
            std::vector<ZlibPiece> pieces;
            std::vector<std::span<const uint8_t>> jpegs;
            for (uint32_t i = 0; i < count && in.ok; ++i) {
                const uint64_t rectStart = in.at;
                // Braces evaluate their initialisers from left to right, which these reads in wire
                // order depend on.
                Rect rect{uint16_t(in.u16()),
                          uint16_t(in.u16()),
                          uint16_t(in.u16()),
                          uint16_t(in.u16()),
                          int32_t(in.u32()),
                          0,
                          0};
                rect.offset = in.at;
                const uint64_t w = rect.width, h = rect.height;
                bool last = false;
                switch (rect.encoding) {
                    case kRaw:
                        in.take(w * h * bpp);
                        break;
                    case kCopyRect:
                        in.take(4);
                        break;
                    case kZlib:
                    case kZRLE: {
                        const bool zrle = rect.encoding == kZRLE;
                        auto data = in.take(in.u32());
                        pieces.push_back({zrle ? 16 : 0, false, data, zrle ? 0 : w * h * bpp});
                        break;
                    }
                    case kTight: {
                        const uint32_t control = in.u8();
                        for (int s = 0; s < 4; ++s)
                            if (control & (1u << s)) tightReset[s] = true;
                        // The high four bits choose the form: 8 is a single fill colour, 9 a JPEG,
                        // and 0 to 7 pixel data whose low two bits pick the zlib stream. 0x50 is
                        // kind 5: stream 1, with a filter byte to follow.
                        const uint32_t kind = control >> 4;
                        if (kind == 8) {
                            in.take(tpixel);
                        } else if (kind == 9) {
                            jpegs.push_back(in.take(in.compact()));
                        } else if (kind <= 7) {
                            const int s = int(kind & 3);
                            const uint32_t filter = (control & 0x40) ? in.u8() : 0;
                            uint64_t size = w * h * tpixel;
                            if (filter == 1) {
                                // The palette's count is sent less one. Two colours take one bit
                                // per pixel with rows padded to whole bytes, more take a byte
                                // each: 10x3 needs 6 or 30 bytes.
                                const uint32_t colours = in.u8() + 1;
                                in.take(uint64_t(colours) * tpixel);
                                size = colours == 2 ? h * ((w + 7) / 8) : w * h;
                            }
                            // Under 12 bytes Tight sends the data as it is, with no length and no
                            // zlib, so no piece is recorded and a pending reset stays pending.
                            if (size < 12) {
                                in.take(size);
                            } else {
                                auto data = in.take(in.compact());
                                pieces.push_back({70 + s, tightReset[s], data, size});
                                tightReset[s] = false;
                            }
                        } else {
                            error = "an unknown Tight control byte";
                            in.ok = false;
                        }
                        break;
                    }
                    case kRichCursor:
                        // Pixels, then a one-bit mask with padded rows: 10x4 at 32 bits is 160 + 8
                        // bytes.
                        in.take(w * h * bpp + (w + 7) / 8 * h);
                        break;
                    case kXCursor:
                        // Two three-byte colours and two bitmaps; an empty cursor sends nothing,
                        // not even the colours.
                        if (w > 0 && h > 0) in.take(6 + 2 * ((w + 7) / 8) * h);
                        break;
                    case kExtendedDesktopSize: {
                        const uint32_t screens = in.u8();
                        in.take(3 + 16ull * screens);
                        break;
                    }
                    case kDesktopSize:
                    case kPointerPos:
                    case kAppleCursorPosition:
                        break;
                    case kLastRect:
                        last = true;
                        break;
                    default:
                        error = "an encoding this walker does not know: " +
                                std::to_string(rect.encoding);
                        in.ok = false;
                }
                rect.wireBytes = in.at - rectStart;
                rects.push_back(rect);
                if (last) break;
            }
            // An update that was cut off or not understood is dropped whole, and the walk ends
            // with what came before; error may then be set although a stream is returned.
            if (!in.ok) {
                stream.trailing_ = bytes.size() - messageStart;
                break;
            }
            ++stream.updates_;
            stream.rects_.insert(stream.rects_.end(), rects.begin(), rects.end());
            stream.zlibPieces_.insert(stream.zlibPieces_.end(), pieces.begin(), pieces.end());
            stream.jpegs_.insert(stream.jpegs_.end(), jpegs.begin(), jpegs.end());
        } else if (type == 1) {
            in.u8();
            in.u16();
            in.take(6ull * in.u16());
        } else if (type == 2) {
            // Bell
        } else if (type == 3) {
            in.take(3);
            in.take(in.u32());
        } else {
            // Without a known length the next message cannot be found, so the rest counts as
            // trailing.
            error = "an unknown server message " + std::to_string(type);
            stream.trailing_ = bytes.size() - messageStart;
            break;
        }
        if (!in.ok && stream.trailing_ == 0) stream.trailing_ = bytes.size() - messageStart;
    }
    return stream;
}

uint64_t VncRecordedStream::decodedPixels() const {
    uint64_t total = 0;
    for (const auto& [encoding, pixels] : pixelsByEncoding()) total += pixels;
    return total;
}

std::map<int32_t, uint64_t> VncRecordedStream::pixelsByEncoding() const {
    std::map<int32_t, uint64_t> pixels;
    for (const auto& rect : rects_) {
        // No default: cursor, screen-size and other pseudo rectangles may have a width and height
        // but carry no screen pixels.
        switch (rect.encoding) {
            case kRaw:
            case kCopyRect:
            case kZlib:
            case kTight:
            case kZRLE:
                pixels[rect.encoding] += uint64_t(rect.width) * rect.height;
                break;
        }
    }
    return pixels;
}

}  // namespace velmora::bench
