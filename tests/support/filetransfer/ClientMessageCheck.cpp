/*
 * Checks messages sent by a client field by field and extracts their values. Each reader returns
 * the first Fault it meets, with an offset inside the message and a text, or an empty Fault when
 * all holds. File-transfer messages go through readClientHeader first, and the reader for the body
 * then relies on the header being there; the two drag messages have their own header and are
 * checked whole. Sizes are tested before fields are read, since the field helpers do no bounds
 * checks. describeFault finally turns the offset into a stream position.
 */
#include "tests/support/filetransfer/ClientMessageCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/filetransfer/DragInfoList.h"
#include "tests/support/filetransfer/StreamInflater.h"

namespace testsupport::filetransfer {

namespace {

// The largest inflated drag-in list a checker accepts.
constexpr size_t kMaxDraginList = 16 << 20;

// Reads big-endian, so 00 00 01 2C gives 300. The caller must have made sure that at + width lies
// within the message, and width may be at most 8.
uint64_t readField(const Bytes& m, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | m[at + i];
    return value;
}

// The longest result is 0x, sixteen digits and the closing NUL, 19 characters, which fits the
// buffer.
std::string hex(uint64_t value) {
    char s[24];
    snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(value));
    return s;
}

// A field that must hold `expected`.
Fault field(const Bytes& m, size_t at, size_t width, uint64_t expected, std::string_view name) {
    uint64_t got = readField(m, at, width);
    // An empty Fault means success, which lets callers chain these checks and return at the first
    // one that failed.
    if (got == expected) return {};
    return {at, std::string(name) + ": expected " + std::to_string(expected) + ", got " +
                    std::to_string(got) + " (" + hex(got) + ")"};
}

// The fault points just past the last byte, where the first absent byte would be.
Fault tooShort(const Bytes& m, size_t wanted, std::string_view name) {
    return {m.size(), std::string(name) + ": " + std::to_string(m.size()) +
                          " bytes, expected at least " + std::to_string(wanted)};
}

}  // namespace

// A fault counts from the start of its message; adding the message's own offset makes it findable
// in the whole stream. Offset 1000 and fault 20 give 1020.
std::string describeFault(const ClientMessage& message, const Fault& fault) {
    return "at offset " + std::to_string(message.offset + fault.at) + ": " + fault.what;
}

