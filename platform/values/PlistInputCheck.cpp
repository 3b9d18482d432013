/*
 * Measures property-list bytes before they are parsed and reports through a string: empty means
 * accepted, otherwise a short reason. For the binary form the trailer is read first, because its
 * sizes and table position govern every later lookup. An explicit stack then walks from the top
 * object, asking BinaryGraph for one object's references at a time and folding nesting and
 * expanded size from child into parent. For XML, one forward scan over the tags keeps a depth
 * counter.
 */
#include "platform/values/PlistInputCheck.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform::detail {
namespace {

// The array also holds a terminating NUL, so comparisons use kMagicSize rather than sizeof.
constexpr char kBinaryMagic[] = "bplist00";
constexpr size_t kMagicSize = 8;
constexpr size_t kTrailerSize = 32;

// Most significant byte first: the bytes 01 02 give 258. Callers check bounds beforehand and keep
// `size` at 8 or less; more would shift the leading bytes out.
uint64_t readBigEndian(const uint8_t* p, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
    return value;
}

struct Trailer {
    size_t offsetSize = 0;
    size_t refSize = 0;
    uint64_t objectCount = 0;
    uint64_t topObject = 0;
    uint64_t offsetTable = 0;
};

// The binary format's object graph: where each object starts and which it refers to.
class BinaryGraph {
  public:
    // Only borrows the bytes, which must outlive the graph.
    explicit BinaryGraph(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // Must succeed before any other lookup: references() and keyHasNul() index the file with these
    // fields and do not check them again.
    std::string readTrailer() {
        // The least possible file is 42 bytes: magic, one object byte, one offset byte, trailer.
        // This also keeps the subtractions below from wrapping.
        if (bytes_.size() < kMagicSize + 1 + 1 + kTrailerSize) return "truncated";
        const uint8_t* t = bytes_.data() + bytes_.size() - kTrailerSize;
        trailer_.offsetSize = t[6];
        trailer_.refSize = t[7];
        trailer_.objectCount = readBigEndian(t + 8, 8);
        trailer_.topObject = readBigEndian(t + 16, 8);
        trailer_.offsetTable = readBigEndian(t + 24, 8);
        const uint64_t tableEnd = bytes_.size() - kTrailerSize;
        // At most 8 bytes fit the uint64_t result, and at least 1 keeps the later divisions from
        // dividing by zero.
        if (trailer_.offsetSize < 1 || trailer_.offsetSize > 8 || trailer_.refSize < 1 ||
            trailer_.refSize > 8)
            return "bad integer sizes in the trailer";
        if (trailer_.offsetTable <= kMagicSize || trailer_.offsetTable >= tableEnd)
            return "offset table out of range";
        // Dividing avoids the overflow that objectCount * offsetSize could cause. With tableEnd
        // 68, offsetTable 60 and 2-byte offsets, at most 4 objects fit.
        if (trailer_.objectCount == 0 ||
            trailer_.objectCount > (tableEnd - trailer_.offsetTable) / trailer_.offsetSize)
            return "object count out of range";
        if (trailer_.topObject >= trailer_.objectCount) return "top object out of range";
        return {};
    }

    const Trailer& trailer() const { return trailer_; }

    // Whether the object is an array or dictionary, and its references (keys then values
    // for a dictionary); false when the object is malformed.
    bool references(uint64_t object, bool& isContainer, std::vector<uint64_t>& refs,
                    std::string& problem) const {
        refs.clear();
        isContainer = false;
        // Objects live between the magic and the offset table, so the table's start bounds every
        // object read.
        const uint64_t end = trailer_.offsetTable;
        // Needs `object` below objectCount; the trailer checks then guarantee that this table
        // entry lies inside the file.
        uint64_t offset =
            readBigEndian(bytes_.data() + trailer_.offsetTable + object * trailer_.offsetSize,
                          trailer_.offsetSize);
        if (offset < kMagicSize || offset >= end)
            return fail(problem, "object offset out of range");
        // The high four bits give the kind and the low four a count: 0xD2 is a dictionary with two
        // entries.
        uint8_t marker = bytes_[offset];
        uint8_t kind = marker >> 4;
        bool isArray = kind == 0xA || kind == 0xB || kind == 0xC;
        bool isDictionary = kind == 0xD;
        // A leaf succeeds with no references; its own contents are not examined here.
        if (!isArray && !isDictionary) return true;
        isContainer = true;
        uint64_t count = marker & 0x0F;
        uint64_t position = offset + 1;
        // A count of 15 means the real one follows as an integer object, whose low four bits n say
        // it has 2^n bytes. DF 11 01 00 is a dictionary of 256 entries, with references starting 4
        // bytes after the object's offset.
        if (count == 0x0F) {
            if (position >= end) return fail(problem, "truncated count");
            uint8_t countMarker = bytes_[position];
            size_t countSize = size_t{1} << (countMarker & 0x0F);
            if ((countMarker >> 4) != 0x1 || countSize > 8 || end - position - 1 < countSize)
                return fail(problem, "bad count");
            count = readBigEndian(bytes_.data() + position + 1, countSize);
            position += 1 + countSize;
        }
        // Counts are compared by division, so a huge count cannot overflow. Once past this check,
        // doubling it for a dictionary is harmless and the reserve is bounded by the file's size.
        uint64_t available = (end - position) / trailer_.refSize;
        if (count > available || (isDictionary && count > available / 2))
            return fail(problem, "references run past the object area");
        uint64_t refCount = isDictionary ? count * 2 : count;
        refs.reserve(refCount);
        for (uint64_t i = 0; i < refCount; ++i) {
            uint64_t ref =
                readBigEndian(bytes_.data() + position + i * trailer_.refSize, trailer_.refSize);
            if (ref >= trailer_.objectCount) return fail(problem, "reference out of range");
            // libplist aborts on reading a key with a NUL inside.
            if (isDictionary && i < count && keyHasNul(ref))
                return fail(problem, "dictionary key with a NUL character");
            refs.push_back(ref);
        }
        return true;
    }

  private:
    // True for an ASCII or UTF-16 string object holding a zero character; other key objects
    // are libplist's to reject.
    bool keyHasNul(uint64_t object) const {
        // Reads the object header much as references() does, but answers false where it cannot be
        // read, so such a key is not reported from here.
        const uint64_t end = trailer_.offsetTable;
        uint64_t offset =
            readBigEndian(bytes_.data() + trailer_.offsetTable + object * trailer_.offsetSize,
                          trailer_.offsetSize);
        if (offset < kMagicSize || offset >= end) return false;
        uint8_t marker = bytes_[offset];
        uint8_t kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) return false;
        uint64_t count = marker & 0x0F;
        uint64_t position = offset + 1;
        if (count == 0x0F) {
            if (position >= end) return false;
            size_t countSize = size_t{1} << (bytes_[position] & 0x0F);
            if (countSize > 8 || end - position - 1 < countSize) return false;
            count = readBigEndian(bytes_.data() + position + 1, countSize);
            position += 1 + countSize;
        }
        // The count is in characters, so a UTF-16 string takes two bytes for each.
        const size_t unit = kind == 0x6 ? 2 : 1;
        const uint64_t available = (end - position) / unit;
        const uint8_t* p = bytes_.data() + position;
        // Stopping at `available` keeps the scan inside the object area when the string claims
        // more than is there.
        for (uint64_t i = 0; i < std::min(count, available); ++i) {
            // A UTF-16 unit is NUL only if both bytes are zero; 00 41 is the letter A.
            if (p[i * unit] == 0 && (unit == 1 || p[i * unit + 1] == 0)) return true;
        }
        return false;
    }

