// Screen documents and the Recents folder: no secrets, private files, names confined to
// Recents, removal of nothing but recent documents, and the migration of old documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/Library/TVORecentDocuments.h"
#include "app/Library/TVOScreenDocuments.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "platform/values/Value.h"
#include "tests/app/AppTestSupport.h"

namespace fs = std::filesystem;
using tevalo::test::readText;
using tevalo::test::TemporaryFolder;
using tevalo::test::writeText;

namespace {

std::shared_ptr<TVOScreen> screenWith(
    std::initializer_list<std::pair<const char*, const char*>> settings) {
    auto screen = TVOScreen::newScreen();
    for (const auto& [key, value] : settings) screen->settings()[key] = value;
    return screen;
}

mode_t permissions(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(RecentsNaming, FileNamesStayInsideRecents) {
    TemporaryFolder folder;
    const std::string recents = folder / "Recents";
    fs::create_directories(recents);
    struct Case {
        const char* name;
        const char* urlKey;
        const char* file;
    };
    const Case cases[] = {
        {"Office", "", "Office.screen"},
        {"", "vnc://office?x=1", "office.screen"},
        {"", "vnc://mac.local", "mac.screen"},
        {"", "vnc://user@10.0.0.2:5901", "user@10.0.0.screen"},
        {"Named", "vnc://mac.local", "Named.screen"},
        {"a/b", "", "a:b.screen"},
        {"../../etc/passwd", "", "..:..:etc:passwd.screen"},
        {"/abs/path", "", ":abs:path.screen"},
        {".", "", "..screen"},
        {"..", "", "...screen"},
        {"", "vnc://../../x", "..:..:x.screen"},
    };
    for (const Case& c : cases) {
        auto screen = screenWith({{"name", c.name}, {"createdFromURLSchemeKey", c.urlKey}});
        const std::string path =
            TVOScreenDocuments::recentConnectionFilenameForScreen(*screen, recents);
        EXPECT_EQ(path, recents + "/" + c.file) << c.name << " " << c.urlKey;
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(recents));
    }
    // Not two parts: no name from the URL.
    auto odd = screenWith({{"name", ""}, {"createdFromURLSchemeKey", "vnc://a://b"}});
    EXPECT_EQ(TVOScreenDocuments::recentConnectionFilenameForScreen(*odd, recents),
              recents + "/" + TVOLocalizedString("UNTITLED_SCREEN") + ".screen");
    // A very long name is cut, and the file can still be written.
    auto longName = screenWith({{"name", std::string(400, 'x').c_str()}});
    TVORecentDocuments list(folder / "recent.plist");
    EXPECT_TRUE(TVOScreenDocuments::saveRecentConnectionForScreen(*longName, &list, recents));
}

TEST(ScreenDocuments, NoTemporaryPasswordAndPrivateFiles) {
    TemporaryFolder folder;
    const std::string recents = folder / "Recents";
    fs::create_directories(recents);
    auto screen = TVOScreen::screenFromURL("vnc://me:secret@host.example:5901");
    ASSERT_TRUE(screen);
    ASSERT_EQ(screen->settings()["tempPassword"].asString(), "secret");
    TVORecentDocuments list(folder / "recent.plist");

    ::umask(022);
    const auto path = TVOScreenDocuments::saveRecentConnectionForScreen(*screen, &list, recents);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, recents + "/host.example.screen");  // named after the host
    const std::string text = readText(*path);
    EXPECT_EQ(text.find("tempPassword"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("vnc://me@host.example:5901"), std::string::npos);
    EXPECT_EQ(permissions(*path), 0600);
    EXPECT_EQ(list.recentDocumentPaths(), std::vector<std::string>{*path});

    // The screen in memory keeps its password; export writes none either.
    EXPECT_EQ(screen->settings()["tempPassword"].asString(), "secret");
    const std::string exported = folder / "Exported.screen";
    ASSERT_TRUE(TVOScreenDocuments::writeScreenDocument(*screen, exported));
    EXPECT_EQ(readText(exported).find("secret"), std::string::npos);
    EXPECT_EQ(permissions(exported), 0600);

    // Connecting again rewrites the one document and keeps one list entry.
    ASSERT_TRUE(TVOScreenDocuments::saveRecentConnectionForScreen(*screen, &list, recents));
    EXPECT_EQ(list.recentDocumentPaths().size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(recents), fs::directory_iterator()), 1);
}

