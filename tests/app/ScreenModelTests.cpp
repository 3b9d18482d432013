// The settings dictionary: defaults, the fill of missing values, copies, the merge with a
// cloud entry, derived values, label tables, and screens from URLs and discovered services.
#include <gtest/gtest.h>

#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "tests/app/AppTestSupport.h"

using platform::Data;
using platform::Dictionary;
using platform::Value;

namespace {

const Value& setting(const std::shared_ptr<TVOScreen>& screen, const char* key) {
    static const Value none;
    auto it = screen->settings().find(key);
    return it == screen->settings().end() ? none : it->second;
}

bool has(const std::shared_ptr<TVOScreen>& screen, const char* key) {
    return screen->settings().contains(key);
}

TEST(ScreenDefaults, NewScreenHasTheEighteenDefaultsAndAFreshIdentity) {
    const Dictionary defaults = TVOScreen::defaultSettings();
    EXPECT_EQ(defaults.size(), 18u);
    const std::string identifier = defaults.at("uniqueID").asString();
    EXPECT_EQ(identifier.size(), 36u);
    EXPECT_EQ(identifier, Value(identifier).stringValue());
    for (char c : identifier)
        EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'A' && c <= 'F')) << identifier;
    EXPECT_NE(TVOScreen::defaultSettings().at("uniqueID"), defaults.at("uniqueID"));

    auto screen = TVOScreen::newScreen();
    EXPECT_EQ(setting(screen, "port"), Value(5900));
    EXPECT_EQ(setting(screen, "sshPort"), Value(22));
    EXPECT_EQ(setting(screen, "authType"), Value(1));
    EXPECT_TRUE(screen->isMacintosh());
}

