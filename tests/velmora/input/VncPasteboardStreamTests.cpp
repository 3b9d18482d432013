// The pasteboard stream: its encoding, a parser that never reads past the data whatever the
// counts claim, the spill file, the plain text of a pasteboard and the fixed attributes of
// local types.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/ApplePasteboardServer.h"
#include "tests/velmora/input/InputTestEnvironment.h"
#include "velmora/clipboard/VncLocalPasteboard.h"
#include "velmora/clipboard/VncPasteboardStream.h"
#include "velmora/clipboard/VncTempFile.h"

using namespace velmora;
using namespace testsupport;

// Pasteboards are encoded, inflated and parsed again, and the results are compared as bytes or as
// the one-line text that describe() makes. The parser is fed handmade streams built from be32()
// and text(), so that counts and lengths can claim more than is there. The temporary file, the
// plain text lookup and the conversion from a local pasteboard are tested on their own. Shared
// state is limited to the temporary folder, whose entries one test counts.
INPUT_TEST_ENVIRONMENT;

namespace {

Bytes inflated(const std::vector<uint8_t>& compressed) {
    z_stream z{};
    inflateInit(&z);
    // One mebibyte is the most this helper returns, far more than the small pasteboards it is used
    // on here.
    Bytes out(1 << 20);
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Z_SYNC_FLUSH hands out all the output available so far and does not need the stream to have
    // a proper end.
    inflate(&z, Z_SYNC_FLUSH);
    inflateEnd(&z);
    return Bytes(out.begin(), out.begin() + (out.size() - z.avail_out));
}

// "type{key=value,…}[data]" per representation, for comparing results at a glance.
std::string describe(const VncPasteboardDictionary& pasteboard) {
    std::string out;
    // Types and attributes come out sorted by name, whatever their order in the stream: WellFormed
    // sends "text" before "png" and expects "png" first.
    for (const auto& [type, representation] : pasteboard) {
        out += type + "{";
        bool first = true;
        for (const auto& [key, value] : representation.attributes) {
            out += (first ? "" : ",") + key + "=" + value;
            first = false;
        }
        auto data = representation.data.bytes();
        out += "}[" + std::string(data.begin(), data.end()) + "]";
    }
    return out;
}

VncPasteboardDictionary parse(const Bytes& stream) {
    return VncPasteboardStreamParse(VncPasteboardData(stream));
}

}  // namespace

TEST(VncPasteboardStream, EncodesNameAttributesAndDataAndPreviewsWithoutData) {
    VncPasteboardDictionary pasteboard{
        {"t", {{{"a", "1"}, {"bb", "22"}}, VncPasteboardData(std::string_view("hello"))}}};
    // Keys and values each carry a big-endian 32-bit length in front, which makes 22 bytes for
    // these two pairs.
    const Bytes attributes =
        cat({be32(1), text("a"), be32(1), text("1"), be32(2), text("bb"), be32(2), text("22")});
    // The layout is type count, name length, name, a zero word, attribute count, attributes, data
    // length, data: 17 + 22 + 4 + 5 = 48 bytes.
    const Bytes full =
        cat({be32(1), be32(1), text("t"), be32(0), be32(2), attributes, be32(5), text("hello")});
    // A preview keeps the type and its attributes but gives a data length of 0, so it ends after
    // 43 bytes.
    const Bytes preview = cat({be32(1), be32(1), text("t"), be32(0), be32(2), attributes, be32(0)});
    for (bool blank : {false, true}) {
        uint64_t size = 0;
        auto compressed = VncPasteboardStreamEncode(pasteboard, size, blank);
        ASSERT_TRUE(compressed);
        const Bytes& expected = blank ? preview : full;
        EXPECT_EQ(inflated(*compressed), expected);
        // The reported size is that of the stream before compression, which the receiver needs
        // beside the compressed bytes.
        EXPECT_EQ(size, expected.size());
    }
}

