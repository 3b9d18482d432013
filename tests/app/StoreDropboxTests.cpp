// The synced-folder back end: linking, loading, changes from outside, two stores on one
// folder, unlinking, and archives that must not be trusted.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/Stores/TVOKeyedArchiver.h"
#include "app/Stores/TVOKeyedUnarchiver.h"
#include "platform/files/FileContents.h"
#include "tests/app/StoreTestSupport.h"

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace tevalo::test {
namespace {

// Adds a folder that plays the synced one to the private home of StoreTest. Tests change the
// archive in it directly, as a sync client would, and watch what the store makes of it.
class DropboxTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        synced_ = folder_.path() / "Dropbox";
        fs::create_directories(synced_);
    }
    std::string archivePath() const { return (synced_ / "vederir.tvodata").string(); }
    // Archives the list and puts it in place in one step, so a store watching the folder does not
    // meet a half-written file. The assertions need a void function, and a failure ends only this
    // helper.
    void writeArchive(const Array& list) {
        std::optional<platform::Data> archive = TVOKeyedArchiver::archivedDataWithRootObject(list);
        ASSERT_TRUE(archive);
        ASSERT_TRUE(platform::writeFileAtomically(archivePath(), *archive));
    }
    Value archiveContents() const {
        // Reads at most 1 << 20 bytes (1 MiB), far more than the short lists of these tests need.
        const platform::FileBytes file = platform::readFile(archivePath(), 1 << 20);
        return TVOKeyedUnarchiver::unarchiveObjectWithData(file.bytes);
    }
    // A store that runs on the synced folder.
    std::shared_ptr<TVOSavedConnectionsController> linkedStore(
        platform::UserDefaults* defaults = nullptr) {
        // The order matters: the folder is linked first and the method chosen after. Choosing
        // method 1 with no folder linked falls back to local storage, as the next test shows. The
        // store follows the change of the defaults value by itself, so nothing here calls its
        // setter.
        auto store = makeStore(defaults);
        EXPECT_TRUE(store->dropboxAccountManager().linkFolder(synced_.string()));
        (defaults ? *defaults : *defaults_).setObject("connectionSyncMethod", 1);
        EXPECT_EQ(store->connectionSyncMethod(), kTVOConnectionSyncMethodDropbox);
        return store;
    }

    fs::path synced_;
};

TEST_F(DropboxTest, WithoutAFolderChosenLocalStorageStaysInForce) {
    auto store = makeStore();
    // The first pass has no chooser at all; the second has one that answers with no folder, as
    // when the user cancels. Both must end the same way.
    for (bool withChooser : {false, true}) {
        if (withChooser)
            store->dropboxAccountManager().setFolderChooser(
                [](const std::optional<std::string>&, auto done) { done(std::nullopt); });
        // Clears out what start-up or the previous pass announced, so the counts below belong to
        // this pass alone.
        drain();
        log_.clear();
        defaults_->setObject("connectionSyncMethod", 1);
        EXPECT_EQ(store->connectionSyncMethod(), kTVOConnectionSyncMethodLocal);
        // The store writes 2 (local) back over the 1 (Dropbox) just set. That is also why setting
        // 1 in the second pass is a change again.
        EXPECT_EQ(defaults_->object("connectionSyncMethod"), Value(2));
        EXPECT_FALSE(store->isDropboxAvailableAndLinked());
        drain();
        EXPECT_EQ(count("TVOSavedConnectionsDropboxAccountUnlinkedNotification"), 1u);
        EXPECT_EQ(count("TVOSavedConnectionsDropboxAccountLinkedNotification"), 0u);
    }
}