    // Returns false so that callers can record the reason and leave in one statement.
    static bool fail(std::string& problem, const char* what) {
        problem = what;
        return false;
    }

    std::span<const uint8_t> bytes_;
    Trailer trailer_;
};

}  // namespace

bool isBinaryPlist(std::span<const uint8_t> bytes) {
    // The size test comes first so that memcmp never reads past a short or empty input.
    return bytes.size() >= kMagicSize && std::memcmp(bytes.data(), kBinaryMagic, kMagicSize) == 0;
}

// Shared references multiply: if A refers twice to B and B twice to a leaf, B expands to 3 objects
// and A to 7, though the file holds three. Depths are 0 for the leaf, 1 for B and 2 for A.
std::string checkBinaryPlist(std::span<const uint8_t> bytes, size_t maxDepth, uint64_t maxObjects) {
    BinaryGraph graph(bytes);
    if (auto problem = graph.readTrailer(); !problem.empty()) return problem;
    const uint64_t count = graph.trailer().objectCount;

    // Depth-first over the graph from the top object, remembering for each object the
    // deepest nesting and the number of objects it expands to once shared references are
    // copied.
    enum State : uint8_t { Unvisited, Open, Done };
    // One slot per object; readTrailer() has already bounded the count by the file's size.
    std::vector<State> state(count, Unvisited);
    std::vector<uint32_t> depth(count, 0);
    std::vector<uint64_t> expanded(count, 0);
    // A container still being walked; `next` is the index of the reference to follow when it is on
    // top again.
    struct Frame {
        uint64_t object;
        std::vector<uint64_t> refs;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    // enter() pushes only while fewer than maxDepth frames are open, so the stack never
    // reallocates.
    stack.reserve(maxDepth + 1);
    std::string problem;

    // Starts an unvisited object. A leaf is finished at once, while a container is pushed and left
    // Open; the caller tells them apart by the state. False means `problem` is set.
    auto enter = [&](uint64_t object) -> bool {
        Frame frame{object, {}, 0};
        bool isContainer = false;
        if (!graph.references(object, isContainer, frame.refs, problem)) return false;
        if (!isContainer) {
            state[object] = Done;
            depth[object] = 0;
            expanded[object] = 1;
            return true;
        }
        if (stack.size() >= maxDepth) {
            problem = "nested too deeply";
            return false;
        }
        state[object] = Open;
        depth[object] = 1;
        expanded[object] = 1;
        stack.push_back(std::move(frame));
        return true;
    };

    if (!enter(graph.trailer().topObject)) return problem;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.refs.size()) {
            // Copied out because the pop destroys the frame.
            uint64_t finished = frame.object;
            state[finished] = Done;
            stack.pop_back();
            if (!stack.empty()) {
                uint64_t parent = stack.back().object;
                depth[parent] = std::max(depth[parent], depth[finished] + 1);
                // Capping at maxObjects + 1 stops repeated sharing from overflowing the sum yet
                // still marks it as too large. The mark carries up through each parent, so the
                // check after the loop sees it.
                expanded[parent] = std::min(expanded[parent] + expanded[finished], maxObjects + 1);
            }
            continue;
        }
        // The index advances before the child is entered, so the parent resumes at its following
        // reference.
        uint64_t child = frame.refs[frame.next++];
        uint64_t parent = frame.object;
        // Open objects are exactly those on the stack, so meeting one again closes a loop. A
        // container merely shared by siblings is Done by then and passes.
        if (state[child] == Open) return "reference cycle";
        if (state[child] == Unvisited) {
            if (!enter(child)) return problem;
            if (state[child] == Open) continue;  // finished later, when its frame pops
        }
        // Reached for leaves and for objects already Done; a repeated reference is counted again,
        // since each one becomes a copy.
        depth[parent] = std::max(depth[parent], depth[child] + 1);
        expanded[parent] = std::min(expanded[parent] + expanded[child], maxObjects + 1);
        if (expanded[parent] > maxObjects) return "expands to too many objects";
    }
    uint64_t top = graph.trailer().topObject;
    // The stack limit alone misses shared containers, which are not re-entered. With maxDepth 3,
    // let the top refer to X, which holds one array, then to A, which holds B, which holds X: the
    // stack never exceeds 3, but the depth is 5.
    if (depth[top] > maxDepth) return "nested too deeply";
    if (expanded[top] > maxObjects) return "expands to too many objects";
    return {};
}