TEST(VncPasteboardStream, TheDataKeyIsNoAttribute) {
    VncPasteboardDictionary pasteboard{
        {"t",
         {{{kVncPasteboardDataKey, "x"}, {"a", "1"}}, VncPasteboardData(std::string_view("d"))}}};
    uint64_t size = 0;
    auto compressed = VncPasteboardStreamEncode(pasteboard, size, false);
    ASSERT_TRUE(compressed);
    // The "x" stored under the data key is gone after the round trip, and the data is still the
    // "d" of the representation.
    EXPECT_EQ(describe(parse(inflated(*compressed))), "t{a=1}[d]");
}

TEST(VncPasteboardStream, ParsingNeverReadsPastTheData) {
    // The common start of a type: its name and the zero word. What a case appends next is read as
    // the attribute count.
    const Bytes type = cat({be32(4), text("text"), be32(0)});
    struct Case {
        std::string name;
        Bytes stream;
        std::string expected;
    } cases[] = {
        {"WellFormed",
         cat({be32(2), type, be32(1), be32(1), text("k"), be32(1), text("v"), be32(2), text("hi"),
              be32(3), text("png"), be32(0), be32(0), be32(1), text("P")}),
         "png{}[P]text{k=v}[hi]"},
        {"Empty", {}, ""},
        {"NoTypes", be32(0), ""},
        {"HugeTypeCountAndNothingElse", be32(0xFFFFFFFF), ""},
        // The claimed second attribute has a key and no value; then the data ends.
        {"MoreAttributesThanBytes",
         cat({be32(1), type, be32(5), be32(1), text("k"), be32(1), text("v"), be32(2), text("k2")}),
         "text{k=v,k2=}[]"},
        {"HugeAttributeCount", cat({be32(1), type, be32(0xFFFFFFFF), be32(1), text("k")}),
         "text{k=}[]"},
        {"NameLongerThanTheData", cat({be32(1), be32(1000), text("abc")}), "abc{}[]"},
        {"DataLongerThanTheData", cat({be32(1), type, be32(0), be32(0xFFFFFFF0), text("xyz")}),
         "text{}[xyz]"},
        // Fewer than four bytes left: the name length counts as 0 and uses them up, the
        // rest of that type is missing, and reading stops.
        {"StrayBytesAtTheEnd", cat({be32(3), type, be32(0), be32(0), {1, 2}}), "{}[]text{}[]"},
        {"LaterTypeOfTheSameNameWins",
         cat({be32(2), type, be32(0), be32(1), text("a"), type, be32(0), be32(1), text("b")}),
         "text{}[b]"},
        {"NotUtf8", cat({be32(1), be32(3), {'a', 0xFF, 'b'}, be32(0), be32(0), be32(0)}),
         "a\xEF\xBF\xBD"
         "b{}[]"},
    };
    // In DataLongerThanTheData the payload starts at byte 24 and claims 0xFFFFFFF0 bytes. Their
    // sum wraps to 8 in 32 bits, so a bounds check done that way would pass; the parser must keep
    // just the three bytes left. HugeAttributeCount likewise has to end with the data and not with
    // the count.
    for (const auto& c : cases) EXPECT_EQ(describe(parse(c.stream)), c.expected) << c.name;
}