TEST(ScreenDocuments, ReadingAcceptsATemporaryPasswordAndKeepsTheIdentity) {
    TemporaryFolder folder;
    auto screen = screenWith({{"name", "Office"}, {"hostname", "office.local"}});
    platform::Dictionary settings = screen->settings();
    settings["tempPassword"] = "old-secret";
    const std::string path = folder / "Office.screen";
    ASSERT_TRUE(platform::Value(settings).writePlistFile(path, platform::PlistFormat::Xml));

    auto read = TVOScreenDocuments::readScreenDocument(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->uniqueIdentifier(), screen->uniqueIdentifier());
    EXPECT_EQ(read->settings()["tempPassword"].asString(), "old-secret");
    EXPECT_EQ(read->name().value_or(""), "Office");

    writeText(folder / "broken.screen", "not a property list");
    EXPECT_FALSE(TVOScreenDocuments::readScreenDocument(folder / "broken.screen"));
    writeText(folder / "array.screen",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_FALSE(TVOScreenDocuments::readScreenDocument(folder / "array.screen"));
    EXPECT_FALSE(TVOScreenDocuments::readScreenDocument(folder / "missing.screen"));
}

TEST(ScreenDocuments, ExportProposesTheNameOrUntitled) {
    EXPECT_EQ(TVOScreenDocuments::exportProposedName(*screenWith({{"name", "Office"}})),
              "Office.screen");
    EXPECT_EQ(TVOScreenDocuments::exportProposedName(*screenWith({{"name", "/"}})),
              TVOLocalizedString("UNTITLED_SCREEN") + ".screen");
    EXPECT_EQ(TVOScreenDocuments::exportProposedName(*screenWith({{"name", "a/b"}})), "a:b.screen");
}

TEST(RecentsConfinement, OnlyRegularScreenFilesInsideRecentsAreRemoved) {
    TemporaryFolder folder;
    const std::string recents = folder / "Recents";
    fs::create_directories(recents + "/sub");
    writeText(folder / "outside.screen", "x");
    writeText(recents + "/notes.txt", "x");
    writeText(recents + "/sub/deep.screen", "x");
    writeText(recents + "/own.screen", "x");
    fs::create_directory(recents + "/dir.screen");
    fs::create_symlink(folder / "outside.screen", recents + "/link.screen");

    const std::pair<std::string, bool> cases[] = {
        {folder / "outside.screen", false},   {recents + "/../outside.screen", false},
        {recents + "/notes.txt", false},      {recents + "/sub/deep.screen", false},
        {recents + "/dir.screen", false},     {recents + "/link.screen", false},
        {recents + "/missing.screen", false}, {"/etc/passwd", false},
        {recents + "/own.screen", true},
    };
    for (const auto& [path, removed] : cases)
        EXPECT_EQ(TVOScreenDocuments::removeRecentDocumentFile(path, recents), removed) << path;
    EXPECT_TRUE(fs::exists(folder / "outside.screen"));
    EXPECT_TRUE(fs::is_symlink(recents + "/link.screen"));
    EXPECT_TRUE(fs::exists(recents + "/sub/deep.screen"));
    EXPECT_FALSE(fs::exists(recents + "/own.screen"));
}

TEST(RecentsConfinement, ClearingTouchesNoOtherFiles) {
    TemporaryFolder folder;
    const std::string recents = folder / "Recents";
    fs::create_directories(recents);
    const std::string others = folder / "others.screen";
    writeText(others, "someone else's");
    TVORecentDocuments list(folder / "recent.plist");
    auto office = screenWith({{"name", "Office"}});
    const auto officePath =
        TVOScreenDocuments::saveRecentConnectionForScreen(*office, &list, recents);
    ASSERT_TRUE(officePath);
    list.noteNewRecentDocument(others);  // listed, but not ours
    list.noteNewRecentDocument("/etc/hostname");

    list.clearRecentDocuments(recents);
    EXPECT_TRUE(list.recentDocumentPaths().empty());
    EXPECT_FALSE(fs::exists(*officePath));
    EXPECT_EQ(readText(others), "someone else's");

    // The list persists, most recent first, no duplicates, ten at most.
    for (int i = 0; i < 12; ++i)
        list.noteNewRecentDocument(recents + "/" + std::to_string(i) + ".screen");
    list.noteNewRecentDocument(recents + "/5.screen");
    TVORecentDocuments reloaded(folder / "recent.plist");
    ASSERT_EQ(reloaded.recentDocumentPaths().size(), TVORecentDocuments::kMaximumCount);
    EXPECT_EQ(reloaded.recentDocumentPaths()[0], recents + "/5.screen");
    EXPECT_EQ(reloaded.recentDocumentPaths()[1], recents + "/11.screen");
    EXPECT_EQ(reloaded.recentDocumentPaths().back(), recents + "/2.screen");
}

TEST(RecentsConfinement, RemovingTheRecentOfADeletedScreen) {
    TemporaryFolder folder;
    const std::string recents = folder / "Recents";
    fs::create_directories(recents);
    auto screen = screenWith({{"name", "../Victim"}});
    writeText(folder / "Victim.screen", "must stay");
    TVOScreenDocuments::removeRecentConnectionForScreen(*screen, recents);
    EXPECT_EQ(readText(folder / "Victim.screen"), "must stay");
    ASSERT_TRUE(TVOScreenDocuments::saveRecentConnectionForScreen(*screen, nullptr, recents));
    TVOScreenDocuments::removeRecentConnectionForScreen(*screen, recents);
    EXPECT_TRUE(fs::is_empty(recents));
}

TEST(Migration, MovesOldDocumentsAndSkipsRecents) {
    TemporaryFolder folder;
    const std::string old = folder / "Tevalo";
    const std::string recents = old + "/Recents";
    fs::create_directories(recents + "/nested");
    fs::create_directories(old + "/Group/Deeper");
    writeText(old + "/Top.screen", "top");
    writeText(old + "/Group/Deeper/Deep.screen", "deep");
    writeText(old + "/vederir.plist", "store");
    writeText(recents + "/Kept.screen", "kept");
    writeText(recents + "/nested/Nested.screen", "nested");
    writeText(old + "/Clash.screen", "old clash");
    writeText(recents + "/Clash.screen", "recent clash");
    fs::create_symlink(folder / "elsewhere.screen", old + "/Link.screen");

    EXPECT_EQ(TVOScreenDocuments::migrateOldScreenDocuments(old, recents), 2);
    EXPECT_EQ(readText(recents + "/Top.screen"), "top");
    EXPECT_EQ(readText(recents + "/Group/Deeper/Deep.screen"), "deep");
    EXPECT_EQ(readText(recents + "/Kept.screen"), "kept");
    EXPECT_EQ(readText(recents + "/nested/Nested.screen"), "nested");
    EXPECT_FALSE(fs::exists(recents + "/Recents"));
    EXPECT_EQ(readText(recents + "/Clash.screen"), "recent clash");
    EXPECT_EQ(readText(old + "/Clash.screen"), "old clash");  // not replaced, left in place
    EXPECT_TRUE(fs::exists(old + "/vederir.plist"));
    EXPECT_TRUE(fs::is_symlink(old + "/Link.screen"));
    // A second launch finds nothing more to move.
    EXPECT_EQ(TVOScreenDocuments::migrateOldScreenDocuments(old, recents), 0);
}

TEST(Migration, RecentsFolderIsCreatedUnderApplicationSupport) {
    const std::string recents = TVOScreenDocuments::recentConnectionsLocation();
    EXPECT_TRUE(fs::is_directory(recents));
    EXPECT_EQ(fs::path(recents).filename(), "Recents");
    EXPECT_EQ(fs::path(recents).parent_path().filename(), "Tevalo");
}

}  // namespace
