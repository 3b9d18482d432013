/*
 * Checks DynamicLibrary against the system's zlib and a library name that does not exist. A test
 * opens a library, binds function pointers by symbol name, then looks at the pointers, at
 * allBound() and at the error text.
 */
#include <gtest/gtest.h>

#include "platform/library/DynamicLibrary.h"

namespace {

// Gives a pointer a real address to start from, which shows that a failed bind() sets it to null
// and does not merely leave it alone.
int stale(int value) {
    return value;
}

TEST(DynamicLibrary, BindsTheFunctionsOfALoadedLibrary) {
    platform::DynamicLibrary zlib("libz.so.1");
    ASSERT_TRUE(zlib.isOpen()) << zlib.error();
    const char* (*version)() = nullptr;
    ASSERT_TRUE(zlib.bind(version, "zlibVersion"));
    ASSERT_NE(version, nullptr);
    // libz.so.1 is the major version 1 of zlib, so its version text starts with that digit.
    EXPECT_EQ(version()[0], '1');
    EXPECT_TRUE(zlib.allBound());
}

// A missing function, or a missing library, leaves null pointers and says what is missing.
TEST(DynamicLibrary, MissingFunctionsAndLibrariesAreReportedNotCalled) {
    platform::DynamicLibrary zlib("libz.so.1");
    int (*missing)(int) = stale;
    EXPECT_FALSE(zlib.bind(missing, "noSuchFunctionInZlib"));
    EXPECT_EQ(missing, nullptr);
    EXPECT_FALSE(zlib.allBound());
    EXPECT_NE(zlib.error().find("noSuchFunctionInZlib"), std::string::npos) << zlib.error();

    platform::DynamicLibrary absent("libno-such-library-here.so.7");
    EXPECT_FALSE(absent.isOpen());
    EXPECT_FALSE(absent.error().empty());
    const char* (*version)() = nullptr;
    EXPECT_FALSE(absent.bind(version, "zlibVersion"));
    EXPECT_EQ(version, nullptr);
    EXPECT_FALSE(absent.allBound());
}

}  // namespace
