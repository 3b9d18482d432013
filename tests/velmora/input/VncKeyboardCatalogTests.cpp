// The remote keyboard catalogue against a local HTTP server: missing and outdated tables
// are fetched into the per-user folder and used, newer local copies stay, names that are
// not plain table files and downloads that are not tables are refused, and nothing is
// fetched without an address or with shipped tables.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/files/FileStatus.h"
#include "tests/support/PeerProcess.h"
#include "velmora/input/VncHttpFetch.h"
#include "velmora/input/VncKeyboardMapping.h"

using namespace velmora;
using namespace testsupport;
using platform::Array;
using platform::Date;
using platform::Dictionary;
using platform::Value;
namespace fs = std::filesystem;

namespace {

// One folder for the process: resources (the information dictionary, no shipped tables),
// the per-user data folder, and the web site. Set before any thread starts.
class CatalogEnvironment : public ::testing::Environment {
  public:
    // Empty until SetUp runs, so no path may be built from it during static initialization;
    // overrideFolder() therefore builds its path at each call.
    static inline std::string root;
    void SetUp() override {
        char pattern[] = "/tmp/velmora-catalog-XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root + "/resources");
        fs::create_directories(root + "/site/keyboards");
        // The final 1 replaces values inherited from the shell; without it a run could read and
        // fill the real data folder of whoever starts it.
        setenv("TEVALO_RESOURCES", (root + "/resources").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }
};
::testing::Environment* const environment [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new CatalogEnvironment);

std::string overrideFolder() {
    return CatalogEnvironment::root + "/data/VncKeyboards";
}

void writeFile(const std::string& path, const std::string& contents) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// ASSERT_TRUE leaves this helper alone, not the calling test: a failed write is reported and the
// caller goes on.
void writeValue(const std::string& path, const Value& value) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(value.writePlistFile(path, platform::PlistFormat::Xml));
}

// One row of the catalogue. The date is what the local copy's modification time is compared with.
Value entry(const std::string& name, Date modified) {
    return Value(Dictionary{{"plist", name}, {"modified", modified}});
}

Date daysAgo(int days) {
    return Date::fromTimeIntervalSince1970(double(time(nullptr)) - days * 86400.0);
}

// Polls every 20 ms and gives up with false. Tests need it because tables may still be arriving
// after VncKeyboardMapping::create has returned.
bool waitForFile(const std::string& path, std::chrono::milliseconds timeout = 15s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class KeyboardCatalog : public ::testing::Test {
  protected:
    // Order matters: the old data and site go first, so no table of an earlier test is seen, and
    // the address can be written only once the server has reported its port. A test creates its
    // mapping after all this.
    void SetUp() override {
        fs::remove_all(CatalogEnvironment::root + "/data");
        fs::remove_all(CatalogEnvironment::root + "/site");
        fs::create_directories(CatalogEnvironment::root + "/site/keyboards");
        requests_ = CatalogEnvironment::root + "/requests.log";
        // Port 0 lets the system pick a free port, and -u keeps Python from holding back the line
        // that names it. http.server logs its requests on standard error, which ends up in
        // requests_ for requests() to read.
        server_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind",
                                     "127.0.0.1", "--directory",
                                     CatalogEnvironment::root + "/site"},
            std::map<std::string, std::string>{}, requests_);
        std::string line = server_->waitForLine("Serving HTTP on 127.0.0.1 port ", 10s);
        ASSERT_NE(line, "") << "python3 -m http.server did not start";
        // stoi stops at the first character that is not a digit, so "41234 (http..." gives 41234.
        port_ = std::stoi(line.substr(std::string("Serving HTTP on 127.0.0.1 port ").size()));
        setAddress("http://127.0.0.1:" + std::to_string(port_) + "/keyboards");
    }
    void TearDown() override { server_.reset(); }

