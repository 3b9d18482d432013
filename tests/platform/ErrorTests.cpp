/*
 * Checks the Error value type: the texts it derives from domain, code and user info, the error it
 * can carry underneath, and how copies compare. Descriptions come from the user info when it holds
 * a text for them and otherwise from a sentence built of domain and code.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/values/Error.h"

namespace platform {
namespace {

TEST(Error, DescriptionFallsBackToFoundationsSentence) {
    Error error("VncErrorDomain", 5);
    EXPECT_EQ(error.localizedDescription(),
              "The operation couldn\u2019t be completed. (VncErrorDomain error 5.)");
    EXPECT_EQ(error.localizedFailureReason(), "");
    EXPECT_TRUE(error.userInfo().isDictionary());
}

TEST(Error, ReadsDescriptionAndReasonFromUserInfo) {
    Error error("VncErrorDomain", -3,
                Dictionary{{NSLocalizedDescriptionKey, "Connection refused"},
                           {NSLocalizedFailureReasonKey, "The server is not running."},
                           {"port", 5901}});
    EXPECT_EQ(error.localizedDescription(), "Connection refused");
    EXPECT_EQ(error.localizedFailureReason(), "The server is not running.");
    // User info is not limited to texts: a number comes back as a number.
    EXPECT_EQ(error.userInfo()["port"].intValue(), 5901);

    // A description of the wrong type does not count.
    Error odd("D", 1, Dictionary{{NSLocalizedDescriptionKey, 7}});
    EXPECT_EQ(odd.localizedDescription(), "The operation couldn\u2019t be completed. (D error 1.)");
}

TEST(Error, KeepsTheUnderlyingErrorAcrossCopies) {
    Error error = Error::cocoa(NSFileWriteUnknownError, "The file couldn\u2019t be saved.", ENOSPC);
    Error copy = error;
    ASSERT_TRUE(copy.underlyingError());
    EXPECT_EQ(copy.underlyingError()->domain(), NSPOSIXErrorDomain);
    EXPECT_EQ(copy.underlyingError()->code(), ENOSPC);
    EXPECT_EQ(copy.underlyingError()->localizedDescription(), "No space left on device");
    EXPECT_EQ(copy, error);
    // The description also prints the nested error; ENOSPC is 28 on Linux, hence Code=28.
    EXPECT_NE(copy.description().find("NSUnderlyingError=Error Domain=NSPOSIXErrorDomain Code=28"),
              std::string::npos)
        << copy.description();

    // The copy must not share its user info with the original. Storing a null Value afterwards
    // removes the key again, which is why the two compare equal at the end.
    copy.setUserInfoValue("extra", true);
    EXPECT_FALSE(copy == error);
    EXPECT_TRUE(error.userInfo()["extra"].isNull());
    copy.setUserInfoValue("extra", Value());
    EXPECT_EQ(copy, error);
}

TEST(Error, EmptyErrorMeansNoError) {
    EXPECT_TRUE(Error().isEmpty());
    // A code of 0 does not make an error empty as long as it has a domain.
    EXPECT_FALSE(Error("D", 0).isEmpty());
    // User info that is not a dictionary is replaced by an empty one.
    EXPECT_TRUE(Error("D", 1, Value("oops")).userInfo().isDictionary());
}

}  // namespace
}  // namespace platform