TEST_F(DropboxTest, TheChooserLinksAFolderAndTheListMovesIntoItWithTheNextCommit) {
    auto store = makeStore();
    store->addScreen(screenNamed("local"));
    // Starts with a text in it, so that finding it empty later proves the chooser was called and
    // was offered no folder. An optional that was empty from the start would prove nothing.
    std::optional<std::string> proposed = std::string("unset");
    store->dropboxAccountManager().setFolderChooser(
        [&](const std::optional<std::string>& offer, auto done) {
            proposed = offer;
            done(synced_.string());
        });
    // The chooser answers before it returns, so the folder is linked and in force by the time
    // setObject comes back. The checks that follow need no run of the queue.
    defaults_->setObject("connectionSyncMethod", 1);
    EXPECT_FALSE(proposed);  // no Dropbox client configured here
    EXPECT_TRUE(store->isDropboxAvailableAndLinked());
    EXPECT_EQ(store->connectionSyncMethod(), kTVOConnectionSyncMethodDropbox);
    // The file is made on first use; empty, it changes nothing.
    EXPECT_TRUE(fs::exists(archivePath()));
    drain();
    EXPECT_EQ(count("TVOSavedConnectionsDropboxAccountLinkedNotification"), 1u);
    // Gives any event about the new, empty archive time to arrive. The list must still hold
    // "local" afterwards.
    mainQueue()->runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(names(store->vederir()), std::vector<std::string>{"local"});
    // Only this commit puts the list into the folder; until then it is in the store's memory but
    // not in the synced archive.
    store->save();
    EXPECT_EQ(archiveContents().count(), 1u);
    EXPECT_EQ(archiveContents().at(0)["name"], Value("local"));
}

TEST_F(DropboxTest, TheDropboxClientsFolderIsProposed) {
    // Lies where the private home folder set by StoreTest::SetUp keeps its dot files, so the real
    // home of the user who runs the tests is not read.
    writeText((folder_.path() / "home/.dropbox/info.json").string(),
              R"({"personal": {"path": ")" + synced_.string() + R"(", "host": 1}})");
    EXPECT_EQ(TVODropboxAccountManager::proposedFolder(), synced_.string());
}

TEST_F(DropboxTest, ALinkedFolderLoadsAtOnce) {
    // Written before the store exists, so the list must come from loading on linking and not from
    // a later change event.
    writeArchive(Array{Dictionary{{"name", "from the folder"}, {"hostname", "h"}}});
    auto store = linkedStore();
    ASSERT_TRUE(waitFor(
        [&] { return names(store->vederir()) == std::vector<std::string>{"from the folder"}; }));
    // The archive gives no port; the store completes the entry with 5900 as it loads.
    EXPECT_EQ(store->vederir()[0]->settings().at("port"), Value(5900));  // filled
}

TEST_F(DropboxTest, ANewerVersionFromOutsideIsInstalledAndOtherChangesAreNot) {
    writeArchive(Array{Dictionary{{"name", "first"}}});
    auto store = linkedStore();
    ASSERT_TRUE(waitFor([&] { return !store->vederir().empty(); }));
    drain();
    log_.clear();

    writeText((synced_ / "unrelated.txt").string(), "another file synced");
    // That something does not happen cannot be waited for, so the queue runs for a fixed time and
    // the count must still be zero.
    mainQueue()->runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(count("TVOSavedConnectionsReloadedNotification"), 0u);

    writeArchive(Array{Dictionary{{"name", "second"}}, Dictionary{{"name", "third"}}});
    ASSERT_TRUE(waitFor([&] { return store->vederir().size() == 2; }));
    EXPECT_EQ(names(store->vederir()), (std::vector<std::string>{"second", "third"}));
    // Two entries arrive with one file, and the list is announced once as a whole, not once for
    // each entry.
    EXPECT_EQ(count("TVOSavedConnectionsReloadedNotification"), 1u);
}

TEST_F(DropboxTest, TwoStoresOnOneFolderSeeEachOthersCommits) {
    // The chosen method is kept in the defaults, so the second store gets a file of its own; on
    // shared defaults the two would not be independent.
    platform::UserDefaults otherDefaults((folder_.path() / "config/other.plist").string());
    auto first = linkedStore();
    auto second = linkedStore(&otherDefaults);
    mainQueue()->runFor(std::chrono::milliseconds(100));

    first->addScreen(screenNamed("from first"));
    // The second store must have the first one's entry before it adds its own. A commit writes the
    // whole list, so adding earlier could replace the file with one that lacks "from first".
    ASSERT_TRUE(waitFor(
        [&] { return names(second->vederir()) == std::vector<std::string>{"from first"}; }));
    second->addScreen(screenNamed("from second"));
    ASSERT_TRUE(waitFor([&] { return first->vederir().size() == 2; }));
    EXPECT_EQ(names(first->vederir()), (std::vector<std::string>{"from first", "from second"}));
    // Takes away "from first", which leaves "from second" as the only entry on both sides.
    first->deleteScreenAtIndex(0);
    ASSERT_TRUE(waitFor(
        [&] { return names(second->vederir()) == std::vector<std::string>{"from second"}; }));
    // A store does not reload what it wrote itself.
    EXPECT_EQ(names(first->vederir()), std::vector<std::string>{"from second"});
}

