// The saved-vederir store: start-up and back-end choice, list operations and their
// announcements, the local file (also read by Python's plistlib), and the local faults.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/Stores/TVOUbiquitousKeyValueStore.h"
#include "tests/app/StoreTestSupport.h"

namespace fs = std::filesystem;
using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;

namespace tevalo::test {
namespace {

using Store = TVOSavedConnectionsController;

TEST_F(StoreTest, AFreshInstallationStartsWithLocalStorage) {
    auto store = makeStore();
    EXPECT_EQ(store->connectionSyncMethod(), kTVOConnectionSyncMethodLocal);
    // With no choice stored, the store writes its own: 2 stands for local storage, 1 for Dropbox
    // and 0 for iCloud.
    EXPECT_EQ(defaults_->object("connectionSyncMethod"), Value(2));
    EXPECT_TRUE(store->isReady());
    EXPECT_TRUE(store->vederir().empty());
    EXPECT_FALSE(store->iCloudIsAvailable());
    drain();
    // The first load is announced even though the list is empty.
    EXPECT_EQ(count("TVOSavedConnectionsReloadedNotification"), 1u);
}

TEST_F(StoreTest, TheOldCloudSettingBecomesICloudWhichHandsOverToLocal) {
    // The value is false, and the store still moves over to method 0 and removes the old key.
    defaults_->setObject("useCloudStorage", false);
    auto store = makeStore();
    EXPECT_TRUE(defaults_->object("useCloudStorage").isNull());
    // The stored choice and the method in force are two things: 0 stays in the defaults while the
    // store works with local storage, as the last check shows.
    EXPECT_EQ(defaults_->object("connectionSyncMethod"), Value(0));
    // The iCloud stand-in ran its start: the first-sync marker is set here and there.
    EXPECT_TRUE(defaults_->boolean(Store::kFirstSyncMarkerKey));
    TVOUbiquitousKeyValueStore cloud(TVOUbiquitousKeyValueStore::defaultPath());
    // In the cloud store the marker is a string and not a flag; only its length is checked here,
    // and the text is printed if that is wrong.
    EXPECT_EQ(cloud.objectForKey(Store::kFirstSyncMarkerKey).asString().size(), 25u)
        << cloud.objectForKey(Store::kFirstSyncMarkerKey).description();
    EXPECT_EQ(store->connectionSyncMethod(), kTVOConnectionSyncMethodLocal);
}

TEST_F(StoreTest, ChoosingICloudEndsWithLocalStorageAndTheChoiceKept) {
    auto store = makeStore();
    store->addScreen(screenNamed("kept"));
    drain();
    log_.clear();
    // Setting the value is enough to make the store switch. Unlike a Dropbox choice without a
    // folder, which is overwritten with 2, the 0 is left as it is.
    defaults_->setObject("connectionSyncMethod", 0);
    EXPECT_EQ(store->connectionSyncMethod(), kTVOConnectionSyncMethodLocal);
    EXPECT_EQ(defaults_->object("connectionSyncMethod"), Value(0));
    EXPECT_TRUE(defaults_->boolean(Store::kFirstSyncMarkerKey));
    // "kept" was committed to the local file before the switch, so the handover back to local
    // storage finds it there.
    EXPECT_EQ(names(store->vederir()), std::vector<std::string>{"kept"});
    // The next start runs the same way and finds the local list again.
    auto next = makeStore();
    EXPECT_EQ(next->connectionSyncMethod(), kTVOConnectionSyncMethodLocal);
    EXPECT_EQ(names(next->vederir()), std::vector<std::string>{"kept"});
}

TEST_F(StoreTest, AnOldListMovesInOnlyWhenThereIsNoneYet) {
    const std::string oldPath = (folder_.path() / "data/vederir.plist").string();
    fs::create_directories(folder_.path() / "data");
    // The old place is one level above the folder in which the store keeps its list now.
    ASSERT_TRUE(Value(Array{Dictionary{{"name", "old"}}})
                    .writePlistFile(oldPath, platform::PlistFormat::Xml));
    auto store = makeStore();
    EXPECT_EQ(names(store->vederir()), std::vector<std::string>{"old"});
    // The old file is moved and not copied, so it cannot be taken in a second time.
    EXPECT_FALSE(fs::exists(oldPath));

    ASSERT_TRUE(Value(Array{Dictionary{{"name", "older"}}})
                    .writePlistFile(oldPath, platform::PlistFormat::Xml));
    auto again = makeStore();
    EXPECT_EQ(names(again->vederir()), std::vector<std::string>{"old"});
    // A list exists by now, so the second old file is neither read in nor removed.
    EXPECT_TRUE(fs::exists(oldPath));
}

TEST_F(StoreTest, ChoosingTheMethodInForceDoesNothing) {
    auto store = makeStore();
    drain();
    log_.clear();
    // Tries both ways to choose a method, the setter and the defaults value. Neither may reload
    // the list or announce anything.
    store->setConnectionSyncMethod(kTVOConnectionSyncMethodLocal);
    defaults_->setObject("connectionSyncMethod", 2);
    drain();
    EXPECT_TRUE(log_.empty());
}

TEST_F(StoreTest, AnUnknownMethodLoadsAndStoresNothing) {
    auto store = makeStore();
    store->addScreen(screenNamed("saved"));
    // The method is taken as it is, even though no back end answers to 7. The list in memory stays
    // and can grow, but commits go nowhere: two entries in memory, one in the file.
    store->setConnectionSyncMethod(7);
    EXPECT_EQ(store->connectionSyncMethod(), 7);
    store->addScreen(screenNamed("unsaved"));
    EXPECT_EQ(store->vederir().size(), 2u);
    EXPECT_EQ(Value::fromPlistFile(localPath()).count(), 1u);
    // Going back to local storage loads the file again, so the entry added under method 7 is gone.
    store->setConnectionSyncMethod(kTVOConnectionSyncMethodLocal);
    EXPECT_EQ(names(store->vederir()), std::vector<std::string>{"saved"});
}

TEST_F(StoreTest, InstallingTheSameListTwiceAnnouncesOnce) {
    auto store = makeStore();
    drain();
    log_.clear();
    auto list = std::make_shared<TVOScreenList>(TVOScreenList{screenNamed("a")});
    store->setMutableVederir(list);
    // The same object is already installed, so this second call must not announce again.
    store->setMutableVederir(list);
    drain();
    EXPECT_EQ(count("TVOSavedConnectionsReloadedNotification"), 1u);
    // Compares addresses: the store keeps the very list it was given, not a copy.
    EXPECT_EQ(&store->vederir(), list.get());

    auto empty = std::make_shared<TVOScreenList>();
    store->setMutableVederir(empty);
    // An empty list is not taken over as an object; the store ends up with an empty list of its
    // own.
    EXPECT_NE(&store->vederir(), empty.get());
    EXPECT_TRUE(store->vederir().empty());
}

TEST_F(StoreTest, MutationsCommitFirstAndAnnounceOnTheMainQueueDelegateFirst) {
    auto store = makeStore();
    drain();
    log_.clear();
    auto screen = screenNamed("one");
    EXPECT_EQ(store->addScreen(screen), 0u);
    // Committed before anything is announced.
    EXPECT_EQ(Value::fromPlistFile(localPath()).count(), 1u);
    EXPECT_TRUE(log_.empty());
    drain();
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[0].what, "delegate:added");
    EXPECT_EQ(log_[0].screen, screen);
    EXPECT_EQ(log_[1].what, "TVOSavedConnectionsAddedNotification");
    // The sender is the address of the screen itself, by which an observer can tell which entry it
    // is about.
    EXPECT_EQ(log_[1].sender, screen.get());