    void setAddress(const std::optional<std::string>& address) {
        Dictionary info{{"CFBundleName", "Tevalo"}};
        if (address) info[kVelmoraKeyboardBundleRemoteRepositoryURL] = *address;
        writeValue(CatalogEnvironment::root + "/resources/Info.plist", Value(info));
    }
    // The server hands out files as they are, so the .php here is simply the catalogue's property
    // list; nothing runs it.
    void publish(const Array& catalog) {
        writeValue(CatalogEnvironment::root + "/site/keyboards.php", Value(catalog));
    }
    void publishTable(const std::string& name, const Dictionary& table) {
        writeValue(CatalogEnvironment::root + "/site/keyboards/" + name, Value(table));
    }
    // The paths the server was asked for.
    std::vector<std::string> requests() const {
        std::vector<std::string> paths;
        std::ifstream log(requests_);
        std::string line;
        while (std::getline(log, line)) {
            // A log line holds "GET /keyboards.php HTTP/1.1" in quotes. The match is at the
            // opening quote, 5 characters skip the quote, GET and the space, and the path runs to
            // the next space: /keyboards.php.
            auto get = line.find("\"GET ");
            if (get != std::string::npos)
                paths.push_back(line.substr(get + 5, line.find(' ', get + 5) - get - 5));
        }
        return paths;
    }

    std::unique_ptr<PeerProcess> server_;
    std::string requests_;
    int port_ = 0;
};

}  // namespace

TEST_F(KeyboardCatalog, MissingTablesAreFetchedAndUsed) {
    publishTable("de.plist", {{"q", 42}});
    publishTable("en_US.plist", {{"w", 7}});
    publish({entry("de.plist", daysAgo(1)), entry("en_US.plist", daysAgo(1))});
    auto mapping = VncKeyboardMapping::create(std::nullopt);
    // Both files have to be in place before the lookups: for de_DE, q comes from de, while w is
    // missing there and falls back to en_US, giving 7.
    ASSERT_TRUE(waitForFile(overrideFolder() + "/de.plist"));
    ASSERT_TRUE(waitForFile(overrideFolder() + "/en_US.plist"));
    EXPECT_EQ(mapping->remotePlistCatalogOnServer().size(), 2u);
    EXPECT_EQ(mapping->keySequenceForCharacter("q", "de_DE", "win"), Array{42});
    EXPECT_EQ(mapping->keySequenceForCharacter("w", "de_DE", "win"), Array{7});
    auto asked = requests();
    EXPECT_EQ(asked.front(), "/keyboards.php");
}

TEST_F(KeyboardCatalog, OutdatedCopiesAreReplacedAndNewerOnesKept) {
    writeValue(overrideFolder() + "/de.plist", Value(Dictionary{{"q", 1}}));
    writeValue(overrideFolder() + "/fr.plist", Value(Dictionary{{"q", 2}}));
    // The de copy becomes 30 days old against 10 in the catalogue, so it is replaced and q turns
    // from 1 to 10. The fr copy keeps the time of its writing, just now, so it is newer than the
    // catalogue's and stays at 2.
    platform::setFileModificationTime(overrideFolder() + "/de.plist", daysAgo(30).toSystemClock());
    publishTable("de.plist", {{"q", 10}});
    publishTable("fr.plist", {{"q", 20}});
    publishTable("zz.plist", {{"q", 30}});
    // The catalogue's de is newer than the copy, its fr older; zz comes last.
    publish({entry("de.plist", daysAgo(10)), entry("fr.plist", daysAgo(10)),
             entry("zz.plist", daysAgo(10))});
    auto mapping = VncKeyboardMapping::create(std::nullopt);
    // That fr was left alone cannot be waited for. The arrival of zz, the last entry, tells that
    // the entries before it have been dealt with.
    ASSERT_TRUE(waitForFile(overrideFolder() + "/zz.plist"));
    EXPECT_EQ(Value::fromPlistFile(overrideFolder() + "/de.plist"), Value(Dictionary{{"q", 10}}));
    EXPECT_EQ(Value::fromPlistFile(overrideFolder() + "/fr.plist"), Value(Dictionary{{"q", 2}}));
}

