// Keyboard tables: layering, the per-user override, the cache, value forms, locale names
// that are not plain, and lookups from several threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/support/PeerProcess.h"
#include "tests/velmora/input/InputTestEnvironment.h"
#include "velmora/input/VncKeyboardMapping.h"

using namespace velmora;
using namespace inputtest;
using platform::Array;
using platform::Dictionary;
using platform::Value;

INPUT_TEST_ENVIRONMENT;

namespace {

// Writes the tables before creating the mapping over them. The folder is declared first and so
// outlives the mapping.
struct Shipped {
    testsupport::TemporaryFolder folder;
    std::shared_ptr<VncKeyboardMapping> mapping;

    explicit Shipped(const std::map<std::string, Dictionary>& tables) {
        writeTables(folder.path() + "/VncKeyboards", tables);
        mapping = VncKeyboardMapping::create(folder.path() + "/VncKeyboards");
    }
    // The per-user folder is shared by the whole process; an override left there would take the
    // place of a later test's shipped table.
    ~Shipped() { std::filesystem::remove_all(DataHomeEnvironment::overrideFolder()); }
};

}  // namespace

// In the layering cases each table gives q its own number, so the result tells which table won:
// en_US 1, base_win 4 and fr 3 looked up for fr_FR on win give 3. A zh_Hans_CN locale is cut to
// zh_Ha, and with mac the table zh_Ha_mac gives 9.
TEST(VncKeyboardMapping, LaterTablesWinInTheirOrder) {
    struct Case {
        std::string name;
        std::map<std::string, Dictionary> tables;
        std::string locale, platform;
        Array expected;
    } cases[] = {
        {"LocalePlatformTable",
         {{"en_US", {{"q", 1}}}, {"fr_FR_mac", {{"q", 2}}}},
         "fr_FR",
         "mac",
         {2}},
        {"OtherPlatformKeepsEnUs",
         {{"en_US", {{"q", 1}}}, {"fr_FR_mac", {{"q", 2}}}},
         "fr_FR",
         "win",
         {1}},
        {"LanguageOverBase",
         {{"en_US", {{"q", 1}}}, {"base_win", {{"q", 4}}}, {"fr", {{"q", 3}}}},
         "fr_FR",
         "win",
         {3}},
        {"LocaleOverLanguage",
         {{"en_US", {{"q", 1}}}, {"fr", {{"q", 3}}}, {"fr_CA", {{"q", 5}}}},
         "fr_CA",
         "win",
         {5}},
        {"SharedAndNumpadOverEnUs",
         {{"en_US", {{"q", 1}}}, {"shared", {{"q", 6}}}, {"numpad", {{"q", 7}}}},
         "xx_XX",
         "win",
         {7}},
        {"IdentifierCutToFiveCharacters",
         {{"en_US", {{"q", 1}}}, {"zh_Ha", {{"q", 8}}}, {"zh_Ha_mac", {{"q", 9}}}},
         "zh_Hans_CN",
         "mac",
         {9}},
        {"PosixSuffixAndDashesIgnored",
         {{"en_US", {{"q", 1}}}, {"de_DE", {{"q", 10}}}},
         "de-DE.UTF-8",
         "win",
         {10}},
        {"ArrayAsItIs", {{"en_US", {{"q", Array{0xffe1, "w"}}}}}, "en_US", "win", {0xffe1, "w"}},
        {"StringWrapped", {{"en_US", {{"q", "w"}}}}, "en_US", "win", {"w"}},
        {"Unknown", {{"en_US", {{"w", 1}}}}, "en_US", "win", {}},
        // Names that are not plain never become file names.
        {"TraversalInLocale",
         {{"en_US", {{"q", 1}}}, {"evil", {{"q", 66}}}},
         "../evil",
         "win",
         {1}},
        {"TraversalInPlatform",
         {{"en_US", {{"q", 1}}}, {"evil", {{"q", 66}}}},
         "en_US",
         "/../../evil",
         {1}},
    };
    for (const auto& c : cases) {
        // A new folder and mapping for each case, since a mapping keeps the tables it has merged
        // for a locale.
        Shipped shipped(c.tables);
        EXPECT_EQ(shipped.mapping->keySequenceForCharacter("q", c.locale, c.platform), c.expected)
            << c.name;
    }
}