    EXPECT_EQ(store->indexForScreen(*screen), 0u);
    EXPECT_EQ(store->screenWithUniqueIdentifier(*screen->uniqueIdentifier()), screen);
    EXPECT_EQ(store->screenWithName("one"), screen);
    EXPECT_EQ(store->screenWithName("two"), nullptr);
    EXPECT_EQ(store->indexForScreen(*screenNamed("other")), Store::NSNotFound);
}

TEST_F(StoreTest, MovingTheFirstOfThreeToTheEnd) {
    auto store = makeStore();
    for (const char* name : {"a", "b", "c"}) store->addScreen(screenNamed(name));
    drain();
    log_.clear();
    // The target is the place in the finished list: taking "a" out leaves b, c, and putting it in
    // at 2 gives b, c, a. Read as "before the old entry 2", it would give b, a, c.
    store->moveScreenAtIndex(0, 2);
    EXPECT_EQ(names(store->vederir()), (std::vector<std::string>{"b", "c", "a"}));
    drain();
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[0].what, "delegate:updated");
    // A delegate call has room for one index, and it is the new one. The notification carries
    // both.
    EXPECT_EQ(log_[0].index, 2u);
    EXPECT_EQ(log_[1].what, "TVOSavedConnectionsMovedNotification");
    EXPECT_EQ(log_[1].userInfo["fromIndex"], Value(0));
    EXPECT_EQ(log_[1].userInfo["toIndex"], Value(2));
    // A second store reads the file, which shows that the new order was committed and not only
    // changed in memory.
    EXPECT_EQ(names(makeStore()->vederir()), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(StoreTest, DeletingBeyondTheEndDoesNothingAndDeletingTheLastLeavesAnEmptyList) {
    auto store = makeStore();
    store->addScreen(screenNamed("only"));
    drain();
    log_.clear();
    // With one entry, only index 0 exists, so 1 is already past the end.
    store->deleteScreenAtIndex(1);
    drain();
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(store->vederir().size(), 1u);

    store->deleteScreenAtIndex(0);
    EXPECT_TRUE(store->vederir().empty());
    // Deleting the last entry writes an empty array; the file itself stays.
    EXPECT_EQ(Value::fromPlistFile(localPath()), Value(Array{}));
    drain();
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[0].what, "delegate:deleted");
    EXPECT_EQ(log_[1].what, "TVOSavedConnectionsDeletedNotification");
    EXPECT_EQ(log_[1].userInfo["index"], Value(0));
}

TEST_F(StoreTest, UpdatingAtTheWrongIndexAnswersNo) {
    auto store = makeStore();
    auto a = screenNamed("a");
    auto b = screenNamed("b");
    store->addScreen(a);
    store->addScreen(b);
    drain();
    log_.clear();
    // The copy still counts as the same screen as `b` after its name is changed. Index 0 holds
    // `a`, so the update is refused there, and 5 is past the end; only index 1 fits.
    auto edited = b->copy();
    edited->settings()["name"] = "b2";
    EXPECT_FALSE(store->updateScreenAtIndex(0, edited));
    EXPECT_FALSE(store->updateScreenAtIndex(5, edited));
    drain();
    EXPECT_TRUE(log_.empty());

    EXPECT_TRUE(store->updateScreenAtIndex(1, edited));
    EXPECT_EQ(names(store->vederir()), (std::vector<std::string>{"a", "b2"}));
    EXPECT_NE(store->vederir()[1], edited);  // a copy is kept
    drain();
    ASSERT_EQ(log_.size(), 2u);
    // The two announcements differ: the delegate gets the copy that the store keeps, while the
    // notification's sender is the object the caller passed in.
    EXPECT_EQ(log_[0].screen, store->vederir()[1]);
    EXPECT_EQ(log_[1].sender, edited.get());
    EXPECT_EQ(log_[1].userInfo["index"], Value(1));
}

TEST_F(StoreTest, SaveWritesChangesMadeInPlace) {
    auto store = makeStore();
    auto screen = screenNamed("before");
    store->addScreen(screen);
    // The list shares this object with the test, so the edit is in memory at once, but nothing is
    // written until save().
    screen->settings()["name"] = "after";
    store->save();
    EXPECT_EQ(names(makeStore()->vederir()), std::vector<std::string>{"after"});
}

// Python's plistlib reads the file as an array of dictionaries with the MAC address as six
// bytes, and the file reloads to the same settings.
TEST_F(StoreTest, TheLocalFileReadsInPlistlibAndReloadsIdentically) {
    auto store = makeStore();
    auto screen = screenNamed("desk");
    // The first byte is zero, so a value handled as a C string would come out empty instead of six
    // bytes long.
    screen->settings()["lastMacAddress"] = Data{0x00, 0x1B, 0x63, 0x84, 0x45, 0xE6};
    screen->settings()["port"] = "5901";
    store->addScreen(screen);
    store->addScreen(screenNamed("second"));

    const std::string script = folder_ / "read.py";
    writeText(script, R"PY(
import plistlib, sys
data = plistlib.load(open(sys.argv[1], "rb"))
assert isinstance(data, list), type(data)
assert all(isinstance(item, dict) for item in data)
mac = data[0]["lastMacAddress"]
assert isinstance(mac, bytes) and len(mac) == 6, mac
print(len(data), mac.hex(), data[0]["port"], data[0]["name"], data[1]["name"])
)PY");
    std::string output;
    // The script's output is shown when it fails. An assertion in Python ends it with a status
    // other than 0.
    ASSERT_EQ(runProcess({python(), script, localPath()}, "", &output), 0) << output;
    EXPECT_EQ(output, "2 001b638445e6 5901 desk second\n");

    auto reloaded = makeStore();
    ASSERT_EQ(reloaded->vederir().size(), 2u);
    // Compares whole settings, so a value whose type changed on the way through the file would
    // show up here.
    EXPECT_EQ(reloaded->vederir()[0]->settings(), store->vederir()[0]->settings());
    EXPECT_EQ(reloaded->vederir()[1]->settings(), store->vederir()[1]->settings());
}

TEST_F(StoreTest, EntriesThatAreNoDictionaryAreSkipped) {
    fs::create_directories(fs::path(localPath()).parent_path());
    // The good entry stands between two bad ones, so skipping must go on past each of them and not
    // give up the list at the first.
    ASSERT_TRUE(Value(Array{"junk", Dictionary{{"name", "good"}}, 5})
                    .writePlistFile(localPath(), platform::PlistFormat::Xml));
    auto store = makeStore();
    EXPECT_EQ(names(store->vederir()), std::vector<std::string>{"good"});
}

// Faults mended

TEST_F(StoreTest, ABrokenLocalFileIsMovedAsideAndKept) {
    // The first text does not parse at all. The second is a valid property list, but its root is a
    // dictionary where the list needs an array.
    for (const std::string& contents :
         {std::string("this is no property list"),
          std::string(R"(<?xml version="1.0"?><plist version="1.0"><dict/></plist>)")}) {
        writeText(localPath(), contents);
        auto store = makeStore();
        EXPECT_TRUE(store->vederir().empty());
        // This commit writes to the same path, so the broken file must have been moved out of the
        // way before it.
        store->addScreen(screenNamed("new"));
        EXPECT_EQ(names(makeStore()->vederir()), std::vector<std::string>{"new"});
        bool kept = false;
        // Looks for the prefix and compares contents, because the file kept by the first pass is
        // still there in the second, and the new one may need another name.
        for (const auto& entry : fs::directory_iterator(fs::path(localPath()).parent_path()))
            kept |= entry.path().filename().string().rfind("vederir.plist.corrupt", 0) == 0 &&
                    readText(entry.path().string()) == contents;
        EXPECT_TRUE(kept) << contents;
        fs::remove(localPath());
    }
}

// Running as root, permissions cannot make the file unreadable; a link that loops stands in
// for a file that exists but cannot be read (what it would give may still be there later).
TEST_F(StoreTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    fs::create_directories(fs::path(localPath()).parent_path());
    // The link names itself, so opening it fails with too many levels of links, although something
    // does exist at the path.
    fs::create_symlink("vederir.plist", localPath());
    auto store = makeStore();
    EXPECT_TRUE(store->isReady());
    store->addScreen(screenNamed("in memory"));
    EXPECT_EQ(names(store->vederir()), std::vector<std::string>{"in memory"});
    // An atomic write renames a new file over the path and would put a regular file where the link
    // was. That the link is still there shows that nothing was written.
    EXPECT_TRUE(fs::is_symlink(localPath()));
}

TEST_F(StoreTest, AFailedWriteKeepsTheListInMemory) {
    auto store = makeStore();
    store->addScreen(screenNamed("saved"));
    fs::remove(localPath());
    // A file cannot be renamed over a directory, so this makes the write fail even for root.
    fs::create_directories(localPath());  // the next atomic rename fails
    store->addScreen(screenNamed("unsaved"));
    EXPECT_EQ(names(store->vederir()), (std::vector<std::string>{"saved", "unsaved"}));
    drain();
    // Both additions are announced, the one whose write failed included, since the list in memory
    // did change.
    EXPECT_EQ(count("TVOSavedConnectionsAddedNotification"), 2u);
}

TEST_F(StoreTest, IndexesOutOfRangeAreIgnored) {
    auto store = makeStore();
    store->addScreen(screenNamed("a"));
    drain();
    log_.clear();
    // With one entry, a screen can go in at 0 or 1; 2 would leave a gap and is refused.
    EXPECT_EQ(store->insertScreen(screenNamed("b"), 2), Store::NSNotFound);
    EXPECT_EQ(store->addScreen(nullptr), Store::NSNotFound);
    // Both ends of a move must name existing entries: here the target 1 is past the end, and below
    // it the source 3 is.
    store->moveScreenAtIndex(0, 1);
    store->moveScreenAtIndex(3, 0);
    // NSNotFound is what a failed search returns, so it may be passed on without a check and must
    // not remove anything.
    store->deleteScreenAtIndex(Store::NSNotFound);
    drain();
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(names(store->vederir()), std::vector<std::string>{"a"});
    // The index equal to the size is allowed and appends, so the limit lies between 1 and the 2
    // refused above.
    EXPECT_EQ(store->insertScreen(screenNamed("b"), 1), 1u);
}

}  // namespace
}  // namespace tevalo::test