// Decodes each sequence and checks the resulting code point, so a correct bit pattern alone is not
// enough. Empty input passes, and so does a NUL byte, which is why callers look for NUL
// themselves.
bool isUtf8(const Bytes& b) {
    // Smallest code point that needs 1, 2 or 3 further bytes, indexed by that count. It rejects
    // overlong forms: C0 AF decodes to 0x2F, below 0x80.
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < b.size();) {
        uint8_t c = b[i];
        size_t more;
        uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            more = 1, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, code = c & 0x07;
        } else {
            return false;
        }
        // The lead byte is still counted in the rest, so `more` further bytes need a rest of at
        // least more + 1.
        if (b.size() - i <= more) return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            code = code << 6 | (b[i + k] & 0x3F);
        }
        // Besides overlong forms this refuses surrogates, such as ED A0 80 for 0xD800, and the
        // values above 0x10FFFF that the four-byte pattern could still hold.
        if (code < kSmallest[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

// Must succeed before a file-transfer body is read. The outputs are set only when all checks hold.
Fault readClientHeader(const Bytes& m, uint16_t& subtype, uint32_t& sequence) {
    if (m.size() < kHeaderSize) return tooShort(m, kHeaderSize, "file-transfer header");
    if (Fault f = field(m, 0, 1, kFileTransferMessage, "message type"); f.failed()) return f;
    if (Fault f = field(m, 1, 1, 0, "header byte 1"); f.failed()) return f;
    // The length counts what follows the length field itself, which ends at byte 6: a message of
    // 40 bytes must announce 34.
    if (Fault f = field(m, 2, 4, m.size() - 6, "header length"); f.failed()) return f;
    if (Fault f = field(m, 6, 2, 1, "header always-1 field"); f.failed()) return f;
    subtype = readBe16(m, 8);
    sequence = readBe32(m, 10);
    return {};
}

// Handles both requests that carry a path; they differ in the subtype and in the flag, 1 for a
// download and 0 for an upload. `path` is left alone unless everything is valid.
Fault readPathRequest(const Bytes& m, uint16_t subtype, std::string& path) {
    const char* name = subtype == kDownloadRequest ? "download request" : "upload offer";
    if (m.size() < kHeaderSize + 11) return tooShort(m, kHeaderSize + 11, name);
    std::string n(name);
    if (Fault f = field(m, 8, 2, subtype, n + " subtype"); f.failed()) return f;
    if (Fault f = field(m, 14, 4, subtype == kDownloadRequest ? 1 : 0, n + " flag"); f.failed())
        return f;
    if (Fault f = field(m, 18, 2, 0, n + " zero field"); f.failed()) return f;
    // 24 bytes come before the path and one NUL after it, hence 25. A message of 30 bytes has a
    // path of 5, at offsets 24 to 28. The size check above keeps the subtraction from wrapping.
    if (Fault f = field(m, 20, 4, m.size() - 25, n + " path length"); f.failed()) return f;
    if (Fault f = field(m, m.size() - 1, 1, 0, n + " NUL after the path"); f.failed()) return f;
    Bytes bytes(m.begin() + 24, m.end() - 1);
    if (bytes.empty()) return {20, n + ": empty path"};
    // An inner NUL would cut the path short for code that treats it as a C string, so the whole
    // range is searched.
    if (auto nul = std::find(bytes.begin(), bytes.end(), 0); nul != bytes.end())
        return {24 + static_cast<size_t>(nul - bytes.begin()), n + ": NUL inside the path"};
    if (!isUtf8(bytes)) return {24, n + ": path is not UTF-8"};
    path.assign(bytes.begin(), bytes.end());
    return {};
}

// Expects a message that readClientHeader has accepted; the body size is found by subtracting the
// header size.
Fault readBareHeader(const Bytes& m, std::string_view name) {
    if (m.size() != kHeaderSize) {
        return {kHeaderSize, std::string(name) + ": " + std::to_string(m.size() - kHeaderSize) +
                                 " body bytes, expected none"};
    }
    return {};
}

// The body size must match exactly, so after the first check each fixed offset is in range. `s` is
// filled before the last two comparisons and can hold values even when a fault is returned.
Fault readSummary(const Bytes& m, Summary& s) {
    if (m.size() != kHeaderSize + kSummaryBodySize) {
        return {
            std::min(m.size(), kHeaderSize + kSummaryBodySize),
            "summary: body of " + std::to_string(m.size() - kHeaderSize) + " bytes, expected 52"};
    }
    const size_t b = kHeaderSize;
    struct Zero {
        size_t at;
        const char* name;
    };
    if (Fault f = field(m, b, 4, 0, "summary \"1 or 0 field\""); f.failed()) return f;
    // Offsets are relative to the body, and each of these fields is four bytes wide.
    for (Zero z : {Zero{4, "zero_a"}, Zero{24, "zero_c"}, Zero{32, "zero_d"}, Zero{40, "zero_e"},
                   Zero{48, "zero_f"}}) {
        if (Fault f = field(m, b + z.at, 4, 0, std::string("summary ") + z.name); f.failed())
            return f;
    }
    s.oneOrZero = 0;
    s.totalBytes = readBe64(m, b + 8);
    s.bytesOnDisk = readBe64(m, b + 16);
    s.files = readBe32(m, b + 28);
    s.filesAgain = readBe32(m, b + 36);
    s.directories = readBe32(m, b + 44);
    // The total and the file count are each sent twice; the second copy is compared with the
    // first, so a difference is reported at the second.
    if (Fault f = field(m, b + 16, 8, s.totalBytes, "summary bytes on disk (the total again)");
        f.failed())
        return f;
    if (Fault f = field(m, b + 36, 4, s.files, "summary second file count"); f.failed()) return f;
    return {};
}

// Works from fixed fields to variable ones: type, zero fields, values, rules that depend on the
// type, then the name and link target. The lengths are proved against the message size before the
// name is cut out.
Fault readDescription(const Bytes& m, Description& d) {
    const size_t b = kHeaderSize;
    // The two extra bytes are the shortest possible name and its NUL.
    if (m.size() < b + kDescriptionFixedSize + 2)
        return tooShort(m, b + kDescriptionFixedSize + 2, "description");
    // Clears what an earlier call left, such as a link target, before new values go in.
    d = Description{};
    d.type = m[b];
    if (d.type < kItemFile || d.type > kItemSymbolicLink)
        return {b, "description item type: " + std::to_string(d.type) + ", expected 1, 2 or 3"};
    struct Zero {
        size_t at, width;
        const char* name;
    };
    for (Zero z : {Zero{1, 1, "zero_a"}, Zero{34, 8, "zero_b"}, Zero{50, 2, "zero_c"},
                   Zero{56, 4, "zero_d"}, Zero{64, 4, "zero_e"}, Zero{72, 4, "zero_f"},
                   Zero{80, 8, "zero_g"}, Zero{96, 2, "zero_h"}}) {
        if (Fault f = field(m, b + z.at, z.width, 0, std::string("description ") + z.name);
            f.failed())
            return f;
    }
    Attributes& a = d.attributes;
    std::copy(m.begin() + b + 2, m.begin() + b + 34, a.finderInfo.begin());
    d.size = readBe64(m, b + 42);
    a.creation = readBe32(m, b + 52);
    a.modification = readBe32(m, b + 60);
    a.statusChange = readBe32(m, b + 68);
    a.access = readBe32(m, b + 76);
    d.word88 = readBe32(m, b + 88);
    d.nesting = readBe16(m, b + 92);
    a.mode = readBe16(m, b + 94);
    uint32_t nameLength = readBe32(m, b + 98);
    uint16_t targetField = readBe16(m, b + 102);
    bool link = d.type == kItemSymbolicLink;
    if (d.type != kItemFile) {
        if (Fault f = field(m, b + 42, 8, 0, "description size of a directory or link"); f.failed())
            return f;
    }
    // This word depends on the type: 0 for a file, 16 for a directory or a link.
    if (Fault f = field(m, b + 88, 4, d.type == kItemFile ? 0 : 16, "description word at 88");
        f.failed())
        return f;
    // The mode carries the file type next to the permissions, and it must agree with the item
    // type. A plain file with permissions 0644 has 0x81A4. The mode of a link is not checked.
    if (d.type == kItemFile && (a.mode & S_IFMT) != S_IFREG)
        return {b + 94, "description mode " + hex(a.mode) + " of a file lacks S_IFREG"};
    if (d.type == kItemDirectory && (a.mode & S_IFMT) != S_IFDIR)
        return {b + 94, "description mode " + hex(a.mode) + " of a directory lacks S_IFDIR"};
    if (!link) {
        if (Fault f = field(m, b + 102, 2, 0, "description target field of a non-link"); f.failed())
            return f;
    }
    size_t rest = m.size() - b - kDescriptionFixedSize;
    // The name has its NUL, and a link adds targetField + 1 bytes. A link with name length 4 and
    // target field 9 needs 5 + 10 = 15. The sum is done in size_t so that a huge name length does
    // not wrap at 32 bits.
    size_t want = size_t{nameLength} + 1 + (link ? size_t{targetField} + 1 : 0);
    if (rest != want) {
        std::string fields = "description name length " + std::to_string(nameLength);
        if (link) fields += " and target field " + std::to_string(targetField);
        return {b + 98, fields + " need " + std::to_string(want) +
                            " bytes after the fixed part, the message has " + std::to_string(rest)};
    }
    const size_t nameAt = b + kDescriptionFixedSize;
    d.name.assign(m.begin() + nameAt, m.begin() + nameAt + nameLength);
    if (Fault f = field(m, nameAt + nameLength, 1, 0, "NUL after the description name"); f.failed())
        return f;
    if (d.name.empty()) return {b + 98, "description name is empty"};
    if (auto nul = std::find(d.name.begin(), d.name.end(), 0); nul != d.name.end())
        return {nameAt + static_cast<size_t>(nul - d.name.begin()), "NUL inside the name"};
    if (!isUtf8(d.name)) return {nameAt, "description name is not UTF-8"};
    if (auto colon = std::find(d.name.begin(), d.name.end(), ':'); colon != d.name.end())
        return {nameAt + static_cast<size_t>(colon - d.name.begin()),
                "\":\" in a name on the wire (a local \":\" goes out as \"/\")"};
    // These two names mean the directory itself and its parent, so they cannot name an item.
    if (d.name == text(".") || d.name == text(".."))
        return {nameAt, "description name \"" + std::string(d.name.begin(), d.name.end()) + "\""};
    if (link) {
        // Takes all that is left, which the size check has fixed at targetField + 1 bytes; no
        // closing NUL is split off.
        d.linkTarget.assign(m.begin() + nameAt + nameLength + 1, m.end());
        if (!isUtf8(d.linkTarget)) return {nameAt + nameLength + 1, "link target is not UTF-8"};
    }
    return {};
}

// The body is a four-byte length and the data. A length of 0 is accepted and gives empty data.
Fault readFileData(const Bytes& m, Bytes& data) {
    if (m.size() < kHeaderSize + 4) return tooShort(m, kHeaderSize + 4, "file data");
    if (Fault f = field(m, kHeaderSize, 4, m.size() - kHeaderSize - 4, "file data length");
        f.failed())
        return f;
    data.assign(m.begin() + kHeaderSize + 4, m.end());
    return {};
}

// Has no file-transfer header: a type byte, three zero bytes and a handle, which must not be 0.
Fault readDragoutBegin(const Bytes& m, uint32_t& handle) {
    if (m.size() != 8) return tooShort(m, 8, "drag-out begin");
    if (Fault f = field(m, 0, 1, kClientDragoutBegin, "message type"); f.failed()) return f;
    if (Fault f = field(m, 1, 3, 0, "drag-out begin bytes 1-3"); f.failed()) return f;
    handle = readBe32(m, 4);
    if (handle == 0) return {4, "drag-out begin handle is 0"};
    return {};
}

// Checks the header, then the compressed bytes, then the inflated list, as each step needs the one
// before it. `urls` is filled by parseDraginList at the very end.
Fault readDraginBegin(const Bytes& m, uint32_t& handle, std::vector<std::string>& urls) {
    if (m.size() < kDragHeaderSize) return tooShort(m, kDragHeaderSize, "drag-in begin");
    if (Fault f = field(m, 0, 1, kClientDraginBegin, "message type"); f.failed()) return f;
    if (Fault f = field(m, 1, 3, 0, "drag-in begin bytes 1-3"); f.failed()) return f;
    handle = readBe32(m, 4);
    if (handle == 0) return {4, "drag-in begin handle is 0"};
    if (Fault f = field(m, 12, 4, m.size() - kDragHeaderSize, "drag-in compressed length");
        f.failed())
        return f;
    uint32_t announced = readBe32(m, 8);
    Bytes compressed(m.begin() + kDragHeaderSize, m.end());
    static const Bytes kSyncTail = {0x00, 0x00, 0xFF, 0xFF};
    // The size test comes first so that stepping back four bytes from the end stays inside the
    // buffer; it also demands at least two bytes before the flush marker.
    if (compressed.size() < 6 ||
        !std::equal(kSyncTail.begin(), kSyncTail.end(), compressed.end() - kSyncTail.size()))
        return {m.size(), "drag-in list does not end with a sync flush (00 00 ff ff)"};
    StreamInflater inflater;
    Bytes list;
    std::string why;
    // The inflated size the client announced is the limit, but never more than kMaxDraginList, so
    // a large number in the header cannot ask for unbounded output.
    if (!inflater.inflate(compressed, list, std::min<size_t>(announced, kMaxDraginList), why))
        return {kDragHeaderSize, "drag-in list: " + why};
    // The list must end in a flush with the zlib stream still open; a finished stream is a fault
    // even if its contents are right.
    if (inflater.ended())
        return {m.size(), "drag-in list ends the zlib stream instead of a sync flush"};
    // Compares the announced size with what really came out, which catches a list that is shorter
    // than promised.
    if (Fault f = field(m, 8, 4, list.size(), "drag-in inflated length"); f.failed()) return f;
    size_t at = 0;
    // A position in the inflated list has no matching offset in the compressed message, so the
    // fault points to the start of the data and the text gives the list position.
    if (std::string wrong = parseDraginList(list, urls, at); !wrong.empty())
        return {kDragHeaderSize, wrong + " (at byte " + std::to_string(at) + " of the list)"};
    return {};
}

}  // namespace testsupport::filetransfer
