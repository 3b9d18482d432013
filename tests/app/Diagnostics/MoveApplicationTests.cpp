// The move of a relocatable copy into ~/.local/opt, in a private HOME: which copies are
// offered a move, the answers, and an install that never loses the copy already there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/Diagnostics/TVOMoveApplication.h"
#include "app/Shell/TVOPresenter.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/PeerProcess.h"

namespace move_application_tests {

using testsupport::PeerProcess;
using testsupport::TemporaryFolder;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with "old" or "new" and does not throw.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, because ofstream does not. An existing file is overwritten,
// and the temporary stream closes at the end of the statement, so the text is on disk when the
// call returns.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The file name of the running test binary. The bundles built here name their executable after it,
// and the relaunch path is expected to end in the same name, so renaming the test binary breaks
// nothing.
std::string selfName() {
    return fs::read_symlink("/proc/self/exe").filename().string();
}

// Gives each test its own HOME with a defaults file inside, and stands in for the two effects a
// test cannot allow: the modal alert, which is recorded and answered from `answers`, and the
// relaunch, which is only noted. A test sets `environment.bundlePath`, calls the move and then
// looks at the alerts and the file tree.
class MoveApplication : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string before HOME is changed, since setenv may invalidate the text getenv
        // points to.
        previousHome_ = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", home.path().c_str(), 1);
        // With these set by the caller, data and settings folders could lie outside the private
        // HOME. The trash test reads ~/.local/share, the default that applies when XDG_DATA_HOME
        // is unset.
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        defaults = std::make_unique<platform::UserDefaults>(home.path() + "/defaults.plist");
        environment.defaults = defaults.get();
        environment.runModalAlert = [this](const TVOAlertSpec& alertSpec, bool* suppression) {
            // Recorded before the answer is picked, so the alert count less one is the index of
            // the answer: the first alert takes answers[0], the second answers[1]. With no answers
            // set, each alert gets its first button. A test that sets answers must give one for
            // each alert it causes.
            alerts.push_back(alertSpec);
            if (suppression) *suppression = suppressionAnswer;
            return answers.empty() ? kAlertFirstButtonReturn : answers[alerts.size() - 1];
        };
        // Starts no process. An empty `relaunched` afterwards means that no relaunch was asked
        // for.
        environment.relaunch = [this](const std::string& executable) { relaunched = executable; };
    }
    void TearDown() override { setenv("HOME", previousHome_.c_str(), 1); }

    // A relocatable copy: bin/<executable>, a library and share/tevalo.
    std::string makeBundle(const std::string& where, const std::string& version = "new") {
        // The version goes into the script, the library and the template, so reading one file back
        // tells which copy stands at a path.
        writeFile(where + "/bin/" + selfName(), "#!/bin/sh\necho " + version + "\n");
        // The mode matters later: the move test checks that the owner's execute bit survives the
        // copy.
        fs::permissions(where + "/bin/" + selfName(), fs::perms(0755));
        writeFile(where + "/lib/libtevalo.so", version);
        writeFile(where + "/share/tevalo/template.html", version);
        return where;
    }

    // Declared first and so destroyed last: the folder outlives the defaults object whose file
    // lies in it.
    TemporaryFolder home;
    std::unique_ptr<platform::UserDefaults> defaults;
    // Gets the plain pointer from `defaults`, which stays the owner. Being declared later, the
    // environment is destroyed first.
    TVOMoveApplicationEnvironment environment;
    std::vector<TVOAlertSpec> alerts;
    std::vector<int> answers;
    // The state of the check box handed back with each alert that asks for it.
    bool suppressionAnswer = false;
    std::string relaunched;

  private:
    std::string previousHome_;
};

}  // namespace

