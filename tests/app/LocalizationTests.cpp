// ".strings" tables, language choice and the two-bundle lookup of TVOLocalizedString.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/Localization/TVOLocalizationBundle.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Localization/TVOStringsFile.h"
#include "tests/app/AppTestSupport.h"

namespace {

using tevalo::test::TemporaryFolder;
using tevalo::test::writeText;

std::optional<TVOStringsFile::Table> parse(const std::string& text, std::string* error = nullptr) {
    return TVOStringsFile::parse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        error);
}

struct ParseCase {
    const char* source;
    const char* key;
    const char* value;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.source;
}

class StringsParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(StringsParseTable, ReadsTheEntry) {
    std::string error;
    auto table = parse(GetParam().source, &error);
    ASSERT_TRUE(table) << error;
    ASSERT_TRUE(table->contains(GetParam().key)) << GetParam().source;
    EXPECT_EQ(table->at(GetParam().key), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, StringsParseTable,
    ::testing::Values(ParseCase{R"("STR_OK" = "OK";)", "STR_OK", "OK"},
                      ParseCase{"/* c */ \"a\"\n=\n\"b\" ; // trailing", "a", "b"},
                      ParseCase{R"("q" = "say \"hi\"\n\tbye\\";)", "q", "say \"hi\"\n\tbye\\"},
                      ParseCase{R"("euro" = "\U20AC 5";)", "euro", "\xE2\x82\xAC 5"},
                      ParseCase{R"("emoji" = "\UD83D\UDE00";)", "emoji", "\xF0\x9F\x98\x80"},
                      ParseCase{R"("oct" = "\101\102";)", "oct", "AB"},
                      ParseCase{"bare_word = other.word;", "bare_word", "other.word"},
                      ParseCase{R"("Self";)", "Self", "Self"},
                      ParseCase{R"("%@ Copy" = "%@ Kopie";)", "%@ Copy", "%@ Kopie"},
                      ParseCase{"\"a\" = \"1\"; \"a\" = \"2\";", "a", "2"},
                      ParseCase{"\xEF\xBB\xBF\"bom\" = \"yes\";", "bom", "yes"}));

TEST(StringsParse, Utf16WithAndWithoutMarkReads) {
    auto utf16 = [](const std::u16string& text, bool bigEndian, bool mark) {
        std::string bytes;
        if (mark) bytes += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t unit : text) {
            const char high = static_cast<char>(unit >> 8);
            const char low = static_cast<char>(unit & 0xFF);
            bytes += bigEndian ? std::string{high, low} : std::string{low, high};
        }
        return bytes;
    };
    const std::u16string text = u"\"k\" = \"Gr\u00FC\u00DFe\";";
    for (bool bigEndian : {false, true}) {
        for (bool mark : {false, true}) {
            auto table = parse(utf16(text, bigEndian, mark));
            ASSERT_TRUE(table) << bigEndian << mark;
            EXPECT_EQ(table->at("k"),
                      "Gr\xC3\xBC\xC3\x9F"
                      "e");
        }
    }
}