TEST(VncKeyboardMapping, AnOverrideFileReplacesTheShippedTable) {
    Shipped shipped({{"en_US", {{"q", 1}, {"w", 2}}}, {"de", {{"q", 3}}}});
    // Written after the mapping was created but before its first lookup, which is when the tables
    // are read.
    writeTables(DataHomeEnvironment::overrideFolder(), {{"de", {{"w", 20}}}});
    EXPECT_EQ(shipped.mapping->plistLibraryPath(), DataHomeEnvironment::overrideFolder());
    // The override stands in for the whole file and is not merged with it: the shipped de had q as
    // 3, the override has no q, so the 1 of en_US shows through.
    EXPECT_EQ(shipped.mapping->keySequenceForCharacter("q", "de_DE", "win"), Array{1});
    EXPECT_EQ(shipped.mapping->keySequenceForCharacter("w", "de_DE", "win"), Array{20});
}

TEST(VncKeyboardMapping, ADamagedOverrideLeavesTheShippedTable) {
    Shipped shipped({{"en_US", {{"q", 1}}}});
    std::filesystem::create_directories(DataHomeEnvironment::overrideFolder());
    testsupport::TemporaryFolder unused;
    // The text breaks off inside a key, so it cannot be parsed. An override counts only if it can
    // be read; otherwise the shipped file of that name is used.
    FILE* broken = fopen((DataHomeEnvironment::overrideFolder() + "/en_US.plist").c_str(), "w");
    ASSERT_TRUE(broken);
    fputs("<plist><dict><key>q", broken);
    // Closing flushes the text; before that the lookup might find an empty file.
    fclose(broken);
    EXPECT_EQ(shipped.mapping->keySequenceForCharacter("q", "en_US", "win"), Array{1});
}

TEST(VncKeyboardMapping, ASecondLookupReadsNoFile) {
    Shipped shipped({{"en_US", {{"q", 1}}}, {"de", {{"w", 2}}}});
    ASSERT_EQ(shipped.mapping->keySequenceForCharacter("w", "de_DE", "win"), Array{2});
    std::filesystem::remove_all(shipped.folder.path() + "/VncKeyboards");
    EXPECT_EQ(shipped.mapping->keySequenceForCharacter("w", "de_DE", "win"), Array{2});
    // q was not asked for before the tables were deleted, yet it is found: the first lookup kept
    // the whole merged table of de_DE, not just the key it wanted.
    EXPECT_EQ(shipped.mapping->keySequenceForCharacter("q", "de_DE", "win"), Array{1});
    // Another locale is built afresh, from what is there now.
    EXPECT_EQ(shipped.mapping->keySequenceForCharacter("q", "de_AT", "win"), Array{});
}

TEST(VncKeyboardMapping, LookupsFromSeveralThreadsAgree) {
    Shipped shipped({{"en_US", {{"q", 1}}}, {"de", {{"q", 2}}}, {"fr_FR_mac", {{"q", 3}}}});
    const std::pair<const char*, Array> expected[] = {
        {"de_DE", {2}}, {"fr_FR", {3}}, {"en_US", {1}}, {"de_AT", {2}}};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread starts at its own offset, so different locales are built at the same
                // time, while threads 0 and 4 both begin with de_DE and compete for the same one.
                // Thread 5 at i = 2 takes 7 % 4 = 3, de_AT.
                const auto& [locale, keys] = expected[(t + i) % 4];
                if (shipped.mapping->keySequenceForCharacter("q", locale, "mac") != keys) ++wrong;
            }
        });
    }
    // The threads use wrong, expected and shipped by reference, so they must end before the count
    // is read and these locals go away.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(VncKeyboardMapping, WithoutShippedTablesOrAddressNothingIsFetched) {
    auto mapping = VncKeyboardMapping::create(std::nullopt);
    EXPECT_EQ(mapping->plistLibraryPath(), DataHomeEnvironment::overrideFolder());
    EXPECT_TRUE(mapping->remotePlistCatalogOnServer().empty());
    // With no table at all a lookup still answers, with an empty sequence.
    EXPECT_EQ(mapping->keySequenceForCharacter("a", "en_US", "win"), Array{});
}

// These names come from a server and become file names in the local folder, so each must be a
// single path component.
TEST(VncKeyboardMapping, CatalogueNamesArePlainTableFiles) {
    for (const char* good : {"de.plist", "de_DE_mac.plist", "x-y.plist", "a.b.plist"})
        EXPECT_TRUE(VncKeyboardMapping::isAcceptableTableFileName(good)) << good;
    // Refused are an empty stem, folders, a leading dot, another ending, backslashes, spaces and
    // line breaks. Dots inside the name are fine, as a.b.plist above shows.
    for (const char* bad :
         {"", ".plist", "../de.plist", "/etc/de.plist", "sub/de.plist", "..plist", ".hidden.plist",
          "de.plist.txt", "de.txt", "de\\x.plist", "de .plist", "de\n.plist"})
        EXPECT_FALSE(VncKeyboardMapping::isAcceptableTableFileName(bad)) << bad;
}
