// Apple's pasteboard stream: the uncompressed content of a pasteboard message (client and
// server message 31). All integers are big-endian u32:
//   type count T; T times: name length, name (UTF-8), 4 reserved bytes, attribute count A,
//   A times (key length, key, value length, value), data length D, D bytes of data.
// A preview carries no data (every D is 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/clipboard/VncPasteboardDictionary.h"

namespace velmora {

class VncZlibOutputStream;

// What a received stream may make the parser keep: further types are ignored, further
// attributes of a type read past, and longer texts cut.
inline constexpr uint32_t kVncPasteboardMaxTypes = 1024;
inline constexpr uint32_t kVncPasteboardMaxAttributes = 256;
inline constexpr uint32_t kVncPasteboardMaxTextLength = 64 * 1024;

// Appends the UTF-8 length of `string` as u32 and its bytes; answers the bytes appended
// (length + 4). The caller makes sure the length fits 32 bits.
uint64_t compress_pasteboard_string(VncZlibOutputStream& stream, const std::string& string);

// Encodes `pasteboard` (with `blank`, every data length as 0 and no data) and compresses it
// with a fresh deflate stream up to a sync-flush point. Nothing when a count, a length, the
// uncompressed size or the compressed size does not fit 32 bits, or zlib fails.
std::optional<std::vector<uint8_t>> VncPasteboardStreamEncode(
    const VncPasteboardDictionary& pasteboard, uint64_t& outputUncompressedSize, bool blank);

// Reads the stream in `bytes`; each representation's data is a range of `bytes` (sharing
// its owner). Never reads past the end: a length or count with fewer than 4 bytes left
// counts as 0 (and uses up what is left), a text or data field is cut to what remains, and
// reading stops when the bytes run out, whatever the counts claimed. Texts that are not
// UTF-8 have their bad bytes replaced by U+FFFD.
VncPasteboardDictionary VncPasteboardStreamParse(const VncPasteboardData& bytes);

}  // namespace velmora