TEST(VncPasteboardStream, KeepsBoundedCountsAndTexts) {
    Bytes stream = be32(kVncPasteboardMaxTypes + 10);
    for (uint32_t i = 0; i < kVncPasteboardMaxTypes + 10; ++i) {
        // The names differ, since equal ones would replace each other and the count would stay
        // below the cap for the wrong reason.
        std::string name = "type" + std::to_string(i);
        stream = cat({stream, be32(uint32_t(name.size())), text(name), be32(0), be32(0), be32(0)});
    }
    // The ten types past the cap are really present in the stream, so it is the cap that stops the
    // parser and not the end of the data.
    EXPECT_EQ(parse(stream).size(), kVncPasteboardMaxTypes);

    Bytes attributes;
    for (uint32_t i = 0; i < kVncPasteboardMaxAttributes + 5; ++i) {
        std::string key = "k" + std::to_string(i);
        attributes = cat({attributes, be32(uint32_t(key.size())), text(key), be32(1), text("v")});
    }
    // The name is cut to the cap, yet all its bytes must be skipped, or the fields after it would
    // be read from the middle of the name.
    std::string longName(kVncPasteboardMaxTextLength + 100, 'n');
    auto one = parse(cat({be32(1), be32(uint32_t(longName.size())), text(longName), be32(0),
                          be32(kVncPasteboardMaxAttributes + 5), attributes, be32(1), text("d")}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.begin()->first.size(), kVncPasteboardMaxTextLength);
    EXPECT_EQ(one.begin()->second.attributes.size(), kVncPasteboardMaxAttributes);
    // The data is put under an empty name to keep the long name and the many attributes out of the
    // comparison.
    EXPECT_EQ(describe({{"", {{}, one.begin()->second.data}}}), "{}[d]")
        << "the data after the attributes past the cap is still found";
}

TEST(VncPasteboardStream, RoundTripsThroughTheFakeServersDecoder) {
    Bytes blob(100000);
    // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern, so that lost or
    // swapped pieces show up in the comparison.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i * 7 + i / 251);
    VncPasteboardDictionary pasteboard{
        {"public.utf8-plain-text",
         {VncPasteboardAttributesForType("public.utf8-plain-text"),
          VncPasteboardData(std::string_view("Grüße"))}},
        {"public.png", {VncPasteboardAttributesForType("public.png"), VncPasteboardData(blob)}},
    };
    uint64_t size = 0;
    auto compressed = VncPasteboardStreamEncode(pasteboard, size, false);
    ASSERT_TRUE(compressed);
    // The decoder gets the uncompressed size along with the compressed body, as the encoder
    // reported it.
    auto received = decodeClientPasteboard(applePasteboardMessageWithBody(
        Bytes(compressed->begin(), compressed->end()), uint32_t(size)));
    ASSERT_EQ(received.problem, "");
    // The types arrive sorted by name, which is why the image comes before the text.
    ASSERT_EQ(received.pasteboard.size(), 2u);
    EXPECT_EQ(received.pasteboard[0].type, "public.png");
    EXPECT_EQ(received.pasteboard[0].data, blob);
    EXPECT_EQ(received.pasteboard[1].data, text("Grüße"));
}

TEST(VncTempFile, HandsOutMappedRangesThatKeepTheFileAlive) {
    // Declared outside the block so that both ranges outlive the file object that handed them out.
    VncPasteboardData middle;
    VncPasteboardData all;
    {
        auto file = VncTempFile::create();
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->writeBytes("hello ", 6));
        ASSERT_TRUE(file->writeBytes("world", 5));
        EXPECT_EQ(file->size(), 11u);
        // Mapping comes after the last write, and the ranges are taken from the mapping.
        ASSERT_TRUE(file->mapForReading());
        all = file->mappedData();
        // Offset 3 and length 5 of "hello world" give "lo wo".
        middle = file->mappedDataForRange(3, 5);
    }
    EXPECT_EQ(all, VncPasteboardData(std::string_view("hello world")));
    EXPECT_EQ(middle, VncPasteboardData(std::string_view("lo wo")));
    // A length past the end is cut: from offset 3 of "lo wo" two bytes remain, not 100.
    EXPECT_EQ(middle.subdata(3, 100), VncPasteboardData(std::string_view("wo")));

    auto empty = VncTempFile::create();
    ASSERT_TRUE(empty);
    // A file nothing was written to must still map and then give empty data.
    ASSERT_TRUE(empty->mapForReading());
    EXPECT_TRUE(empty->mappedData().empty());
}

TEST(VncTempFile, LeavesNothingInTheTemporaryFolder) {
    // TMPDIR has to be set, because a string cannot be made from a null pointer.
    const std::string folder = getenv("TMPDIR");
    auto countFiles = [&] {
        return std::distance(std::filesystem::directory_iterator(folder),
                             std::filesystem::directory_iterator());
    };
    const auto before = countFiles();
    auto file = VncTempFile::create();
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeBytes("x", 1));
    // Counted while the file is still open and holds data, so it must have no entry in the folder
    // even during its life, not just after it is closed.
    EXPECT_EQ(countFiles(), before);
}

