// The keychain item store over a real gnome-keyring (scripts/with-keyring.sh), including a
// locked collection and a session without any Secret Service.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>

#include "app/Keychain/TVOKeychainStore.h"
#include "app/Models/TVOScreen.h"
#include "tests/app/AppTestSupport.h"

using platform::Data;
using platform::Error;
using platform::Value;
using tevalo::test::runProcess;

namespace {

// Builds a service name from the running test, such as
// "tevalo-test.KeychainStore.WritingTwiceUpdatesTheOneItem". Calls within one test return the same
// string, and tests count on that to reach the same items through a second store or a static
// method. It must be called from a test body, since GoogleTest has no current test info outside
// one.
std::string uniqueService() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("tevalo-test.") + info->test_suite_name() + "." + info->name();
}

// What `secret-tool lookup` prints for the attributes (empty when nothing).
std::string secretTool(const std::vector<std::string>& attributes) {
    // The attributes follow as alternating names and values, so callers must pass an even number
    // of strings.
    std::vector<std::string> command{"secret-tool", "lookup"};
    command.insert(command.end(), attributes.begin(), attributes.end());
    std::string output;
    // What runProcess returns is dropped, so a failed lookup shows only in the output. Callers
    // compare that output with a non-empty secret, which a failed lookup can't match.
    runProcess(command, "", &output);
    return output;
}

TEST(KeychainStore, AMissingItemReadsAsNothingWithoutError) {
    auto store = TVOKeychainStore::keyChainStoreWithService(uniqueService());
    Error error;
    // The result and the error are checked separately: no value with an empty error means absent,
    // while no value with an error means the keyring could not answer.
    EXPECT_FALSE(store->stringForKey("nobody", &error));
    EXPECT_TRUE(error.isEmpty()) << error.description();
    EXPECT_FALSE(store->contains("nobody"));
    // Removing a key that isn't there counts as success, so callers need not check for it first.
    EXPECT_TRUE(store->removeItemForKey("nobody", &error));
    EXPECT_EQ(store->description(), "()");
}

TEST(KeychainStore, WritingTwiceUpdatesTheOneItem) {
    auto store = TVOKeychainStore::keyChainStoreWithService(uniqueService());
    Error error;
    ASSERT_TRUE(store->setString("first", "alice", {}, &error)) << error.description();
    ASSERT_TRUE(store->setString("second", "alice", {}, &error)) << error.description();
    EXPECT_EQ(store->stringForKey("alice"), "second");
    // Exactly one item shows that the second write replaced the value under "alice" and did not
    // add a duplicate with the same attributes.
    EXPECT_EQ(store->items()->size(), 1u);
    EXPECT_EQ(store->allKeys(), std::vector<std::string>{"alice"});
    // Another reader of the Secret Service sees the same item.
    EXPECT_EQ(secretTool({"service", uniqueService(), "account", "alice"}), "second");
}

TEST(KeychainStore, RemovingWithNothingOnAMissingKeyChangesNothing) {
    auto store = TVOKeychainStore::keyChainStoreWithService(uniqueService());
    store->setString("kept", "bob");
    // Counting begins after "kept" is stored, so the sum below covers only the call that sets
    // nothing.
    tevalo::test::CountingKeyringScope counting;
    auto counted = TVOKeychainStore::keyChainStoreWithService(uniqueService());
    // Setting nullopt acts as a removal, and for an unknown key it must neither add nor update an
    // item.
    counted->setObject(std::nullopt, "nobody");
    EXPECT_EQ(counting->adds + counting->updates, 0);
    EXPECT_EQ(store->stringForKey("bob"), "kept");
    EXPECT_EQ(store->items()->size(), 1u);
}

TEST(KeychainStore, NoServiceMeansTheDefaultService) {
    EXPECT_EQ(TVOKeychainStore::keyChainStore()->service(), "com.brevant.tevalo");
    EXPECT_EQ(TVOKeychainStore::keyChainStoreWithService(std::nullopt)->service(),
              "com.brevant.tevalo");
    TVOKeychainStore::setDefaultService("other");
    // This check has to stay non-fatal: an ASSERT that failed here would leave the test before the
    // default is put back, and "other" would stay the default service for the rest of the process.
    EXPECT_EQ(TVOKeychainStore::keyChainStore()->service(), "other");
    TVOKeychainStore::setDefaultService("com.brevant.tevalo");
    auto store = TVOKeychainStore::keyChainStore();
    EXPECT_FALSE(store->synchronizable());
    EXPECT_EQ(store->accessibility(), TVOKeychainStoreAccessibilityAfterFirstUnlock);
}