TEST(ScreenFill, AnEmptyDictionaryIsFilledButGetsNoIdentity) {
    auto screen = TVOScreen::initWithDictionary({});
    const std::pair<const char*, Value> expected[] = {
        {"port", 5900},
        {"sshPort", 22},
        {"colorDepth", 1},
        {"use_middle_click_for_right_click", 1},
        {"showLocalCursor", true},
        {"enableSSHWhenLocal", true},
        {"startInObserveMode", false},
        {"rememberSelectedDisplay", true},
        {"lastDisplayID", 0},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(setting(screen, key), value) << key;
    EXPECT_FALSE(has(screen, "uniqueID"));
    EXPECT_FALSE(screen->uniqueIdentifier());
}

struct FillCase {
    const char* title;
    Dictionary input;
    const char* key;
    Value expected;  // null: the key must be absent
};

void PrintTo(const FillCase& c, std::ostream* os) {
    *os << c.title;
}

class ScreenFillTable : public ::testing::TestWithParam<FillCase> {};

TEST_P(ScreenFillTable, FillsOrKeeps) {
    const FillCase& c = GetParam();
    auto screen = TVOScreen::initWithDictionary(c.input);
    if (c.expected.isNull()) {
        EXPECT_FALSE(has(screen, c.key));
        return;
    }
    const Value& actual = setting(screen, c.key);
    EXPECT_EQ(actual.type(), c.expected.type());
    EXPECT_EQ(actual, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ScreenFillTable,
    ::testing::Values(
        FillCase{"port text stays text", {{"port", "5901"}}, "port", Value("5901")},
        FillCase{"port text with junk keeps its number",
                 {{"port", "5901abc"}},
                 "port",
                 Value("5901abc")},
        FillCase{"port text that is no number", {{"port", "vnc"}}, "port", Value(5900)},
        FillCase{"port zero", {{"port", 0}}, "port", Value(5900)},
        FillCase{"port of the wrong type", {{"port", Data{1, 2}}}, "port", Value(5900)},
        FillCase{"sshPort zero", {{"sshPort", "0"}}, "sshPort", Value(22)},
        FillCase{
            "old remote cursor on", {{"use_remote_cursor", true}}, "showLocalCursor", Value(0)},
        FillCase{
            "old remote cursor off", {{"use_remote_cursor", false}}, "showLocalCursor", Value(1)},
        FillCase{"old SSH when local off",
                 {{"disableSSHWhenLocal", true}},
                 "enableSSHWhenLocal",
                 Value(0)},
        FillCase{"present showLocalCursor kept",
                 {{"showLocalCursor", false}, {"use_remote_cursor", false}},
                 "showLocalCursor",
                 Value(false)},
        FillCase{"display forgotten without remember",
                 {{"lastDisplayID", 3}},
                 "lastDisplayID",
                 Value(0)},
        FillCase{"display kept with remember",
                 {{"lastDisplayID", 3}, {"rememberSelectedDisplay", false}},
                 "lastDisplayID",
                 Value(3)},
        FillCase{
            "Windows with Mac login", {{"serverType", 4}, {"authType", 1}}, "authType", Value(2)},
        FillCase{
            "Mac with VNC password", {{"serverType", 1}, {"authType", 2}}, "authType", Value(2)},
        FillCase{"no server type with Mac login", {{"authType", 1}}, "authType", Value(2)},
        FillCase{
            "server type as text", {{"serverType", "1"}, {"authType", 1}}, "authType", Value(1)},
        FillCase{
            "other keys kept", {{"startInFullscreen", true}}, "startInFullscreen", Value(true)},
        FillCase{"no authType is not invented", {{"serverType", 3}}, "authType", Value()}),
    [](const auto& info) {
        std::string name = info.param.title;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(ScreenSettings, ReplacingWithAnEqualDictionaryKeepsTheCurrentOne) {
    auto screen = TVOScreen::initWithDictionary({{"hostname", "a"}, {"port", 5900}});
    screen->settings()["marker"] = 1;
    Dictionary equal = screen->settings();
    screen->setSettings(equal);
    EXPECT_EQ(setting(screen, "marker"), Value(1));
    equal["hostname"] = "b";
    screen->setSettings(equal);
    EXPECT_EQ(setting(screen, "hostname"), Value("b"));
}

TEST(ScreenSettings, DerivedValuesFollowFoundationsReadingRules) {
    auto screen = TVOScreen::initWithDictionary({{"name", 7}});
    EXPECT_EQ(screen->name(), "7");
    screen->settings()["name"] = "";
    EXPECT_FALSE(screen->name());
    screen->settings()["name"] = Data{1};
    EXPECT_FALSE(screen->name());
    screen->setName(std::nullopt);
    EXPECT_FALSE(has(screen, "name"));

    screen->setUsername(std::nullopt);
    EXPECT_EQ(setting(screen, "username"), Value(""));

    screen->settings()["serverType"] = "1";
    EXPECT_TRUE(screen->isMacintosh());
    screen->settings()["serverType"] = Data{};
    EXPECT_FALSE(screen->isMacintosh());
    EXPECT_FALSE(screen->operatingSystem());

    screen->settings()["hostname"] = "h";
    EXPECT_TRUE(screen->hostnamesAreEqual());  // no sshHost
    screen->settings()["sshHost"] = "";
    EXPECT_TRUE(screen->hostnamesAreEqual());
    screen->settings()["sshHost"] = "g";
    EXPECT_FALSE(screen->hostnamesAreEqual());
    screen->settings()["username"] = "u";
    screen->settings()["sshUsername"] = "u";
    EXPECT_TRUE(screen->usernamesAreEqual());
}

TEST(ScreenSettings, HotKeysAreJsonOrNothing) {
    auto screen =
        TVOScreen::initWithDictionary({{"hotKeys", R"({"osversion": "14.1", "keys": [1, 2]})"}});
    const Value mapping = screen->remoteHotKeysMapping();
    EXPECT_EQ(mapping["osversion"], Value("14.1"));
    EXPECT_EQ(mapping["keys"].at(1), Value(2));
    screen->settings()["hotKeys"] = "{not json";
    EXPECT_TRUE(screen->remoteHotKeysMapping().isNull());
    screen->settings()["hotKeys"] = 5;
    EXPECT_TRUE(screen->remoteHotKeysMapping().isNull());
    screen->settings().erase("hotKeys");
    EXPECT_TRUE(screen->remoteHotKeysMapping().isNull());
}

TEST(ScreenCopies, CopiesCarryBothDictionariesButNotTheConnectedFlag) {
    auto screen = TVOScreen::initWithDictionary({{"name", "Office"}, {"uniqueID", "A"}});
    screen->advancedSettings()["x"] = 1;
    screen->setConnected(true);
    auto copy = screen->copy();
    EXPECT_EQ(copy->settings(), screen->settings());
    EXPECT_EQ(copy->advancedSettings(), screen->advancedSettings());
    EXPECT_FALSE(copy->isConnected());
    copy->settings()["name"] = "Changed";
    EXPECT_EQ(screen->name(), "Office");

    auto duplicated = screen->duplicatedScreen();
    EXPECT_EQ(duplicated->name(), "Office Copy");
    EXPECT_NE(duplicated->uniqueIdentifier(), screen->uniqueIdentifier());
    auto same = TVOScreen::duplicate(*screen);
    EXPECT_EQ(same->name(), "Office");
    EXPECT_NE(same->uniqueIdentifier(), screen->uniqueIdentifier());
}

TEST(ScreenCopies, ConnectedFlagIsObservable) {
    auto screen = TVOScreen::newScreen();
    std::vector<bool> seen;
    screen->connectedProperty().addObserver([&](bool, bool now) { seen.push_back(now); });
    screen->setConnected(true);
    screen->setConnected(false);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// Cloud entries

TEST(ScreenCloudMerge, TakesTheEntryButNotItsMacAddressOrAFalseTunnel) {
    auto screen = TVOScreen::initWithDictionary({{"hostname", "old"},
                                                 {"wantsSSHTunnel", true},
                                                 {"lastMacAddress", Data{1, 2, 3, 4, 5, 6}}});
    screen->updateWithTevaloConnectInfo({{"hostname", "new"},
                                         {"wantsSSHTunnel", false},
                                         {"lastMacAddress", Data{9, 9, 9, 9, 9, 9}},
                                         {"remotePort", 5999}});
    EXPECT_EQ(setting(screen, "hostname"), Value("new"));
    EXPECT_EQ(setting(screen, "wantsSSHTunnel"), Value(true));
    EXPECT_EQ(setting(screen, "lastMacAddress"), Value(Data{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(setting(screen, "remotePort"), Value(5999));

    screen->settings()["wantsSSHTunnel"] = false;
    screen->updateWithTevaloConnectInfo({{"wantsSSHTunnel", true}});
    EXPECT_EQ(setting(screen, "wantsSSHTunnel"), Value(true));
}

// A cloud entry must not change which saved screen this is, nor the URL screen's password.
TEST(ScreenCloudMerge, NeverTakesTheScreensIdentityOrImplausibleValues) {
    auto screen = TVOScreen::initWithDictionary({{"uniqueID", "MINE"},
                                                 {"tempPassword", "secret"},
                                                 {"createdFromURLSchemeKey", "vnc://h"},
                                                 {"hostname", "h"},
                                                 {"port", 5901}});
    screen->updateWithTevaloConnectInfo({{"uniqueID", "THEIRS"},
                                         {"tempPassword", "other"},
                                         {"createdFromURLSchemeKey", ""},
                                         {"hostname", Dictionary{{"x", 1}}},
                                         {"port", Data{1, 2}},
                                         {"serverType", platform::Array{}},
                                         {"name", 12},
                                         {"UUID", "cloud-id"},
                                         {"cloudOnlyKey", "kept"}});
    EXPECT_EQ(setting(screen, "uniqueID"), Value("MINE"));
    EXPECT_EQ(setting(screen, "tempPassword"), Value("secret"));
    EXPECT_EQ(setting(screen, "createdFromURLSchemeKey"), Value("vnc://h"));
    EXPECT_EQ(setting(screen, "hostname"), Value("h"));
    EXPECT_EQ(setting(screen, "port"), Value(5901));
    EXPECT_FALSE(has(screen, "serverType"));
    EXPECT_EQ(screen->name(), "12");
    EXPECT_EQ(setting(screen, "UUID"), Value("cloud-id"));
    EXPECT_EQ(setting(screen, "cloudOnlyKey"), Value("kept"));
}

TEST(ScreenCloudMerge, AScreenFromACloudEntryStartsFromTheDefaults) {
    auto screen = TVOScreen::initWithTevaloConnectInfo(
        {{"name", "Desk"}, {"hostname", "desk"}, {"serverType", 3}});
    EXPECT_EQ(screen->name(), "Desk");
    EXPECT_TRUE(screen->uniqueIdentifier());
    EXPECT_EQ(setting(screen, "authType"), Value(2));  // the fill corrects Mac login on Linux
}

// Labels

TEST(ScreenLabels, TablesAnswerNothingOrEmptyForUnknownValues) {
    EXPECT_EQ(TVOScreen::colorDepthFromValue(3), "");
    EXPECT_FALSE(TVOScreen::OSNameFromValue(2));
    EXPECT_FALSE(TVOScreen::authTypeFromValue(0));
    EXPECT_FALSE(TVOScreen::onDisconnectActionNameFromValue(7));
    EXPECT_EQ(TVOScreen::twoFingersTapFromValue(0), "");
    EXPECT_EQ(TVOScreen::OSNameFromValue(4), "Windows");
    EXPECT_EQ(TVOScreen::onDisconnectActionNameFromValue(0), TVOLocalizedString("ODA_NONE"));
    EXPECT_EQ(TVOScreen::colorDepthFromValue(2), "Millions of colors");

    const platform::Array mac = TVOScreen::authenticationTypesForOperatingSystem(1);
    ASSERT_EQ(mac.size(), 1u);
    EXPECT_EQ(mac[0]["value"], Value(1));
    const platform::Array other = TVOScreen::authenticationTypesForOperatingSystem(3);
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0]["value"], Value(2));
    EXPECT_EQ(other[1]["value"], Value(3));
    EXPECT_EQ(other[1]["name"], Value("None"));
    EXPECT_EQ(TVOScreen::authenticationTypes().size(), 3u);
}

// URLs

struct UrlCase {
    const char* url;
    // Expected settings; a null value means the key must be absent.
    std::vector<std::pair<const char*, Value>> settings;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.url;
}

class ScreenFromUrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ScreenFromUrlTable, SplitsAsWritten) {
    const UrlCase& c = GetParam();
    auto screen = TVOScreen::screenFromURL(c.url);
    ASSERT_TRUE(screen) << c.url;
    EXPECT_EQ(setting(screen, "createdFromURLSchemeKey"), Value(c.url));
    EXPECT_TRUE(screen->uniqueIdentifier());
    for (const auto& [key, value] : c.settings) {
        if (value.isNull()) {
            EXPECT_FALSE(has(screen, key)) << c.url << " " << key;
            continue;
        }
        EXPECT_EQ(setting(screen, key).type(), value.type()) << c.url << " " << key;
        EXPECT_EQ(setting(screen, key), value) << c.url << " " << key;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ScreenFromUrlTable,
    ::testing::Values(
        UrlCase{"vnc://host",
                {{"name", "host"}, {"hostname", "host"}, {"port", 5900}, {"username", ""}}},
        UrlCase{"VNC://user@host:5901",
                {{"username", "user"}, {"hostname", "host"}, {"port", "5901"}}},
        UrlCase{"vnc://host:5901?Name=Office", {{"name", "Office"}, {"hostname", "host"}}},
        UrlCase{"vnc://host?PassWord=s3cret&x=1",
                {{"tempPassword", "s3cret"}, {"password", Value()}, {"x", "1"}}},
        UrlCase{"vnc://host?a=1?b=2", {{"hostname", "host"}, {"a", Value()}}},
        UrlCase{"vnc://host?novalue&a=b=c&ok=1",
                {{"novalue", Value()}, {"a", Value()}, {"ok", "1"}}},
        UrlCase{"ssh://admin@gateway:2222",
                {{"wantsSSHTunnel", true},
                 {"sshHost", "gateway"},
                 {"sshPort", "2222"},
                 {"port", 5900},
                 {"username", "admin"}}},
        UrlCase{"ssh://gateway", {{"sshHost", "gateway"}, {"sshPort", 22}, {"port", 5900}}},
        UrlCase{"ssh://gateway?port=2200", {{"sshPort", "2200"}, {"port", 5900}}},
        UrlCase{"vnc://a@b@c:5902", {{"hostname", "a"}, {"username", ""}, {"port", "5902"}}},
        UrlCase{
            "vnc://user:pw@host:5903",
            {{"username", "user"}, {"tempPassword", "pw"}, {"hostname", "host"}, {"port", "5903"}}},
        UrlCase{"vnc://[::1]:5904", {{"hostname", "::1"}, {"port", "5904"}}},
        UrlCase{"vnc://me@[fe80::1]",
                {{"hostname", "fe80::1"}, {"username", "me"}, {"port", 5900}}},
        UrlCase{"vnc://host?Hostname=other&serverType=3",
                {{"hostname", "other"}, {"servertype", "3"}, {"serverType", 1}}}));

TEST(ScreenFromUrl, OtherSchemesAndBadSplitsGiveNothing) {
    for (const char* url :
         {"http://host", "host:5900", "vnc://a://b", "", "vnc:/host", "vnc://[::1", "vnc://[::1]x"})
        EXPECT_FALSE(TVOScreen::screenFromURL(url)) << url;
}

// Discovered services

TEST(ScreenFromService, TheTxtRecordNamesWindowsExactly) {
    struct Case {
        TVONetService::TXTRecord record;
        bool hasRecord;
        int serverType;
        int authType;
    };
    const Case cases[] = {
        {{{"platform", platform::dataFromString("windows")}}, true, 4, 2},
        {{{"platform", platform::dataFromString("Windows")}}, true, 1, 1},
        {{{"platform", platform::dataFromString("")}}, true, 1, 1},
        {{}, false, 1, 1},
    };
    for (const Case& c : cases) {
        TVONetService service;
        service.name = "Desk";
        service.hostName = "desk.local";
        service.port = 5901;
        if (c.hasRecord)
            service.txtRecordData = TVONetService::dataFromTXTRecordDictionary(c.record);
        auto screen = TVOScreen::initWithService(service);
        EXPECT_EQ(setting(screen, "serverType"), Value(c.serverType));
        EXPECT_EQ(setting(screen, "authType"), Value(c.authType));
        EXPECT_EQ(setting(screen, "name"), Value("Desk"));
        EXPECT_EQ(setting(screen, "hostname"), Value("desk.local"));
        EXPECT_EQ(setting(screen, "port"), Value(5901));
    }
}

TEST(ScreenFromService, UnknownHostAndPortFallBack) {
    TVONetService service;
    service.name = "Desk";
    service.port = -1;
    service.txtRecordData = {5, 'a', '=', 'b'};  // a length past the end: no record
    auto screen = TVOScreen::initWithService(service);
    EXPECT_FALSE(has(screen, "hostname"));
    EXPECT_EQ(setting(screen, "port"), Value(5900));
    EXPECT_EQ(setting(screen, "serverType"), Value(1));
}

TEST(ScreenFromService, TxtRecordsDecodeLikeDnsSd) {
    const platform::Data wire = {9, 'p', 'l', 'a', 't', 'f', 'o', 'r', 'm', '=', 3,   'a', '=', '1',
                                 3, 'a', '=', '2', 4,   'f', 'l', 'a', 'g', 2,   '=', 'x', 0};
    auto record = TVONetService::dictionaryFromTXTRecordData(wire);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("platform"), platform::Data{});
    EXPECT_EQ(record->at("a"), platform::dataFromString("1"));  // the first one wins
    EXPECT_EQ(record->at("flag"), platform::Data{});
    EXPECT_EQ(record->size(), 3u);  // "=x" has no key
    EXPECT_FALSE(TVONetService::dictionaryFromTXTRecordData(platform::Data{3, 'a'}));
    EXPECT_TRUE(TVONetService::dictionaryFromTXTRecordData(platform::Data{})->empty());
}

}  // namespace