// Measures nesting only, in one pass; mismatched or malformed tags are not reported.
std::string checkXmlPlistDepth(std::span<const uint8_t> bytes, size_t maxDepth) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A missing terminator yields the end of the text, which ends the outer loop.
    auto skipPast = [&](size_t from, std::string_view marker) {
        size_t at = text.find(marker, from);
        return at == std::string_view::npos ? text.size() : at + marker.size();
    };
    size_t depth = 0;
    size_t position = 0;
    while ((position = text.find('<', position)) != std::string_view::npos) {
        // The order of these tests matters: comments and CDATA also start with "<!", so they must
        // be recognised before the DOCTYPE branch.
        std::string_view rest = text.substr(position);
        if (rest.starts_with("<?")) {
            position = skipPast(position + 2, "?>");
        } else if (rest.starts_with("<!--")) {
            // Searching after the four opening characters keeps "<!-->" from counting as a closed
            // comment.
            position = skipPast(position + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            position = skipPast(position + 9, "]]>");
        } else if (rest.starts_with("<!")) {
            // DOCTYPE, with or without an internal subset.
            size_t close = text.find('>', position);
            // A "[" before the first ">" opens an internal subset, whose declarations contain ">"
            // themselves, so the end to look for is "]>".
            size_t bracket = text.find('[', position);
            if (bracket != std::string_view::npos && bracket < close)
                position = skipPast(bracket, "]>");
            else
                position = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            // The name keeps its slash: a closing tag gives "/array", and "<array/>" gives
            // "array/", which matches neither test below.
            size_t nameEnd = text.find_first_of(" \r\n\t<>", position + 1);
            if (nameEnd == std::string_view::npos) break;
            std::string_view name = text.substr(position + 1, nameEnd - position - 1);
            size_t close = text.find_first_of("<>", nameEnd);
            // Catches "<array />", where the name is plain "array" but the tag opens nothing.
            bool selfClosing =
                close != std::string_view::npos && text[close] == '>' && text[close - 1] == '/';
            if (!selfClosing && (name == "array" || name == "dict")) {
                if (++depth > maxDepth) return "nested too deeply";
            } else if ((name == "/array" || name == "/dict") && depth > 0) {
                // Reached only with depth above zero, so a stray closing tag cannot wrap the
                // unsigned counter.
                --depth;
            }
            // Resumes at the name's end, not past it, because that character may be the "<" of the
            // next tag.
            position = nameEnd;
        }
    }
    return {};
}

}  // namespace platform::detail
