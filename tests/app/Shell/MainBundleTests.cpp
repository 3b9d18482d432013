// The information dictionary and the one mapping of the Library folders to XDG folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/TVOMainBundle.h"

namespace {

// Sets an environment variable for one scope.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // Copied into a string at once, because the setenv that follows may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // An empty old_ means there was no value to put back, so the variable is removed rather
        // than set to an empty string.
        if (old_.empty())
            ::unsetenv(name_);
        else
            ::setenv(name_, old_.c_str(), 1);
    }

  private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; the string literals passed here do.
    const char* name_;
    std::string old_;
};

}  // namespace

TEST(MainBundle, TheInfoDictionaryNamesTheApplication) {
    EXPECT_EQ(TVOInfoString("CFBundleIdentifier"), "com.brevant.tevalo");
    EXPECT_EQ(TVOInfoString("CFBundleIdentifier"), kTVOBundleIdentifier);
    EXPECT_EQ(TVOInfoString("CFBundleExecutable"), kTVOBundleExecutable);
    EXPECT_EQ(TVOInfoString("CFBundleName"), "Tevalo");
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion", "BVHelpRootURL",
                            "UserGuideIndexURL", "SUFeedURL"})
        EXPECT_FALSE(TVOInfoString(key).empty()) << key;
    // An unknown key gives an empty string and no error, which is why the loop above has to check
    // for emptiness.
    EXPECT_EQ(TVOInfoString("NoSuchKey"), "");
}

TEST(MainBundle, LibraryFoldersMapToTheXdgFolders) {
    ScopedEnvironment data("XDG_DATA_HOME", "/srv/data");
    ScopedEnvironment cache("XDG_CACHE_HOME", "/srv/cache");
    ScopedEnvironment state("XDG_STATE_HOME", "/srv/state");
    EXPECT_EQ(TVOLibraryDirectory(), "/srv/data");
    EXPECT_EQ(TVOApplicationSupportDirectory(), "/srv/data/Tevalo");
    EXPECT_EQ(TVOCachesDirectory(), "/srv/cache/com.brevant.tevalo");
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // rest of the path open.
    EXPECT_EQ(TVOLogsDirectory().rfind("/srv/state/Logs/", 0), 0u) << TVOLogsDirectory();
}

TEST(MainBundle, TheHelpRootIsTheBundledGuideAndTheUserGuideAddressTakesAPage) {
    const std::string root = TVOHelpRootURL();
    EXPECT_EQ(root.rfind("file:///", 0), 0u) << root;
    EXPECT_EQ(root.substr(root.size() - 6), "/Help/");
    const std::string index = TVOInfoString("UserGuideIndexURL");
    EXPECT_EQ(userGuideURLWithStartPage(std::nullopt), index);
    // The page is appended to the index address as it stands, anchor included.
    EXPECT_EQ(userGuideURLWithStartPage("troubleshooting#vnc-auth"),
              index + "troubleshooting#vnc-auth");
}