TEST(VncPasteboard, PlainTextComesFromUtf8ThenUtf16) {
    auto data = [](const Bytes& bytes) {
        return VncPasteboardRepresentation{{}, VncPasteboardData(bytes)};
    };
    struct Case {
        std::string name;
        VncPasteboardDictionary pasteboard;
        // No text at all is nullopt, which is different from an empty text.
        std::optional<std::string> text;
    } cases[] = {
        {"Utf8", {{"public.utf8-plain-text", data(text("h\xc3\xa9"))}}, "h\xc3\xa9"},
        {"Utf16WithoutMarkIsLittleEndian",
         {{"public.utf16-plain-text", data({'h', 0, 0xe9, 0})}, {"public.png", data({1})}},
         "h\xc3\xa9"},
        {"Utf16BigEndianMark",
         {{"public.utf16-plain-text", data({0xFE, 0xFF, 0, 'h', 0xD8, 0x3D, 0xDE, 0x00})}},
         "h\xF0\x9F\x98\x80"},
        {"Utf16LittleEndianMark", {{"public.utf16-plain-text", data({0xFF, 0xFE, 'h', 0})}}, "h"},
        {"BrokenUtf8FallsToUtf16",
         {{"public.utf8-plain-text", data({0xFF})}, {"public.utf16-plain-text", data({'x', 0})}},
         "x"},
        {"NeitherType", {{"public.png", data({1, 2})}}, std::nullopt},
    };
    // The big-endian case drops the mark FE FF, reads 00 68 as "h" and joins the surrogates D83D
    // DE00 to U+1F600, four bytes in UTF-8. In BrokenUtf8FallsToUtf16 a lone FF is not repaired as
    // the stream parser does with names; the UTF-16 text is taken instead.
    for (const auto& c : cases) EXPECT_EQ(VncPasteboardPlainText(c.pasteboard), c.text) << c.name;
}

TEST(VncLocalPasteboard, TypesGetTheirFixedAttributesAndLaterItemsWin) {
    class Items : public VncLocalPasteboard {
      public:
        size_t itemCount() const override { return 2; }
        std::vector<std::string> typesOfItem(size_t item) const override {
            // Both items offer plain text, so one has to replace the other, and the last type here
            // has no data to give.
            if (item == 0) return {"public.png", "public.utf8-plain-text", "com.example.none"};
            return {"public.utf8-plain-text", "org.example.custom"};
        }
        std::optional<platform::Data> dataOfItem(size_t item,
                                                 const std::string& type) const override {
            // A type without data is left out of the result altogether; it does not appear as an
            // empty representation.
            if (type == "com.example.none") return std::nullopt;
            // The item number at the end of the data shows which item it came from:
            // "public.utf8-plain-text1" is from the second.
            return platform::dataFromString(type + std::to_string(item));
        }
    };
    // A type with no fixed attributes, such as org.example.custom, gets its own name as its
    // pasteboard type.
    EXPECT_EQ(describe(VncPasteboardFromLocalPasteboard(Items())),
              "org.example.custom{com.apple.nspboard-type=org.example.custom}"
              "[org.example.custom1]"
              "public.png{com.apple.nspboard-type=Apple PNG pasteboard type,"
              "com.apple.ostype=PNGf,public.filename-extension=png,public.mime-type=image/png}"
              "[public.png0]"
              "public.utf8-plain-text{com.apple.nspboard-type=NSStringPboardType,"
              "com.apple.ostype=utf8}[public.utf8-plain-text1]");
    // The older pasteboard name and the uniform type identifier must lead to the same attributes.
    EXPECT_EQ(VncPasteboardAttributesForType("Apple Web Archive pasteboard type"),
              VncPasteboardAttributesForType("com.apple.webarchive"));
    EXPECT_EQ(VncPasteboardAttributesForType("public.url"),
              (std::map<std::string, std::string>{{"com.apple.ostype", "url"}}));
}