TEST_F(KeyboardCatalog, OnlyPlainTableFilesAreFetchedAndOnlyTablesKept) {
    // The refused files really exist on the site, escape.plist one level above the tables, so a
    // "not found" answer cannot be what keeps them out. broken.plist has a plain name and must
    // fail by its content instead.
    writeFile(CatalogEnvironment::root + "/site/escape.plist", "<plist><dict/></plist>");
    writeFile(CatalogEnvironment::root + "/site/keyboards/sub/x.plist", "<plist><dict/></plist>");
    writeFile(CatalogEnvironment::root + "/site/keyboards/notes.txt", "notes");
    writeFile(CatalogEnvironment::root + "/site/keyboards/broken.plist", "not a table");
    publishTable("ok.plist", {{"q", 5}});
    // The first row has a number where the name belongs; it must be skipped without ending the
    // run. ok.plist stays last, as its arrival is the signal to check the rest.
    publish({Value(Dictionary{{"plist", 5}}), entry("../escape.plist", daysAgo(1)),
             entry("sub/x.plist", daysAgo(1)), entry("/etc/passwd.plist", daysAgo(1)),
             entry("notes.txt", daysAgo(1)), entry("broken.plist", daysAgo(1)),
             entry("ok.plist", daysAgo(1))});
    auto mapping = VncKeyboardMapping::create(std::nullopt);
    ASSERT_TRUE(waitForFile(overrideFolder() + "/ok.plist"));
    std::vector<std::string> kept;
    // The walk starts at the data folder, one level above the tables, so a file that escaped
    // through ".." would show up too. A folder is listed before its contents, which fixes the
    // expected order.
    for (const auto& file : fs::recursive_directory_iterator(CatalogEnvironment::root + "/data"))
        kept.push_back(fs::relative(file.path(), CatalogEnvironment::root + "/data").string());
    EXPECT_EQ(kept, (std::vector<std::string>{"VncKeyboards", "VncKeyboards/ok.plist"}));
    // The log shows that these names are turned down before any download, not merely dropped
    // afterwards.
    for (const auto& path : requests()) {
        EXPECT_EQ(path.find(".."), std::string::npos) << path;
        EXPECT_NE(path, "/keyboards/notes.txt");
    }
}

TEST_F(KeyboardCatalog, NothingIsFetchedWithoutAnAddressOrWithShippedTables) {
    publishTable("de.plist", {{"q", 42}});
    publish({entry("de.plist", daysAgo(1))});
    TemporaryFolder shipped;
    // The address is still set here and the shipped folder is empty: being given a folder is
    // enough to stop the fetch, whatever the folder holds.
    VncKeyboardMapping::create(shipped.path())->keySequenceForCharacter("q", "de_DE", "win");
    setAddress(std::nullopt);
    VncKeyboardMapping::create(std::nullopt)->keySequenceForCharacter("q", "de_DE", "win");
    // Nothing marks the absence of a fetch, so a background one gets a second to show itself in
    // the log or on disk.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(fs::exists(overrideFolder()));
}

// libcurl and its thirty libraries cost every process that links the library several
// milliseconds at start: they are loaded by the first fetch, not before. The check runs in
// a process of its own, where no test has fetched yet.
TEST(HttpFetchDeathTest, LibcurlIsLoadedByTheFirstFetchOnly) {
    // In this style the child starts the test program anew instead of continuing a plain fork, so
    // it does not inherit a libcurl that an earlier test has loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // RTLD_NOLOAD asks whether the library is already in the process without loading it. The child
    // can report only through its exit code: 0 means absent before, fetch failed, present
    // afterwards.
    EXPECT_EXIT(
        {
            auto loaded = [] { return dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
            const bool before = loaded();
            // Nothing listens on port 1 of the loopback: refused at once.
            const bool fetched = VncHttpGet("http://127.0.0.1:1/", 16, 5).has_value();
            std::exit(!before && !fetched && loaded() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