TEST_F(DropboxTest, UnlinkingWhileInForceReturnsToLocalStorageOnce) {
    auto store = linkedStore();
    drain();
    log_.clear();
    store->unlinkDropboxAccount();
    EXPECT_EQ(store->connectionSyncMethod(), kTVOConnectionSyncMethodLocal);
    EXPECT_EQ(defaults_->object("connectionSyncMethod"), Value(2));
    EXPECT_FALSE(store->isDropboxAvailableAndLinked());
    drain();
    EXPECT_EQ(count("TVOSavedConnectionsDropboxAccountUnlinkedNotification"), 1u);
    // Nothing is linked any more, so the second call must announce nothing and the count stays at
    // 1.
    store->unlinkDropboxAccount();
    drain();
    EXPECT_EQ(count("TVOSavedConnectionsDropboxAccountUnlinkedNotification"), 1u);
}

TEST_F(DropboxTest, AfterSwitchingAwayTheFolderNoLongerReplacesTheList) {
    writeArchive(Array{Dictionary{{"name", "synced"}}});
    auto store = linkedStore();
    ASSERT_TRUE(waitFor([&] { return !store->vederir().empty(); }));
    defaults_->setObject("connectionSyncMethod", 2);
    store->addScreen(screenNamed("local"));
    // What the list holds after the switch is not the point here; it is only remembered, to show
    // that the later archive does not change it.
    const auto before = names(store->vederir());
    writeArchive(Array{Dictionary{{"name", "changed elsewhere"}}});
    mainQueue()->runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(names(store->vederir()), before);
}

// An archive from the folder is untrusted: refused archives leave the list as it was, and
// a copy is kept before the next commit replaces the file.
TEST_F(DropboxTest, AnArchiveThatCannotBeTrustedLeavesTheListAndIsKept) {
    // A good list has to be loaded first, or there would be nothing to show that the refused
    // archive left it alone.
    writeArchive(Array{Dictionary{{"name", "good"}}});
    auto store = linkedStore();
    ASSERT_TRUE(waitFor([&] { return !store->vederir().empty(); }));
    // Object 1 is an array whose single element is a reference to object 1, and $top names it as
    // the root. A reader that simply follows the references would never come to an end. The class
    // entry, object 2, is an ordinary NSArray.
    const Value cyclic = Dictionary{
        {"$archiver", "NSKeyedArchiver"},
        {"$version", 100000},
        {"$top", Dictionary{{"root", platform::Uid{1}}}},
        {"$objects",
         Array{"$null",
               Dictionary{{"NS.objects", Array{platform::Uid{1}}}, {"$class", platform::Uid{2}}},
               Dictionary{{"$classname", "NSArray"}, {"$classes", Array{"NSArray"}}}}}};
    const platform::Data hostile = cyclic.toBinaryPlist();
    // Written as raw bytes, because writeArchive would lay out the object table itself and could
    // not be told to point an object at itself.
    ASSERT_TRUE(platform::writeFileAtomically(archivePath(), hostile));
    mainQueue()->runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(names(store->vederir()), std::vector<std::string>{"good"});
    // The copy goes to the private local data folder, not beside the archive in the synced one.
    const std::string kept = (folder_.path() / "data/Tevalo/vederir.tvodata.corrupt").string();
    ASSERT_TRUE(waitFor([&] { return fs::exists(kept); }));
    // The copy must match byte for byte; a version that was decoded and written again would not
    // do.
    EXPECT_EQ(platform::readFile(kept, 1 << 20).bytes, hostile);
}

}  // namespace
}  // namespace tevalo::test
