#include <gtest/gtest.h>

#include "velmora/wire/VncText.h"

using namespace velmora;

namespace {
std::vector<uint8_t> bytes(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}
}  // namespace

TEST(VncText, Latin1BecomesUtf8) {
    EXPECT_EQ(VncStringFromLatin1(bytes("caf\xe9 \xff")), "caf\xc3\xa9 \xc3\xbf");
    EXPECT_EQ(VncStringFromLatin1({}), "");
}

TEST(VncText, Utf8Validation) {
    EXPECT_TRUE(VncIsValidUtf8(bytes("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")));
    EXPECT_FALSE(VncIsValidUtf8(bytes("\xc3")));              // cut short
    EXPECT_FALSE(VncIsValidUtf8(bytes("\xc0\xaf")));          // overlong
    EXPECT_FALSE(VncIsValidUtf8(bytes("\xed\xa0\x80")));      // surrogate
    EXPECT_FALSE(VncIsValidUtf8(bytes("\xf4\x90\x80\x80")));  // past U+10FFFF
    EXPECT_FALSE(VncIsValidUtf8(bytes("\xff")));
}

TEST(VncText, UserNamesEndAtTheFirstNulAndMustBeUtf8) {
    EXPECT_EQ(VncStringFromUtf8UpToNul(bytes(std::string("al\xc3\xa9x\0junk", 10))), "al\xc3\xa9x");
    EXPECT_EQ(VncStringFromUtf8UpToNul(bytes("no nul at all")), "no nul at all");
    EXPECT_EQ(VncStringFromUtf8UpToNul(bytes("bad \xff")), "");
}

TEST(VncText, PrefixesNeverSplitACharacter) {
    std::string euros = "\xe2\x82\xac\xe2\x82\xac";  // two 3-byte characters
    EXPECT_EQ(VncUtf8Prefix(euros, 6), euros);
    EXPECT_EQ(VncUtf8Prefix(euros, 5), "\xe2\x82\xac");
    EXPECT_EQ(VncUtf8Prefix(euros, 3), "\xe2\x82\xac");
    EXPECT_EQ(VncUtf8Prefix(euros, 2), "");
}

TEST(VncText, LinesEscapeControlCharacters) {
    EXPECT_EQ(VncEscapedForLine("a\nb\\c\x01\t"), "a\\nb\\\\c\\x01\\t");
}