TEST(StringsParse, MalformedTablesAreRefusedWithALine) {
    for (const char* source : {"\"a\" = \"b\"", "\"a\" = ;", "\"a\" \"b\";", "/* open",
                               "\"unterminated = 1;", "\"a\" = \"\xC3\";", "= \"b\";"}) {
        std::string error;
        EXPECT_FALSE(parse(source, &error)) << source;
        EXPECT_NE(error, "") << source;
    }
    std::string error;
    EXPECT_FALSE(parse("\"a\" = \"b\";\n\"c\" = ;", &error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

TEST(LocalizationBundle, FoldersFollowTheLanguagesThenEnglish) {
    EXPECT_EQ(TVOLocalizationBundle::localizationFolders({"de_CH", "fr"}),
              (std::vector<std::string>{"de-CH", "de_CH", "de", "fr", "en", "English", "Base"}));
    EXPECT_EQ(TVOLocalizationBundle::localizationFolders({}),
              (std::vector<std::string>{"en", "English", "Base"}));
}

TEST(LocalizationBundle, LanguagesComeFromTheLocale) {
    ::setenv("LANG", "de_CH.UTF-8", 1);
    ::setenv("LANGUAGE", "fr:de_CH", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    EXPECT_EQ(TVOLocalizationBundle::preferredLanguages(),
              (std::vector<std::string>{"fr", "de_CH"}));
    ::setenv("LC_ALL", "C", 1);
    EXPECT_TRUE(TVOLocalizationBundle::preferredLanguages().empty());
    ::unsetenv("LC_ALL");
    ::unsetenv("LANGUAGE");
    ::unsetenv("LANG");
}

TEST(LocalizationBundle, MissingTranslationsFallBackToEnglishThenTheKey) {
    TemporaryFolder folder;
    writeText(folder / "de.lproj/Localizable.strings", "\"HELLO\" = \"Hallo\";");
    writeText(folder / "en.lproj/Localizable.strings", "\"HELLO\" = \"Hello\"; \"BYE\" = \"Bye\";");
    writeText(folder / "fr.lproj/Localizable.strings", "\"HELLO\" = ");  // broken: ignored
    TVOLocalizationBundle german(folder.path().string(), {"de_DE"});
    EXPECT_EQ(german.localizedString("HELLO"), "Hallo");
    EXPECT_EQ(german.localizedString("BYE"), "Bye");
    EXPECT_EQ(german.localizedString("NOPE"), "NOPE");
    EXPECT_EQ(german.localizedString("NOPE", "fallback"), "fallback");
    TVOLocalizationBundle french(folder.path().string(), {"fr"});
    EXPECT_EQ(french.localizedString("HELLO"), "Hello");
}

class LocalizedStringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TEVALO_RESOURCES", folder_.path().c_str(), 1);
        ::setenv("LANG", "en_US.UTF-8", 1);
        TVOLocalizedStringResetForTesting();
    }
    void TearDown() override {
        ::unsetenv("TEVALO_RESOURCES");
        TVOLocalizedStringResetForTesting();
    }
    TemporaryFolder folder_;
};

TEST_F(LocalizedStringTest, TheResourceBundleAnswersFirstAndTheMainBundleAfterIt) {
    writeText(folder_ / "TVOLocalizable.bundle/en.lproj/Localizable.strings",
              "\"STR_OK\" = \"Okay\"; \"SELF\" = \"SELF\";");
    writeText(folder_ / "en.lproj/Localizable.strings",
              "\"STR_OK\" = \"main\"; \"SELF\" = \"From main\"; \"MAIN_ONLY\" = \"Main\";");
    EXPECT_EQ(TVOLocalizedString("STR_OK"), "Okay");
    // A translation equal to its key is asked of the main bundle again.
    EXPECT_EQ(TVOLocalizedString("SELF"), "From main");
    EXPECT_EQ(TVOLocalizedString("MAIN_ONLY"), "Main");
    EXPECT_EQ(TVOLocalizedString("STATUS_CONNECTED"), "STATUS_CONNECTED");
    EXPECT_EQ(TVOLocalizedString("STR_OK", "a note"), TVOLocalizedString("STR_OK", "another"));
}

TEST_F(LocalizedStringTest, AResourceBundleAddedLaterIsNotLookedFor) {
    writeText(folder_ / "en.lproj/Localizable.strings", "\"STR_OK\" = \"main\";");
    EXPECT_EQ(TVOLocalizedString("STR_OK"), "main");
    writeText(folder_ / "TVOLocalizable.bundle/en.lproj/Localizable.strings",
              "\"STR_OK\" = \"Okay\";");
    EXPECT_EQ(TVOLocalizedString("STR_OK"), "main");
}

TEST(LocalizedStringShipped, TheShippedTablesHoldTheLabels) {
    ::unsetenv("TEVALO_RESOURCES");
    TVOLocalizedStringResetForTesting();
    EXPECT_EQ(TVOLocalizedString("MACINTOSH"), "macOS");
    EXPECT_EQ(TVOLocalizedString("STR_AUTH_TYPE_VNC"), "VNC password");
}

}  // namespace