TEST_F(MoveApplication, InstalledCopiesStayWhereTheyAre) {
    // The false cases are near misses: /usr2, /optional, .localx and ApplicationsX begin like an
    // installed folder but are other path components, so a plain prefix test would fail here.
    // /srv/Applications shows that a component named Applications counts outside the home folder,
    // even as the last one.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/usr/lib/tevalo", true},
        {"/usr", true},
        {"/opt/Tevalo", true},
        {home.path() + "/.local/opt/Tevalo", true},
        {home.path() + "/.local", true},
        {home.path() + "/Stuff/Applications/Tevalo", true},
        {"/srv/Applications", true},
        {home.path() + "/Downloads/Tevalo", false},
        {"/usr2/Tevalo", false},
        {"/optional/Tevalo", false},
        {home.path() + "/.localx/Tevalo", false},
        {home.path() + "/ApplicationsX/Tevalo", false},
    };
    for (const auto& [path, installed] : cases)
        EXPECT_EQ(TVOIsInstalledApplicationPath(path), installed) << path;
}

// Four calls share one environment, each with a different reason to stay silent. The alert list is
// checked once at the end and covers them all.
TEST_F(MoveApplication, NothingIsOfferedForBuildTreesForeignFoldersOrWhenSuppressed) {
    // A build tree: bin without share/tevalo.
    writeFile(home.path() + "/build/bin/" + selfName(), "x");
    environment.bundlePath = home.path() + "/build";
    EXPECT_EQ(moveToApplicationsFolderIfNecessary(environment),
              TVOMoveApplicationResult::NotNeeded);
    // The test's own run from the build tree.
    environment.bundlePath.clear();
    EXPECT_EQ(moveToApplicationsFolderIfNecessary(environment),
              TVOMoveApplicationResult::NotNeeded);
    // bin/ and share/ unpacked straight into Downloads: the folder is not ours to remove.
    makeBundle(home.path() + "/Downloads");
    // A file that belongs to no bundle, next to bin, lib and share. Taking the whole folder as the
    // bundle would carry the photo away with it.
    writeFile(home.path() + "/Downloads/holiday.jpg", "photo");
    environment.bundlePath = home.path() + "/Downloads";
    EXPECT_EQ(moveToApplicationsFolderIfNecessary(environment),
              TVOMoveApplicationResult::NotNeeded);
    // Suppressed.
    environment.bundlePath = makeBundle(home.path() + "/Downloads/Tevalo");
    // Set last, so that the cases above are refused for their own reasons. Downloads/Tevalo holds
    // nothing but the bundle, which leaves suppression as the reason here.
    defaults->setObject("moveToApplicationsFolderAlertSuppress", platform::Value(true));
    EXPECT_EQ(moveToApplicationsFolderIfNecessary(environment),
              TVOMoveApplicationResult::NotNeeded);
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(fs::exists(home.path() + "/Downloads/holiday.jpg"));
}

TEST_F(MoveApplication, DoNotMoveRemembersTheCheckBoxOnlyWhenItIsOn) {
    environment.bundlePath = makeBundle(home.path() + "/Downloads/Tevalo");
    // The first button's value plus one is the second button, which declines. There are two
    // answers because the move is asked for twice.
    answers = {kAlertFirstButtonReturn + 1, kAlertFirstButtonReturn + 1};
    EXPECT_EQ(moveToApplicationsFolderIfNecessary(environment), TVOMoveApplicationResult::Declined);
    // Declining with the box off must store nothing, otherwise the second call below would be
    // silent and return NotNeeded.
    EXPECT_TRUE(defaults->object("moveToApplicationsFolderAlertSuppress").isNull());
    suppressionAnswer = true;
    EXPECT_EQ(moveToApplicationsFolderIfNecessary(environment), TVOMoveApplicationResult::Declined);
    EXPECT_TRUE(defaults->boolean("moveToApplicationsFolderAlertSuppress"));
    // ASSERT, because alerts[0] is read next.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].messageText.toStdString(),
              "Move to the applications folder in your home folder?");
    EXPECT_NE(alerts[0].informativeText.toStdString().find("Downloads folder uncluttered"),
              std::string::npos);
    EXPECT_EQ(alerts[0].buttons.size(), 2);
    EXPECT_FALSE(alerts[0].suppressionButtonTitle.isEmpty());
    EXPECT_FALSE(relaunched.size());
    EXPECT_TRUE(fs::exists(home.path() + "/Downloads/Tevalo/bin/" + selfName()));
}

