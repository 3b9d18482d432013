/*
 * Checks that values survive being written as XML and binary property lists and read back, and
 * that damaged or oversized input yields an error. Many tests push a value through roundTrip in
 * both formats and compare the result with the original. Input for the reader alone is made by
 * hand: xmlDocument wraps XML text, while BinaryPlistBuilder collects numbered objects that build
 * joins into one file image. expectRejected defines a refusal as a null value plus the
 * corrupt-read error. The file tests each work in a folder of their own, and the locale test
 * changes process-wide state that its guard object resets.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "platform/values/Error.h"
#include "platform/values/Value.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr PlistFormat kFormats[] = {PlistFormat::Xml, PlistFormat::Binary};

const char* formatName(PlistFormat format) {
    return format == PlistFormat::Xml ? "xml" : "binary";
}

// Writes, then reads what was written. Both checks are non-fatal, so after a failure the caller
// still gets a value, possibly null, and its own comparison fails as well. Null signals a failed
// read here, so a null root cannot be tested this way.
Value roundTrip(const Value& value, PlistFormat format) {
    Error writeError;
    Data bytes = value.toPlist(format, &writeError);
    EXPECT_FALSE(bytes.empty()) << writeError.description();
    Error readError;
    Value back = Value::fromPlistData(bytes, &readError);
    EXPECT_FALSE(back.isNull()) << readError.description();
    return back;
}

Data text(std::string_view xml) {
    return dataFromString(xml);
}

// The body is copied into a std::string because a string_view cannot be joined to one with +. The
// closing tag and its newline matter to tests that count characters at the end.
std::string xmlDocument(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
           std::string(body) + "</plist>\n";
}

// Writes binary plists object by object, for inputs libplist would never produce.
class BinaryPlistBuilder {
  public:
    // Every reference takes four bytes, whatever the object count. array writes this width and
    // build declares it in the trailer, so the two must agree.
    static constexpr size_t kRefSize = 4;

    // Returns the object's position, which is the number other objects use to refer to it.
    // References are plain numbers, so an object may name one that is added later, or one that
    // never exists.
    size_t add(Data object) {
        objects_.push_back(std::move(object));
        return objects_.size() - 1;
    }
    // Encodes an array as its header followed by the references in order. Nothing checks the
    // references, which lets tests build cycles and dangling ones. Like the other encoders it only
    // returns bytes; add must store them.
    static Data array(const std::vector<uint64_t>& refs) {
        Data object = header(0xA0, refs.size());
        for (uint64_t ref : refs) appendBigEndian(object, ref, kRefSize);
        return object;
    }
    // The low half of 0x33 gives the size as a power of two: 2^3 = 8 bytes. The double's bits are
    // copied into an integer first so that they can be written high byte first on any host. For
    // example, 1.5 becomes 33 3F F8 followed by six zero bytes.
    static Data date(double seconds) {
        Data object{0x33};
        uint64_t bits;
        std::memcpy(&bits, &seconds, sizeof bits);
        appendBigEndian(object, bits, 8);
        return object;
    }
    static Data integer(uint64_t value) {
        Data object{0x13};
        appendBigEndian(object, value, 8);
        return object;
    }
    // Lays out the file as header, objects, offset table and trailer. Each offset is noted just
    // before its object is appended, so it counts from the start of the file and the first one is
    // 8. The top number is not checked against the object count.
    Data build(uint64_t top) const {
        Data out = dataFromString("bplist00");
        std::vector<uint64_t> offsets;
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            out.insert(out.end(), object.begin(), object.end());
        }
        uint64_t table = out.size();
        // Offsets are cut to four bytes, so the objects must end below 4 GiB.
        for (uint64_t offset : offsets) appendBigEndian(out, offset, 4);
        // The trailer is 32 bytes long: these 6, two size bytes and three 8-byte numbers. Readers
        // find it by counting back from the end, so nothing may follow it.
        out.insert(out.end(), 6, 0);
        out.push_back(4);  // offset size
        out.push_back(kRefSize);
        appendBigEndian(out, objects_.size(), 8);
        appendBigEndian(out, top, 8);
        appendBigEndian(out, table, 8);
        return out;
    }

  private:
    // Counts up to 14 fit in the low half of the marker byte. From 15 on that half is all ones and
    // an 8-byte integer object follows with the real count. Two items give A2; 1000 items give AF
    // 13 and then 00 00 00 00 00 00 03 E8.
    static Data header(uint8_t kind, size_t count) {
        if (count < 15) return Data{static_cast<uint8_t>(kind | count)};
        Data object{static_cast<uint8_t>(kind | 0x0F), 0x13};
        appendBigEndian(object, count, 8);
        return object;
    }
    // Writes the lowest size bytes of the value, highest first, and drops anything above them.
    // With size 4, 0x0102 becomes 00 00 01 02. The loop tests before it decrements because an
    // unsigned counter can't go below zero.
    static void appendBigEndian(Data& out, uint64_t value, size_t size) {
        for (size_t i = size; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    // Position is identity: reordering or removing an entry would change what existing references
    // point to.
    std::vector<Data> objects_;
};

// One dictionary with the edge cases of each type: integers at both ends of their ranges, the
// smallest and largest doubles, empty containers and an empty key. Its dates are whole seconds on
// purpose, since XML drops fractions and the result could then not equal the original.
Value everyType() {
    Data allBytes;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<uint8_t>(i));
    return Value(Dictionary{
        {"true", true},
        {"false", false},
        {"zero", 0},
        {"negative", -5},
        {"int64 min", std::numeric_limits<int64_t>::min()},
        {"int64 max", std::numeric_limits<int64_t>::max()},
        {"uint64 max", std::numeric_limits<uint64_t>::max()},
        {"2^63", uint64_t{1} << 63},
        {"real", 0.1},
        {"tiny", 5e-324},
        {"huge", 1.7976931348623157e308},
        {"negative real", -2.5e-7},
        {"empty string", ""},
        {"ascii", "Office Mac"},
        {"unicode", "B\u00fcr\u00f6 \u2713 \U0001F600"},
        {"markup", "<a href=\"x\">&amp;</a> 'quoted'"},
        {"empty data", Data{}},
        {"all bytes", allBytes},
        {"date", Date(700000000)},
        {"date before 2001", Date(-978307200)},
        {"uid", Uid{42}},
        {"empty array", Array{}},
        {"empty dictionary", Dictionary{}},
        {"nested", Array{Value(Dictionary{{"a", Array{Value(1), Value("two")}}}), Value(3.5)}},
        {"", "empty key"},
    });
}

TEST(ValuePlist, EveryTypeRoundTripsThroughBothFormats) {
    const Value original = everyType();
    for (PlistFormat format : kFormats) {
        SCOPED_TRACE(formatName(format));
        Value back = roundTrip(original, format);
        EXPECT_EQ(back, original) << back.description();
        // Equality alone isn't enough here. Numbers compare by value across types, so true would
        // equal an integer 1 and a changed type would go unnoticed.
        EXPECT_TRUE(back["uint64 max"].isUnsignedInteger());
        EXPECT_TRUE(back["2^63"].isUnsignedInteger());
        EXPECT_FALSE(back["int64 min"].isUnsignedInteger());
        EXPECT_TRUE(back["uid"].isUid());
        EXPECT_TRUE(back["real"].isReal());
        EXPECT_TRUE(back["true"].isBoolean());
    }
}

TEST(ValuePlist, ScalarRootsRoundTripThroughBothFormats) {
    const Value scalars[] = {
        Value(true),        Value(-7),     Value(std::numeric_limits<uint64_t>::max()),
        Value(2.5),         Value("text"), Value(Data{1, 2, 3}),
        Value(Date(86400)), Value(Uid{9})};
    for (PlistFormat format : kFormats) {
        for (const Value& scalar : scalars) {
            SCOPED_TRACE(std::string(formatName(format)) + " " + scalar.description());
            EXPECT_EQ(roundTrip(scalar, format), scalar);
        }
    }
}

TEST(ValuePlist, SpecialRealsRoundTrip) {
    for (PlistFormat format : kFormats) {
        for (double d : {HUGE_VAL, -HUGE_VAL, std::nan(""), -0.0}) {
            Value back = roundTrip(Value(Array{Value(d)}), format).at(0);
            ASSERT_TRUE(back.isReal()) << formatName(format) << " " << d;
            // NaN is unequal to itself as a double, so it needs its own check; the other values
            // can be compared directly.
            if (std::isnan(d))
                EXPECT_TRUE(std::isnan(back.doubleValue()));
            else
                EXPECT_EQ(back.doubleValue(), d) << formatName(format);
        }
    }
}

// Bad bytes are replaced in keys as well as in strings. C3 announces a second byte that doesn't
// come, so it alone is replaced and the parenthesis stays. ED A0 80 encodes a surrogate, which
// UTF-8 forbids, and each of its three bytes gets a replacement character.
TEST(ValuePlist, BrokenUtf8IsWrittenAsReplacementCharacters) {
    Value broken(Dictionary{{"k\xff", "a\xc3(b\xed\xa0\x80"}});
    Value expected(Dictionary{{"k\uFFFD", "a\uFFFD(b\uFFFD\uFFFD\uFFFD"}});
    for (PlistFormat format : kFormats) EXPECT_EQ(roundTrip(broken, format), expected);
}

TEST(ValuePlistDates, UseTheReferenceDateAsEpoch) {
    Value xml = Value::fromPlistData(
        text(xmlDocument("<array><date>2001-01-01T00:00:00Z</date><date>1970-01-01T00:00:00Z</date>"
                         "<date>2023-11-14T22:13:20Z</date></array>")));
    EXPECT_EQ(xml.at(0), Value(Date(0)));
    EXPECT_EQ(xml.at(1), Value(Date(-978307200)));
    // 1700000000 seconds after 1970 is 1700000000 - 978307200 = 721692800 after 2001.
    EXPECT_EQ(xml.at(2), Value(Date::fromTimeIntervalSince1970(1700000000)));

    // The written text is checked too, because a reader and a writer that shared the same wrong
    // epoch would still round-trip.
    const Data xmlBytes = Value(Array{Value(Date(0))}).toXmlPlist();
    const std::string written(xmlBytes.begin(), xmlBytes.end());
    EXPECT_NE(written.find("<date>2001-01-01T00:00:00Z</date>"), std::string::npos) << written;

    // Binary dates are raw doubles of seconds since the reference date.
    BinaryPlistBuilder builder;
    auto zero = builder.add(BinaryPlistBuilder::date(0));
    auto later = builder.add(BinaryPlistBuilder::date(1.5));
    auto before = builder.add(BinaryPlistBuilder::date(-1.5));
    // The dates got the numbers 0, 1 and 2, so the array is object 3 and also the top.
    auto top = builder.add(BinaryPlistBuilder::array({zero, later, before}));
    Error error;
    Value binary = Value::fromPlistData(builder.build(top), &error);
    // Fatal, so that a failed read reports its error here and not as three confusing mismatches.
    ASSERT_TRUE(binary.isArray()) << error.description();
    EXPECT_EQ(binary.at(0), Value(Date(0)));
    EXPECT_EQ(binary.at(1), Value(Date(1.5)));
    EXPECT_EQ(binary.at(2), Value(Date(-1.5)));
}

TEST(ValuePlistDates, WholeSecondsRoundTripExactlyInBothFormats) {
    for (double seconds :
         {0.0, 1.0, -1.0, 700000000.0, -978307200.0, 2147483647.0, -2147483647.0}) {
        for (PlistFormat format : kFormats) {
            Value back = roundTrip(Value(Array{Value(Date(seconds))}), format).at(0);
            EXPECT_EQ(back, Value(Date(seconds))) << formatName(format) << " " << seconds;
        }
    }
}

// The binary tolerance is a little over one microsecond, to leave room for rounding of the double.
// XML rounds down, not toward zero: -1.5 comes back as -2 and -2.000001 as -3.
TEST(ValuePlistDates, BinaryKeepsFractionsToTheMicrosecondXmlToTheSecond) {
    for (double seconds :
         {0.5, 1.25, -1.5, -978307200.75, 700000000.123456, -2.000001, 1234.999999}) {
        Value binary = roundTrip(Value(Array{Value(Date(seconds))}), PlistFormat::Binary).at(0);
        EXPECT_NEAR(binary.asDate().timeIntervalSinceReferenceDate(), seconds, 1.01e-6) << seconds;
        Value xml = roundTrip(Value(Array{Value(Date(seconds))}), PlistFormat::Xml).at(0);
        EXPECT_EQ(xml.asDate().timeIntervalSinceReferenceDate(), std::floor(seconds)) << seconds;
    }
    // Halves and quarters are exact in binary.
    for (double seconds : {0.5, -1.5, -978307200.75, 12.25}) {
        EXPECT_EQ(roundTrip(Value(Array{Value(Date(seconds))}), PlistFormat::Binary).at(0),
                  Value(Date(seconds)));
    }
}

// Wrapping would be easy to miss, since it yields a plausible date: 63113904000 reduced to 32
// signed bits is -1310605440, which lies before 2001. Clamping gives the nearest end of the range,
// and the lower end reaches one second further than the upper.
TEST(ValuePlistDates, DatesBeyondLibplistRangeAreClampedNotWrapped) {
    // libplist 2.2 holds 32-bit seconds: 1901-12-13 .. 2069-01-19 from the reference date.
    const double distantFuture = 63113904000.0;
    for (PlistFormat format : kFormats) {
        Value future = roundTrip(Value(Array{Value(Date(distantFuture))}), format).at(0);
        EXPECT_EQ(future.asDate().timeIntervalSinceReferenceDate(), 2147483647.0);
        Value past = roundTrip(Value(Array{Value(Date(-distantFuture))}), format).at(0);
        EXPECT_EQ(past.asDate().timeIntervalSinceReferenceDate(), -2147483648.0);
    }
}

// A dictionary is read as a UID only when CF$UID is its sole key and holds an integer. The second
// item has an extra key and the third holds a string, so both must stay dictionaries.
TEST(ValuePlistUids, XmlUidDictionariesReadAsUids) {
    Value v = Value::fromPlistData(
        text(xmlDocument("<array><dict><key>CF$UID</key><integer>3</integer></dict>"
                         "<dict><key>CF$UID</key><integer>3</integer><key>x</key><true/></dict>"
                         "<dict><key>CF$UID</key><string>3</string></dict></array>")));
    EXPECT_EQ(v.at(0), Value(Uid{3}));
    EXPECT_TRUE(v.at(1).isDictionary());
    EXPECT_TRUE(v.at(2).isDictionary());
}

TEST(ValuePlistReading, XmlMayStartWithAByteOrderMark) {
    Value v = Value::fromPlistData(text("\xEF\xBB\xBF" + xmlDocument("<string>x</string>")));
    EXPECT_EQ(v, Value("x"));
}

TEST(ValuePlistWriting, RefusesNullAndExcessiveNesting) {
    Value deep = Array{};
    // The start value is already one level deep, so the loop ends with one level more than the
    // limit. With a limit of 3 it would build 4.
    for (size_t i = 0; i < Value::kMaxNestingDepth; ++i) deep = Array{deep};
    for (PlistFormat format : kFormats) {
        // Covers null at the root, null inside a container, and nesting that is one level too
        // deep. An empty result is the sign of failure.
        for (const Value& bad : {Value(), Value(Array{Value()}), deep}) {
            Error error;
            EXPECT_TRUE(bad.toPlist(format, &error).empty());
            EXPECT_EQ(error.domain(), NSCocoaErrorDomain);
            EXPECT_EQ(error.code(), NSPropertyListWriteInvalidError);
        }
    }
}

// Demands a refusal, where other tests also accept a value. The checks are non-fatal so that one
// test can try several inputs, and the label tells which of them failed.
void expectRejected(const Data& bytes, const std::string& what) {
    Error error;
    Value v = Value::fromPlistData(bytes, &error);
    EXPECT_TRUE(v.isNull()) << what << ": " << v.description();
    EXPECT_EQ(error.domain(), NSCocoaErrorDomain) << what;
    EXPECT_EQ(error.code(), NSPropertyListReadCorruptError) << what;
}

TEST(ValuePlistReading, EveryTruncationIsRejectedOrComplete) {
    const Value original = everyType();
    for (PlistFormat format : kFormats) {
        const Data full = original.toPlist(format);
        ASSERT_FALSE(full.empty());
        size_t accepted = 0;
        for (size_t length = 0; length < full.size(); ++length) {
            // The prefix is copied so that the cut is the real end of the buffer, not a length
            // inside a longer one.
            Data prefix(full.begin(), full.begin() + length);
            Error error;
            Value v = Value::fromPlistData(prefix, &error);
            if (v.isNull()) {
                EXPECT_EQ(error.code(), NSPropertyListReadCorruptError);
                continue;
            }
            // Only a cut in the closing text may still read, and then it must read it all.
            ++accepted;
            EXPECT_EQ(v, original) << formatName(format) << " cut at " << length;
        }
        // Binary plists end in their trailer; XML may lose at most "\n</plist>\n".
        EXPECT_LE(accepted, format == PlistFormat::Binary ? 0u : 10u) << formatName(format);
    }
}

TEST(ValuePlistReading, GarbageNeverCrashes) {
    // The fixed seed makes every run try the same bytes, so a failure can be repeated.
    std::mt19937 random(1234);
    auto randomBytes = [&](size_t size) {
        Data bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        return bytes;
    };
    // Sizes run from 0 to 299 bytes. Noise hardly ever starts with the binary header by chance, so
    // every third input gets one to reach the binary reader. A value is an acceptable result; only
    // the error code of a refusal is checked.
    for (int i = 0; i < 3000; ++i) {
        Data bytes = randomBytes(random() % 300);
        if (i % 3 == 0) {  // a binary header in front of noise
            Data magic = dataFromString("bplist00");
            bytes.insert(bytes.begin(), magic.begin(), magic.end());
        }
        Error error;
        Value v = Value::fromPlistData(bytes, &error);
        if (v.isNull()) {
            EXPECT_EQ(error.code(), NSPropertyListReadCorruptError);
        }
    }
    // Every single-byte change of a valid binary plist: either an error or some value.
    const Data valid = everyType().toBinaryPlist();
    for (size_t i = 0; i < valid.size(); ++i) {
        // The masks flip the lowest bit, the highest bit and all bits. On an array marker A2 the
        // first gives A3, which claims a reference more than was written.
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            // A fresh copy each time keeps the damage to a single byte.
            Data bytes = valid;
            bytes[i] ^= flip;
            Error error;
            Value v = Value::fromPlistData(bytes, &error);
            if (v.isNull()) {
                EXPECT_EQ(error.code(), NSPropertyListReadCorruptError);
            }
        }
    }
    for (const char* bad :
         {"", "<", "<plist>", "<plist version=\"1.0\"><dict><key>a</key></plist>",
          "<plist><integer>1</integer><integer>2</integer></plist>",
          "<plist><array><string>unterminated</array></plist>", "<plist><data>!!!!</data></plist>",
          "<!-- never closed", "<!DOCTYPE [ never closed", "bplist00", "bplist00\xff\xff\xff"}) {
        Error error;
        Value v = Value::fromPlistData(text(bad), &error);
        if (v.isNull()) {
            EXPECT_EQ(error.code(), NSPropertyListReadCorruptError) << bad;
        }
    }
    expectRejected(Data{}, "empty input");
}

std::string nestedXml(size_t levels) {
    std::string body;
    for (size_t i = 0; i < levels; ++i) body += "<array>";
    for (size_t i = 0; i < levels; ++i) body += "</array>";
    return xmlDocument(body);
}

// For three levels, object 0 holds 1, object 1 holds 2 and object 2 is empty, with object 0 on
// top. The loop compares i + 1 with levels because levels - 1 would wrap for zero. Pass at least
// 1, since the last array is added in any case.
Data nestedBinary(size_t levels) {
    BinaryPlistBuilder builder;
    // Object i holds object i + 1; the last is empty.
    for (size_t i = 0; i + 1 < levels; ++i) builder.add(BinaryPlistBuilder::array({i + 1}));
    builder.add(BinaryPlistBuilder::array({}));
    return builder.build(0);
}

// Both readers must accept exactly the limit and refuse one level more, which catches an
// off-by-one in either direction.
TEST(ValuePlistReading, NestingIsLimited) {
    const size_t limit = Value::kMaxNestingDepth;
    EXPECT_TRUE(Value::fromPlistData(text(nestedXml(limit))).isArray());
    EXPECT_TRUE(Value::fromPlistData(nestedBinary(limit)).isArray());
    expectRejected(text(nestedXml(limit + 1)), "xml one level too deep");
    expectRejected(nestedBinary(limit + 1), "binary one level too deep");
    // Deep enough to overflow libplist's recursion if it got there.
    expectRejected(text(nestedXml(1000000)), "xml a million deep");
    expectRejected(nestedBinary(200000), "binary 200000 deep");
    // Unclosed, and closing tags hidden in comments, count as nesting too.
    std::string unclosed = "<plist version=\"1.0\">";
    for (int i = 0; i < 1000000; ++i) unclosed += "<array>";
    expectRejected(text(unclosed), "xml unclosed");
    std::string hidden = "<plist version=\"1.0\">";
    // A scan that took the commented tag for a real one would return to depth zero after each
    // group and never notice the growing depth.
    for (int i = 0; i < 100000; ++i) hidden += "<array><!-- </array> -->";
    expectRejected(text(hidden), "xml closing tags in comments");
}

TEST(ValuePlistReading, SharedReferencesCannotExpandExponentially) {
    // Each array holds the next one twice: 2^60 objects once expanded.
    BinaryPlistBuilder builder;
    const size_t levels = 60;
    // The input stays tiny: 60 arrays of 9 bytes, a 9-byte integer, the header, 61 offsets and the
    // trailer make 833 bytes. A limit on file size therefore could not stop it.
    for (size_t i = 0; i < levels; ++i) builder.add(BinaryPlistBuilder::array({i + 1, i + 1}));
    builder.add(BinaryPlistBuilder::integer(7));
    expectRejected(builder.build(0), "exponential expansion");

    // Modest sharing, as writers that unique their strings produce, still reads.
    BinaryPlistBuilder shared;
    auto leaf = shared.add(BinaryPlistBuilder::integer(7));
    // Two stored objects expand to 1000 items. The count is above 14, so this also reads an array
    // header with a separate count.
    std::vector<uint64_t> refs(1000, leaf);
    auto top = shared.add(BinaryPlistBuilder::array(refs));
    Value v = Value::fromPlistData(shared.build(top));
    ASSERT_EQ(v.count(), 1000u);
    EXPECT_EQ(v.at(999).integerValue(), 7);
}

// Each input is well formed apart from one number: a reference that leads back, one past the last
// object, a top object that doesn't exist, or an impossible count.
TEST(ValuePlistReading, ReferenceCyclesAndBadReferencesAreRejected) {
    BinaryPlistBuilder cycle;
    cycle.add(BinaryPlistBuilder::array({1}));
    cycle.add(BinaryPlistBuilder::array({0}));
    expectRejected(cycle.build(0), "cycle");

    BinaryPlistBuilder outOfRange;
    outOfRange.add(BinaryPlistBuilder::array({5}));
    expectRejected(outOfRange.build(0), "reference out of range");

    BinaryPlistBuilder badTop;
    badTop.add(BinaryPlistBuilder::integer(1));
    expectRejected(badTop.build(3), "top object out of range");

    // A count that claims far more references than the file holds.
    BinaryPlistBuilder hugeCount;
    // The count is 2^63 - 1 and no references follow. Times four bytes it wraps to -4 in 64 bits,
    // and added to the start of the references at 8 + 10 = 18 that gives 14. A bounds check done
    // that way would pass.
    Data object{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    hugeCount.add(object);
    expectRejected(hugeCount.build(0), "huge count");
}

// Writes a comma-decimal locale to a temporary folder; glibc finds it through LOCPATH.
class CommaDecimalLocale {
  public:
    // The folder carries the process id so that parallel runs don't share it. LOCPATH must be set
    // before setlocale, which looks there for the compiled locale. A failed localedef is reported
    // without stopping, since fatal assertions can't be used in a constructor; callers must check
    // ok.
    CommaDecimalLocale() {
        folder_ = fs::temp_directory_path() / ("tevalo-locale-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        std::string command = "localedef -i de_DE -f UTF-8 '" + (folder_ / "de_DE.UTF-8").string() +
                              "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << "localedef failed (package locales)";
        setenv("LOCPATH", folder_.c_str(), 1);
        ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    // The locale goes back to C, the one a program starts in, before its files are deleted.
    ~CommaDecimalLocale() {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        fs::remove_all(folder_);
    }
    bool ok() const { return ok_; }

  private:
    fs::path folder_;
    bool ok_ = false;
};

TEST(ValuePlistReading, RealsIgnoreTheProcessLocale) {
    CommaDecimalLocale locale;
    ASSERT_TRUE(locale.ok());
    // Proves that the comma is really in force; otherwise the checks below would pass without
    // testing anything.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    // Under this locale strtod stops at the point and would read 2.25 as 2, and printf would write
    // 0.1 with a comma. The checks cover reading, writing and both text conversions.
    Value v = Value::fromPlistData(text(xmlDocument("<array><real>2.25</real></array>")));
    EXPECT_EQ(v.at(0).doubleValue(), 2.25);
    EXPECT_EQ(roundTrip(Value(Array{Value(0.1)}), PlistFormat::Xml).at(0).doubleValue(), 0.1);
    EXPECT_EQ(Value(2.5).stringValue(), "2.5");
    EXPECT_EQ(Value("2.5").doubleValue(), 2.5);
}

class ValuePlistFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs and tests apart. The folder is
        // emptied first because an aborted run with the same id may have left files behind.
        folder_ = fs::temp_directory_path() /
                  ("tevalo-plist-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(ValuePlistFiles, WriteAndReadBackInBothFormats) {
    const Value original = everyType();
    for (PlistFormat format : kFormats) {
        // The format name serves as the extension, so the two formats end up in separate files, as
        // the count below expects.
        std::string path = (folder_ / (std::string("file.") + formatName(format))).string();
        Error error;
        ASSERT_TRUE(original.writePlistFile(path, format, &error)) << error.description();
        EXPECT_EQ(Value::fromPlistFile(path, &error), original) << error.description();
    }
    // Only the two files: no temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
}

TEST_F(ValuePlistFiles, ReplacingKeepsThePermissions) {
    std::string path = (folder_ / "private.plist").string();
    ASSERT_TRUE(Value(Dictionary{{"a", 1}}).writePlistFile(path, PlistFormat::Xml));
    // The mode is narrowed after the first write, so only the second write can lose it. The new
    // content is checked too, since leaving the old file untouched would also keep its mode.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(Value(Dictionary{{"a", 2}}).writePlistFile(path, PlistFormat::Xml));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask removes the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Value::fromPlistFile(path)["a"].integerValue(), 2);
}

TEST_F(ValuePlistFiles, ErrorsNameTheFileAndTheCause) {
    // One error object serves all the cases, so each failing call must replace what the previous
    // one stored.
    Error error;
    EXPECT_TRUE(Value::fromPlistFile((folder_ / "missing.plist").string(), &error).isNull());
    EXPECT_EQ(error.code(), NSFileReadNoSuchFileError);
    EXPECT_EQ(error.userInfo()[NSFilePathErrorKey].asString(),
              (folder_ / "missing.plist").string());
    ASSERT_TRUE(error.underlyingError());
    EXPECT_EQ(error.underlyingError()->domain(), NSPOSIXErrorDomain);
    EXPECT_EQ(error.underlyingError()->code(), ENOENT);

    // A folder exists but can't be read as a file, so the code differs from that of a missing
    // file.
    EXPECT_TRUE(Value::fromPlistFile(folder_.string(), &error).isNull());
    EXPECT_EQ(error.code(), NSFileReadUnknownError);

    std::string garbage = (folder_ / "garbage.plist").string();
    // The unnamed stream closes at the end of the statement, so the text is on disk before it is
    // read.
    std::ofstream(garbage) << "not a property list";
    EXPECT_TRUE(Value::fromPlistFile(garbage, &error).isNull());
    EXPECT_EQ(error.code(), NSPropertyListReadCorruptError);
    EXPECT_EQ(error.userInfo()[NSFilePathErrorKey].asString(), garbage);

    // The parent folder is missing, and the writer must report that and not create it.
    std::string nowhere = (folder_ / "no-such-folder" / "file.plist").string();
    EXPECT_FALSE(Value(Dictionary{}).writePlistFile(nowhere, PlistFormat::Xml, &error));
    EXPECT_EQ(error.code(), NSFileWriteUnknownError);
    ASSERT_TRUE(error.underlyingError());
    EXPECT_EQ(error.underlyingError()->code(), ENOENT);
}

}  // namespace
}  // namespace platform