TEST(KeychainStore, DataThatIsNotTextReadsAsAConversionError) {
    auto store = TVOKeychainStore::keyChainStoreWithService(uniqueService());
    // 0xFF can't occur in UTF-8, so these bytes are not text. The zero in the middle also shows
    // that data is kept by its length and not cut at the first zero.
    const Data bytes{0xFF, 0xFE, 0x00, 0x80};
    ASSERT_TRUE(store->setData(bytes, "binary"));
    EXPECT_EQ(store->dataForKey("binary"), bytes);
    Error error;
    EXPECT_FALSE(store->stringForKey("binary", &error));
    EXPECT_EQ(error.domain(), TVOKeychainStoreErrorDomain);
    EXPECT_EQ(error.code(), -67594);
    const platform::Array items = store->allItems();
    ASSERT_EQ(items.size(), 1u);
    // Listing doesn't fail on such an item: the value comes back as the raw bytes, beside the
    // usual class and key entries.
    EXPECT_EQ(items[0]["value"], Value(bytes));
    EXPECT_EQ(items[0]["class"], Value("GenericPassword"));
    EXPECT_EQ(items[0]["key"], Value("binary"));
    EXPECT_EQ(items[0]["synchronizable"], Value(false));
    // 0xC3 opens a two-byte UTF-8 sequence that has no second byte here, so broken text is refused
    // on writing as well as on reading.
    EXPECT_FALSE(store->setString(std::string("\xC3"), "bad", {}, &error));
    EXPECT_EQ(error.code(), -67594);
}

TEST(KeychainStore, DescriptionsNeverShowTheSecrets) {
    auto store = TVOKeychainStore::keyChainStoreWithService(uniqueService());
    store->setString("hunter2-secret", "carol");
    const std::string description = store->description();
    EXPECT_EQ(description.find("hunter2-secret"), std::string::npos) << description;
    // The key stays visible and only the value is masked, so a description still tells which items
    // exist.
    EXPECT_NE(description.find("carol"), std::string::npos) << description;
    EXPECT_NE(description.find("********"), std::string::npos) << description;
    EXPECT_EQ(store->debugDescription().find("hunter2-secret"), std::string::npos);
}

TEST(KeychainStore, RemovingAllItemsKeepsOtherServices) {
    auto store = TVOKeychainStore::keyChainStoreWithService(uniqueService());
    // This name starts with the whole of the first one, so a removal that matched services by
    // prefix would delete "c" as well.
    auto other = TVOKeychainStore::keyChainStoreWithService(uniqueService() + ".other");
    store->setString("1", "a");
    store->setString("2", "b");
    other->setString("3", "c");
    EXPECT_TRUE(TVOKeychainStore::removeAllItemsForService(uniqueService()));
    EXPECT_TRUE(store->items()->empty());
    EXPECT_EQ(other->stringForKey("c"), "3");
    EXPECT_EQ(TVOKeychainStore::stringForKey("c", uniqueService() + ".other", std::nullopt), "3");
}

TEST(KeychainStore, InternetPasswordsAreKeptPerServer) {
    auto store = TVOKeychainStore::keyChainStoreWithServer("https://cloud.example:8443/api", 16);
    ASSERT_TRUE(store->setString("token", "dave"));
    EXPECT_EQ(store->stringForKey("dave"), "token");
    // Host, port and protocol are looked up as separate attributes, so the store must have split
    // the URL into these parts.
    EXPECT_EQ(secretTool({"server", "cloud.example", "port", "8443", "protocol", "htps", "account",
                          "dave"}),
              "token");
    // Same host and key but port 9000 and another path: the token saved under port 8443 must not
    // be found from here.
    auto otherPort = TVOKeychainStore::keyChainStoreWithServer("https://cloud.example:9000/", 16);
    EXPECT_FALSE(otherPort->stringForKey("dave"));
    // The listing takes an item class and no server, so it may hold items of other servers too.
    // The loop therefore looks for one match and expects no exact list.
    bool listed = false;
    for (const Value& key :
         TVOKeychainStore::allKeysWithItemClass(TVOKeychainStoreItemClassInternetPassword))
        listed |= key["server"] == Value("cloud.example") && key["key"] == Value("dave");
    EXPECT_TRUE(listed);
    EXPECT_TRUE(store->removeItemForKey("dave"));
    EXPECT_FALSE(store->stringForKey("dave"));
}

