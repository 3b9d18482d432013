/*
 * Pins down how a value converts to numbers, booleans and text, when two values are equal, and how
 * containers are read, changed and described. The conversion and equality tests run tables of
 * input and expected result, with the value's description as trace so that a failing row can be
 * identified. Conversions don't fail: an unsuitable type or text gives zero, false or an empty
 * string. The remaining tests cover copies, nesting limits and the conversion of dates to other
 * clocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/values/Value.h"

namespace platform {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr uint64_t kUint64Max = std::numeric_limits<uint64_t>::max();

// The two results are listed separately because the 32-bit one is not always the 64-bit one cut
// down: text and reals saturate, while integers keep their low bits.
struct IntegerCase {
    Value value;
    int64_t integer;
    int32_t int32;
};

// Text is read as optional blanks, a sign and digits, up to the first character that doesn't fit,
// so "- 5" ends before any digit and gives 0. Too large a number stops at the end of the range:
// "2147483648" fits in 64 bits but becomes the 32-bit maximum. An integer instead loses its upper
// half: 5000000000 - 4294967296 = 705032704. Reals drop their fraction toward zero, and NaN gives
// 0.
TEST(ValueReaders, IntegerValueFollowsFoundation) {
    const IntegerCase cases[] = {
        {Value("5901abc"), 5901, 5901},
        {Value("  \t\n-42"), -42, -42},
        {Value("+17"), 17, 17},
        {Value("007"), 7, 7},
        {Value("abc"), 0, 0},
        {Value(""), 0, 0},
        {Value("- 5"), 0, 0},
        {Value("12.9"), 12, 12},
        {Value("9223372036854775807"), kInt64Max, kInt32Max},
        {Value("9223372036854775808"), kInt64Max, kInt32Max},
        {Value("-9223372036854775808"), kInt64Min, kInt32Min},
        {Value("-99999999999999999999"), kInt64Min, kInt32Min},
        {Value("2147483648"), 2147483648, kInt32Max},
        {Value(true), 1, 1},
        {Value(false), 0, 0},
        {Value(3.99), 3, 3},
        {Value(-3.99), -3, -3},
        {Value(1e300), kInt64Max, kInt32Max},
        {Value(-1e300), kInt64Min, kInt32Min},
        {Value(std::nan("")), 0, 0},
        {Value(5000000000LL), 5000000000LL, 705032704},  // NSNumber keeps the low bits
        {Value(kUint64Max), -1, -1},
        {Value(), 0, 0},
        {Value(Data{1, 2}), 0, 0},
        {Value(Date(100)), 0, 0},
        {Value(Array{Value(1)}), 0, 0},
        {Value(Dictionary{{"a", 1}}), 0, 0},
        {Value(Uid{3}), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.description());
        EXPECT_EQ(c.value.integerValue(), c.integer);
        EXPECT_EQ(c.value.intValue(), c.int32);
    }
}

// A value counts as unsigned only if it doesn't fit in int64, so 5 doesn't, even when built from a
// uint64_t. The last two checks reach the same maximum in different ways: 1e30 saturates, while -1
// keeps its bits, which read as 2^64 - 1.
TEST(ValueReaders, UnsignedIntegerValueKeepsLargeUnsigned) {
    EXPECT_EQ(Value(kUint64Max).unsignedIntegerValue(), kUint64Max);
    EXPECT_TRUE(Value(kUint64Max).isUnsignedInteger());
    EXPECT_FALSE(Value(uint64_t{5}).isUnsignedInteger());
    EXPECT_EQ(Value(uint64_t{5}).integerValue(), 5);
    EXPECT_EQ(Value(1e30).unsignedIntegerValue(), kUint64Max);
    EXPECT_EQ(Value(-1).unsignedIntegerValue(), kUint64Max);
}

// The longest start that forms a number counts. An exponent without digits is left out, so "1e+"
// reads as 1. Overflow gives infinity and underflow zero. The largest uint64 has no exact double,
// and both it and the expected literal round to 2^64.
TEST(ValueReaders, DoubleValueFollowsFoundation) {
    const std::pair<Value, double> cases[] = {
        {Value("3.25xyz"), 3.25},
        {Value("  -0.5"), -0.5},
        {Value(".5"), 0.5},
        {Value("5."), 5.0},
        {Value("1e3"), 1000.0},
        {Value("1e"), 1.0},
        {Value("1e+"), 1.0},
        {Value("2.5E-1"), 0.25},
        {Value("+7"), 7.0},
        {Value("abc"), 0.0},
        {Value("."), 0.0},
        {Value("1e999"), HUGE_VAL},
        {Value("-1e999"), -HUGE_VAL},
        {Value("1e-999"), 0.0},
        {Value(true), 1.0},
        {Value(42), 42.0},
        {Value(kUint64Max), 18446744073709551615.0},
        {Value(Date(5)), 0.0},
        {Value(), 0.0},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.description());
        EXPECT_EQ(value.doubleValue(), expected);
    }
}

// For text, blanks, a sign and leading zeros are passed over, and the next character decides: Y, T
// or a digit from 1 to 9 means true. Hence "0001" is true, while "0.5" is false because a point
// follows the zero. The number 0.5 is true, since for numbers anything other than zero is.
TEST(ValueReaders, BoolValueFollowsNSStringAndNSNumber) {
    const std::pair<Value, bool> cases[] = {
        {Value("YES"), true},      {Value("yes"), true},
        {Value("true"), true},     {Value("T"), true},
        {Value("  y"), true},      {Value("1"), true},
        {Value("-1"), true},       {Value("+9"), true},
        {Value("0001"), true},     {Value("00"), false},
        {Value("0"), false},       {Value("NO"), false},
        {Value("false"), false},   {Value(""), false},
        {Value("  "), false},      {Value("x1"), false},
        {Value("-0"), false},      {Value("0.5"), false},
        {Value(true), true},       {Value(false), false},
        {Value(2), true},          {Value(0), false},
        {Value(0.5), true},        {Value(0.0), false},
        {Value(kUint64Max), true}, {Value(), false},
        {Value(Data{1}), false},   {Value(Array{Value(1)}), false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.description());
        EXPECT_EQ(value.boolValue(), expected);
    }
}

// Reals get as few digits as will read back to the same double. 0.1 stays short, although 17
// digits would show 0.10000000000000001, while 0.1 + 0.2 is a different double from 0.3 and needs
// all 17. Whole reals have no decimal point.
TEST(ValueReaders, StringValueDescribesNumbersAsNSNumber) {
    const std::pair<Value, std::string> cases[] = {
        {Value(true), "1"},
        {Value(false), "0"},
        {Value(-42), "-42"},
        {Value(kInt64Min), "-9223372036854775808"},
        {Value(kUint64Max), "18446744073709551615"},
        {Value(1.5), "1.5"},
        {Value(0.1), "0.1"},
        {Value(0.1 + 0.2), "0.30000000000000004"},
        {Value(1.0 / 3.0), "0.3333333333333333"},
        {Value(100.0), "100"},
        {Value(1e20), "1e+20"},
        {Value(-0.0), "-0"},
        {Value(HUGE_VAL), "inf"},
        {Value("text"), "text"},
        {Value(), ""},
        {Value(Data{1}), ""},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(value.stringValue(), expected);
}

// Goes through text and back, so it depends on stringValue and doubleValue together. The
// comparison is exact, and the inputs include the smallest and the largest double.
TEST(ValueReaders, DoubleStringValueReadsBackExactly) {
    for (double d :
         {0.1, 1.0 / 3.0, 123456789.123456789, 1e-300, 5e-324, 1.7976931348623157e308, -2.5e-7}) {
        EXPECT_EQ(Value(Value(d).stringValue()).doubleValue(), d) << Value(d).stringValue();
    }
}

// Booleans, integers and reals are compared by exact numeric value, not after conversion to
// double. Converting the int64 maximum would round it up to 2^63 and make it equal to the real
// beside it. The uint64 maximum and -1 share their bits yet differ. NaN equals NaN here, unlike
// with plain doubles. The same rules apply inside containers.
TEST(ValueEquality, FollowsNSNumberAndNSStringRules) {
    struct Case {
        Value a, b;
        bool equal;
    };
    const Case cases[] = {
        {Value(true), Value(1), true},
        {Value(true), Value(1.0), true},
        {Value(false), Value(0), true},
        {Value(true), Value(2), false},
        {Value(1), Value(1.0), true},
        {Value(1), Value(1.5), false},
        {Value(kInt64Max), Value(9223372036854775807.0), false},  // the double is 2^63
        {Value(uint64_t{1} << 63), Value(9223372036854775808.0), true},
        {Value(kUint64Max), Value(-1), false},
        {Value(std::nan("")), Value(std::nan("")), true},
        {Value(std::nan("")), Value(0), false},
        {Value("1"), Value(1), false},
        {Value("a"), Value("a"), true},
        {Value("a"), Value("A"), false},
        {Value(), Value(), true},
        {Value(), Value(0), false},
        {Value(Data{1, 2}), Value(Data{1, 2}), true},
        {Value(Data{1, 2}), Value(Data{1}), false},
        {Value(Date(5)), Value(Date(5)), true},
        {Value(Date(5)), Value(5), false},
        {Value(Uid{5}), Value(5), false},
        {Value(Uid{5}), Value(Uid{5}), true},
        {Value(Array{Value(1), Value("x")}), Value(Array{Value(true), Value("x")}), true},
        {Value(Array{Value(1)}), Value(Array{Value(1), Value(1)}), false},
        {Value(Dictionary{{"k", 1}}), Value(Dictionary{{"k", 1.0}}), true},
        {Value(Dictionary{{"k", 1}}), Value(Dictionary{{"j", 1}}), false},
        {Value(Dictionary{}), Value(Array{}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.description() + " vs " + c.b.description());
        EXPECT_EQ(c.a == c.b, c.equal);
        // Swapped operands must agree, because a comparison that branches on the left type could
        // easily answer differently.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

// Readers for another type give an empty result instead of failing, so callers can read without
// checking the type first. A caller that must tell a wrong type from an empty value has to ask for
// the type.
TEST(ValueAccess, WrongTypesGiveEmptyValues) {
    Value number(5);
    EXPECT_EQ(number.asString(), "");
    EXPECT_TRUE(number.asData().empty());
    EXPECT_TRUE(number.asArray().empty());
    EXPECT_TRUE(number.asDictionary().empty());
    EXPECT_EQ(number.asDate(), Date());
    EXPECT_EQ(number.asUid(), Uid{});
    EXPECT_EQ(number.find("x"), nullptr);
    EXPECT_TRUE(number["x"].isNull());
    EXPECT_TRUE(number.at(0).isNull());
    EXPECT_EQ(number.count(), 0u);
}

TEST(ValueAccess, FindsEntriesAndItems) {
    Value dict(Dictionary{{"port", 5901}, {"list", Array{Value("a"), Value("b")}}});
    ASSERT_NE(dict.find("port"), nullptr);
    EXPECT_EQ(dict.find("port")->integerValue(), 5901);
    EXPECT_EQ(dict.find("missing"), nullptr);
    EXPECT_EQ(dict["list"].at(1).asString(), "b");
    // An index past the end and a key looked up in a number both give null, so a chain of lookups
    // needs no check at each step. Only find, with its null pointer, separates a missing key from
    // a stored null.
    EXPECT_TRUE(dict["list"].at(2).isNull());
    EXPECT_TRUE(dict["port"]["deeper"].isNull());
    EXPECT_EQ(dict.count(), 2u);
}

// Copies share their storage until one is changed. set, remove and append must therefore detach
// the copy first, or the original would change with it.
TEST(ValueAccess, CopiesDoNotSeeLaterChanges) {
    Value original(Dictionary{{"a", 1}});
    Value copy = original;
    copy.set("b", 2);
    copy.remove("a");
    EXPECT_EQ(original, Value(Dictionary{{"a", 1}}));
    EXPECT_EQ(copy, Value(Dictionary{{"b", 2}}));

    Value list(Array{Value(1)});
    Value listCopy = list;
    listCopy.append(2);
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(listCopy.count(), 2u);

    Value data(Data{1, 2, 3});
    Value dataCopy = data;
    // Comparing addresses and not contents shows that copying a large value doesn't duplicate its
    // bytes.
    EXPECT_EQ(&data.asData(), &dataCopy.asData());  // shared, not copied
}

// The old content is discarded, not kept as an item, and a null value turns into a container in
// the same way.
TEST(ValueAccess, MutatingAnotherTypeStartsAnEmptyContainer) {
    Value v("text");
    v.set("k", true);
    EXPECT_EQ(v, Value(Dictionary{{"k", true}}));
    Value w;
    w.append("x");
    EXPECT_EQ(w, Value(Array{Value("x")}));
}

// Entries come out sorted by key, not in the order given. Each level adds four spaces, true prints
// as 1, and data is shown in hex with a space after every four bytes. Text inside a container is
// quoted here, while text at the root is returned as it is.
TEST(ValueDescription, ReadsLikeFoundation) {
    Value v(Dictionary{{"name", "Office Mac"},
                       {"port", 5901},
                       {"flags", Array{Value(true), Value(Data{0xde, 0xad, 0xbe, 0xef, 0x01})}},
                       {"when", Date(0)}});
    EXPECT_EQ(v.description(),
              "{\n"
              "    flags = (\n"
              "        1,\n"
              "        <deadbeef 01>\n"
              "    );\n"
              "    name = \"Office Mac\";\n"
              "    port = 5901;\n"
              "    when = \"2001-01-01 00:00:00 +0000\";\n"
              "}");
    EXPECT_EQ(Value("plain text").description(), "plain text");
    EXPECT_EQ(Value().description(), "<null>");
}

TEST(ValueIsPropertyList, RejectsNullAndExcessiveNesting) {
    EXPECT_TRUE(Value(Dictionary{{"a", Array{Value(1)}}}).isPropertyList());
    EXPECT_FALSE(Value().isPropertyList());
    EXPECT_FALSE(Value(Array{Value()}).isPropertyList());
    EXPECT_FALSE(Value(Dictionary{{"a", Value()}}).isPropertyList());

    // Counts from 1 because the empty array is already the first level, so the result has exactly
    // the requested depth.
    auto nested = [](size_t levels) {
        Value v = Array{};
        for (size_t i = 1; i < levels; ++i) v = Array{v};
        return v;
    };
    // The limit itself is still allowed; one level more is not.
    EXPECT_TRUE(nested(Value::kMaxNestingDepth).isPropertyList());
    EXPECT_FALSE(nested(Value::kMaxNestingDepth + 1).isPropertyList());
}

TEST(DateConversions, MatchTheReferenceDateAndTheSystemClock) {
    // 978307200 is the number of seconds from the start of 1970 to the start of 2001; the two
    // conversions add and subtract it.
    EXPECT_EQ(Date(0).timeIntervalSince1970(), 978307200.0);
    EXPECT_EQ(Date::fromTimeIntervalSince1970(0).timeIntervalSinceReferenceDate(), -978307200.0);

    auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                   std::chrono::microseconds(250000);
    Date date = Date::fromSystemClock(instant);
    // The quarter second is exact in binary, so this can be compared exactly. The way back is
    // allowed a microsecond for rounding to clock ticks.
    EXPECT_EQ(date.timeIntervalSince1970(), 1700000000.25);
    EXPECT_NEAR(std::chrono::duration<double>(date.toSystemClock() - instant).count(), 0, 1e-6);

    // Out of the clock's range: saturated, not undefined.
    EXPECT_GT(Date(1e300).toSystemClock(), instant);
    EXPECT_LT(Date(-1e300).toSystemClock(), instant);
    EXPECT_EQ(Date(std::nan("")).toSystemClock(),
              std::chrono::system_clock::time_point(std::chrono::seconds(978307200)));
}

}  // namespace
}  // namespace platform
