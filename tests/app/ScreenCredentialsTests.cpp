// A screen's passwords and SSH key in a real gnome-keyring (scripts/with-keyring.sh): item
// names, the write rule, the move of older items, and the cloud merge's carry-over.
#include <gtest/gtest.h>

#include "app/Keychain/TVOKeychainStore.h"
#include "app/Models/TVOScreen.h"
#include "tests/app/AppTestSupport.h"

using platform::Dictionary;
using platform::Value;
using tevalo::test::CountingKeyringScope;

namespace {

// A host name of its own per test keeps the items of the tests apart.
std::string host() {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".test";
}

std::optional<std::string> item(const std::string& service, const std::string& account) {
    return TVOKeychainStore::keyChainStoreWithService(service)->stringForKey(account);
}

void putItem(const std::string& service, const std::string& account, const std::string& secret) {
    ASSERT_TRUE(TVOKeychainStore::keyChainStoreWithService(service)->setString(secret, account));
}

TEST(ScreenCredentials, ItemNamesAreBuiltFromTheSettings) {
    auto screen = TVOScreen::initWithDictionary({{"username", "ann"},
                                                 {"hostname", host()},
                                                 {"port", "5901"},
                                                 {"sshUsername", "root"},
                                                 {"sshPort", 2222},
                                                 {"uniqueID", "ID-1"}});
    EXPECT_EQ(screen->vncIdentifier(), "ann@" + host() + ".vnc:5901");
    EXPECT_EQ(screen->sshIdentifier(), "root@" + host() + ".ssh:2222");
    EXPECT_EQ(screen->legacySshIdentifier(), "ann@" + host() + ".ssh:5901");
    EXPECT_EQ(screen->sshKeyIdentifier(), "sshKeyMac");
}

TEST(ScreenCredentials, AnEmptyUserNameIsTheEmptyAccount) {
    auto screen =
        TVOScreen::initWithDictionary({{"username", ""}, {"hostname", host()}, {"port", 5900}});
    screen->setPassword(std::string("pw"));
    EXPECT_EQ(item("@" + host() + ".vnc:5900", ""), "pw");
    EXPECT_EQ(screen->password(), "pw");
}

TEST(ScreenCredentials, StoringTheSameTextWritesNothing) {
    auto screen = TVOScreen::initWithDictionary({{"username", "u"}, {"hostname", host()}});
    screen->setPassword(std::string("same"));
    CountingKeyringScope counting;
    screen->setPassword(std::string("same"));
    EXPECT_EQ(counting->writes(), 0);
    EXPECT_FALSE(
        TVOScreen::setPassword(std::string("same"), screen->vncIdentifier(), std::string("u")));
}

TEST(ScreenCredentials, AnEmptyPasswordIsStoredButAnEmptySshPasswordDeletes) {
    auto screen = TVOScreen::initWithDictionary(
        {{"username", "u"}, {"sshUsername", "s"}, {"hostname", host()}});
    screen->setPassword(std::string(""));
    EXPECT_EQ(screen->password(), "");
    screen->setSshPassword(std::string("ssh"));
    EXPECT_EQ(screen->sshPassword(), "ssh");
    screen->setSshPassword(std::string(""));
    EXPECT_FALSE(screen->sshPassword());
    screen->setPassword(std::nullopt);
    EXPECT_FALSE(screen->password());
}

TEST(ScreenCredentials, WithoutAUserNameTheKeyringIsNotTouched) {
    auto screen = TVOScreen::initWithDictionary({{"hostname", host()}});
    screen->settings().erase("username");
    CountingKeyringScope counting;
    EXPECT_FALSE(screen->password());
    screen->setPassword(std::string("x"));
    EXPECT_EQ(counting->calls(), 0);
}

TEST(ScreenCredentials, AChangedPortLooksUnderTheNewName) {
    auto screen =
        TVOScreen::initWithDictionary({{"username", "u"}, {"hostname", host()}, {"port", 5900}});
    screen->setPassword(std::string("pw"));
    screen->settings()["port"] = 5901;
    EXPECT_FALSE(screen->password());
    screen->setPassword(std::string("pw2"));
    EXPECT_EQ(screen->password(), "pw2");
    screen->settings()["port"] = 5900;
    EXPECT_EQ(screen->password(), "pw");
}

TEST(ScreenCredentials, OldItemsMoveOnlyWhenTheNewNameIsFree) {
    const std::string vncName = "u@" + host() + ".vnc:5900";
    putItem("com.brevant.tevalo", vncName, "old");
    auto moved =
        TVOScreen::initWithDictionary({{"username", "u"}, {"hostname", host()}, {"port", 5900}});
    EXPECT_EQ(moved->password(), "old");
    EXPECT_FALSE(item("com.brevant.tevalo", vncName));

    putItem("com.brevant.tevalo", vncName, "older");
    auto kept =
        TVOScreen::initWithDictionary({{"username", "u"}, {"hostname", host()}, {"port", 5900}});
    EXPECT_EQ(kept->password(), "old");
    EXPECT_EQ(item("com.brevant.tevalo", vncName), "older");
}

TEST(ScreenCredentials, LegacySshItemsMoveToTheSshName) {
    putItem("u@" + host() + ".ssh:5900", "s", "legacy");
    auto screen = TVOScreen::initWithDictionary({{"username", "u"},
                                                 {"sshUsername", "s"},
                                                 {"hostname", host()},
                                                 {"port", 5900},
                                                 {"sshPort", 22}});
    EXPECT_EQ(screen->sshPassword(), "legacy");
    EXPECT_FALSE(item("u@" + host() + ".ssh:5900", "s"));
}

TEST(ScreenCredentials, CleanUpForDeletionRemovesTheKeyButNotThePasswords) {
    auto screen = TVOScreen::initWithDictionary(
        {{"username", "u"}, {"sshUsername", "s"}, {"hostname", host()}, {"uniqueID", host()}});
    screen->setPassword(std::string("vnc"));
    screen->setSshPassword(std::string("ssh"));
    screen->setSshKey(std::string("-----BEGIN OPENSSH PRIVATE KEY-----"));
    EXPECT_EQ(item("sshKeyMac", host()), "-----BEGIN OPENSSH PRIVATE KEY-----");
    screen->cleanUpForDeletion();
    EXPECT_FALSE(screen->sshKey());
    EXPECT_EQ(screen->password(), "vnc");
    EXPECT_EQ(screen->sshPassword(), "ssh");
}

TEST(ScreenCredentials, TheCloudMergeCarriesPasswordsToTheNewNames) {
    auto screen = TVOScreen::initWithDictionary(
        {{"username", "u"}, {"sshUsername", "s"}, {"hostname", host()}, {"sshHost", "gw"}});
    screen->setPassword(std::string("vnc"));
    screen->setSshPassword(std::string("ssh"));
    const std::string oldVnc = screen->vncIdentifier();
    screen->updateWithTevaloConnectInfo({{"hostname", "moved." + host()}});
    EXPECT_NE(screen->vncIdentifier(), oldVnc);
    EXPECT_EQ(screen->password(), "vnc");
    EXPECT_EQ(screen->sshPassword(), "ssh");
    EXPECT_EQ(item(oldVnc, "u"), "vnc");  // the old item stays
}

// Faults mended

// Writing replaces the item in place: a write that fails leaves the old password, where
// deleting first would have lost it.
TEST(ScreenCredentialsFaults, AFailedWriteKeepsTheOldPassword) {
    auto screen = TVOScreen::initWithDictionary({{"username", "u"}, {"hostname", host()}});
    screen->setPassword(std::string("old"));
    {
        CountingKeyringScope counting;
        counting->failWrites = true;
        screen->setPassword(std::string("new"));
        EXPECT_EQ(counting->removes, 0);
    }
    EXPECT_EQ(screen->password(), "old");
}

// With equal user names and ports the SSH item of earlier versions is the current item:
// moving it onto itself must not delete the only copy.
TEST(ScreenCredentialsFaults, MigratingAnItemOntoItselfKeepsIt) {
    putItem("u@" + host() + ".ssh:22", "u", "only-copy");
    auto screen = TVOScreen::initWithDictionary({{"username", "u"},
                                                 {"sshUsername", "u"},
                                                 {"hostname", host()},
                                                 {"port", 22},
                                                 {"sshPort", 22}});
    EXPECT_EQ(screen->legacySshIdentifier(), screen->sshIdentifier());
    EXPECT_EQ(screen->sshPassword(), "only-copy");
}

// An old item is deleted only once the new name holds its text.
TEST(ScreenCredentialsFaults, AMigrationThatCannotWriteKeepsTheOldItem) {
    const std::string vncName = "u@" + host() + ".vnc:5900";
    putItem("com.brevant.tevalo", vncName, "old");
    {
        CountingKeyringScope counting;
        counting->failWrites = true;
        TVOScreen::initWithDictionary({{"username", "u"}, {"hostname", host()}, {"port", 5900}});
    }
    EXPECT_EQ(item("com.brevant.tevalo", vncName), "old");
}

// Nothing read under the old name: the item already under the new name must survive.
TEST(ScreenCredentialsFaults, TheCloudMergeCarriesOverOnlyWhatWasRead) {
    putItem("u@moved." + host() + ".vnc:5900", "u", "keep");
    putItem("s@moved." + host() + ".ssh:22", "s", "keep-ssh");
    auto screen = TVOScreen::initWithDictionary(
        {{"username", "u"}, {"sshUsername", "s"}, {"hostname", host()}, {"sshHost", "gw"}});
    ASSERT_FALSE(screen->password());
    screen->updateWithTevaloConnectInfo({{"hostname", "moved." + host()}});
    EXPECT_EQ(screen->password(), "keep");
    EXPECT_EQ(screen->sshPassword(), "keep-ssh");
}

}  // namespace