TEST(KeychainStore, AnAuthenticationPolicyIsRefusedRatherThanIgnored) {
    auto store = TVOKeychainStore::keyChainStoreWithService(uniqueService());
    store->setAccessibility(TVOKeychainStoreAccessibilityWhenUnlocked, 1);
    Error error;
    EXPECT_FALSE(store->setString("x", "erin", {}, &error));
    EXPECT_EQ(error.code(), -99999);
    // A read that carries no policy confirms that the refused write left nothing behind.
    EXPECT_FALSE(TVOKeychainStore::stringForKey("erin", uniqueService(), std::nullopt));
}

// Runs alone in its own keyring: the default collection cannot be unlocked again here.
TEST(KeychainLocked, ALockedCollectionIsAnErrorNeverAbsence) {
    auto store = TVOKeychainStore::keyChainStoreWithService(uniqueService());
    // The item is stored while the collection is still open, so that "frank" exists and "nobody"
    // doesn't once it is locked.
    ASSERT_TRUE(store->setString("before", "frank"));

    GError* gerror = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &gerror);
    ASSERT_TRUE(service) << (gerror ? gerror->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &gerror);
    ASSERT_TRUE(collection) << (gerror ? gerror->message : "");
    // The list only points at the collection and owns no reference to it. Freeing the list
    // therefore releases just its nodes, and the collection needs its own unref.
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects were locked, or -1 on failure. Zero passes here too, so
    // the state of the collection is asserted separately below.
    ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &gerror), 0)
        << (gerror ? gerror->message : "");
    g_list_free(objects);
    ASSERT_TRUE(secret_collection_get_locked(collection));
    g_object_unref(collection);
    g_object_unref(service);

    // Both the stored key and the unknown one must give the same error. Reporting "nobody" as
    // absent would claim knowledge that a locked collection can't give.
    for (const char* key : {"frank", "nobody"}) {
        Error error;
        EXPECT_FALSE(store->stringForKey(key, &error)) << key;
        EXPECT_EQ(error.code(), -25308) << key << ": " << error.description();
    }
    Error error;
    EXPECT_FALSE(store->setString("after", "frank", {}, &error));
    EXPECT_EQ(error.code(), -25308);
    EXPECT_FALSE(store->setString("new", "nobody", {}, &error));
    EXPECT_EQ(error.code(), -25308);
    EXPECT_FALSE(store->removeItemForKey("frank", &error));
    EXPECT_EQ(error.code(), -25308);

    // The screen credentials on top hear of it as a failure too.
    auto screen = TVOScreen::initWithDictionary({{"hostname", "h"}, {"username", "u"}});
    // This test stores no password for the screen, yet the answer must be the locked error and not
    // a plain "no password".
    EXPECT_FALSE(TVOScreen::passwordForService(screen->vncIdentifier(), "u", &error));
    EXPECT_EQ(error.code(), -25308);
}

// Runs in a session where no Secret Service exists.
TEST(KeychainNoService, EveryAccessIsAClearErrorAndNothingIsWrittenElsewhere) {
    auto store = TVOKeychainStore::keyChainStoreWithService(uniqueService());
    Error error;
    EXPECT_FALSE(store->stringForKey("grace", &error));
    EXPECT_EQ(error.code(), -25291);
    EXPECT_NE(error.localizedDescription().find("Secret Service"), std::string::npos)
        << error.localizedDescription();
    // Cleared so that the next code checked comes from the next call and not from the read before
    // it.
    error = Error();
    EXPECT_FALSE(store->setString("plaintext-canary", "grace", {}, &error));
    EXPECT_EQ(error.code(), -25291);
    error = Error();
    EXPECT_FALSE(store->removeItemForKey("grace", &error));
    EXPECT_EQ(error.code(), -25291);
    // No list at all, unlike the present but empty list that a working keyring returns after all
    // items are removed.
    EXPECT_FALSE(store->items());

    auto screen = TVOScreen::initWithDictionary({{"hostname", "h"}, {"username", "u"}});
    // This setter gets no error argument here, so its failure shows only when the password is read
    // back as nothing.
    screen->setPassword(std::string("plaintext-canary"));
    EXPECT_FALSE(screen->password());
    EXPECT_FALSE(TVOScreen::setPassword(std::string("plaintext-canary"), "s", "a"));

    // No fall-back file holds the secret.
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    // The store and both screen setters were given the same canary text, so one search per file
    // covers all three attempts.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(tevalo::test::readText(entry.path().string()).find("plaintext-canary"),
                  std::string::npos)
            << entry.path();
    }
}

}  // namespace