TEST_F(MoveApplication, MovesIntoLocalOptAndRelaunchesTheCopy) {
    environment.bundlePath = makeBundle(home.path() + "/Desktop/Tevalo");
    EXPECT_EQ(moveToApplicationsFolderIfNecessary(environment), TVOMoveApplicationResult::Moved);
    const std::string destination = home.path() + "/.local/opt/Tevalo";
    // No answers are set, so the alert got its first button, which accepts. The destination keeps
    // the bundle's folder name, and the relaunch names the executable in the new copy, not the one
    // in the source.
    EXPECT_EQ(relaunched, destination + "/bin/" + selfName());
    EXPECT_EQ(readAll(destination + "/lib/libtevalo.so"), "new");
    EXPECT_EQ(fs::status(relaunched).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(home.path() + "/Desktop/Tevalo"));
    // Just the bundle folder is taken away; its parent stays.
    EXPECT_TRUE(fs::exists(home.path() + "/Desktop"));
    // Outside Downloads: no Downloads note.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].informativeText.toStdString().find("Downloads"), std::string::npos);
}

TEST_F(MoveApplication, ReplacesAnOlderCopyOnlyOnceTheNewOneStandsAndTrashesIt) {
    const std::string destination = makeBundle(home.path() + "/.local/opt/Tevalo", "old");
    // Exists in the old copy alone. If the new files were merely written over the old ones, it
    // would still be there after the move.
    writeFile(destination + "/share/tevalo/old-only.txt", "old");
    environment.bundlePath = makeBundle(home.path() + "/Downloads/Tevalo");
    EXPECT_EQ(moveToApplicationsFolderIfNecessary(environment), TVOMoveApplicationResult::Moved);
    EXPECT_EQ(readAll(destination + "/lib/libtevalo.so"), "new");
    EXPECT_FALSE(fs::exists(destination + "/share/tevalo/old-only.txt"));
    // The old copy is in the trash, not lost; nothing is left beside the destination.
    bool trashed = false;
    // Searched at any depth, so the test does not depend on the name the old copy gets in the
    // trash. A missing trash folder makes the iterator throw, which also fails the test.
    for (const auto& entry :
         fs::recursive_directory_iterator(home.path() + "/.local/share/Trash/files"))
        trashed |= entry.path().filename() == "old-only.txt";
    EXPECT_TRUE(trashed);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(home.path() + "/.local/opt"))
        beside.push_back(entry.path().filename().string());
    // The exact list catches a staging or backup folder left next to the new copy.
    EXPECT_EQ(beside, std::vector<std::string>{"Tevalo"});
}

TEST_F(MoveApplication, AFailedCopyLeavesTheOldCopyAndTheSourceUntouched) {
    const std::string destination = makeBundle(home.path() + "/.local/opt/Tevalo", "old");
    environment.bundlePath = makeBundle(home.path() + "/Downloads/Tevalo");
    // A named pipe cannot be copied: the copy fails half way.
    ASSERT_EQ(mkfifo((home.path() + "/Downloads/Tevalo/share/tevalo/zz-pipe").c_str(), 0600), 0);
    EXPECT_EQ(moveToApplicationsFolderIfNecessary(environment), TVOMoveApplicationResult::Failed);
    // The first alert is the offer, the second reports the failure.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].messageText.toStdString(), "Could not move to the applications folder");
    // Old text here and new text in the source: neither tree was replaced or removed by the failed
    // attempt.
    EXPECT_EQ(readAll(destination + "/lib/libtevalo.so"), "old");
    EXPECT_EQ(readAll(home.path() + "/Downloads/Tevalo/lib/libtevalo.so"), "new");
    EXPECT_TRUE(relaunched.empty());
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(home.path() + "/.local/opt"))
        beside.push_back(entry.path().filename().string());
    // The half-made copy must be cleared away too, leaving the old folder alone in opt.
    EXPECT_EQ(beside, std::vector<std::string>{"Tevalo"});
}

TEST(MoveApplicationHelpers, ShellQuoting) {
    // A single quote cannot stand inside single quotes in the shell, so the quoted text is closed,
    // an escaped quote added and the quoting opened again: it's becomes 'it'\''s'. Empty text
    // becomes '' so that it remains an argument. Inside the quotes $( ) and ; are plain
    // characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "'plain'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"a b;$(rm -rf x)", "'a b;$(rm -rf x)'"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(shellQuotedString(text), quoted);
}

}  // namespace move_application_tests
