// tevalo-tool's cloud commands against the fake Tevalo Connect service, on a private home
// folder and keyring.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "platform/defaults/UserDefaults.h"
#include "platform/values/Error.h"
#include "platform/values/Value.h"
#include "tests/app/TevaloConnectFake.h"

namespace tevalo::test {
namespace {

// Each call is a new process, so nothing in memory carries over from one command to the next. What
// a later command knows, such as the signed-in account, must have been stored by an earlier one.
int tool(const std::vector<std::string>& arguments, std::string* output,
         const std::string& input = "") {
    std::vector<std::string> command{TEVALO_TOOL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProcess(command, input, output);
}

TEST(ToolCloud, SignsInListsAndResolvesLinks) {
    TemporaryFolder folder;
    useHomeFolder(folder.path());
    TevaloConnectFake fake(folder.path());
    ASSERT_TRUE(fake.running());
    // The password holds &, = and +, which have meanings of their own in form encoding, plus a
    // space and a non-ASCII letter. The check at the end of the test shows that they reach the
    // service unchanged.
    fake.setControl(QJsonObject{
        {"accounts", QJsonObject{{"ann@example.com", "p&ss=+word ü"}}},
        {"computers", QJsonArray{QJsonObject{
                          {"name", "Desk"}, {"hostname", "desk.example.net"}, {"port", 5901}}}},
        {"links", QJsonObject{{"good-link", QJsonObject{{"name", "Shared"}}}}}});

    std::string output;
    EXPECT_EQ(tool({"cloud", "list"}, &output), 1);  // not signed in
    // A refused password exits with 1 and must not keep the correct sign-in that follows from
    // working.
    EXPECT_EQ(tool({"cloud", "signin", "ann@example.com", "--base", fake.baseURL(), "--ca",
                    fake.certificateFile()},
                   &output, "wrong\n"),
              1);
    ASSERT_EQ(tool({"cloud", "signin", "ann@example.com", "--base", fake.baseURL(), "--ca",
                    fake.certificateFile()},
                   &output, "p&ss=+word ü\n"),
              0);
    EXPECT_EQ(output, "signed in as ann@example.com\n");

    // The service's address and authority were kept for the commands after.
    ASSERT_EQ(tool({"cloud", "list"}, &output), 0);
    // One line per computer: the name, a tab, then host and port joined by a colon.
    EXPECT_EQ(output, "Desk\tdesk.example.net:5901\n");
    ASSERT_EQ(tool({"cloud", "list", "--json"}, &output), 0);
    const QJsonArray list = QJsonDocument::fromJson(QByteArray::fromStdString(output)).array();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toObject()["port"].toInt(), 5901);

    ASSERT_EQ(tool({"cloud", "share", "good-link"}, &output), 0);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(output)).object()["name"],
              "Shared");
    EXPECT_EQ(tool({"cloud", "share", "no-such-link"}, &output), 1);
    // An incomplete command line exits with 2, unlike the 1 of a command that was understood but
    // failed. Here the account is missing, and in the next call --base has no value.
    EXPECT_EQ(tool({"cloud", "signin"}, &output), 2);
    EXPECT_EQ(tool({"cloud", "signin", "a@b", "--base"}, &output), 2);

    // The password from standard input, without its newline, intact.
    std::vector<QString> passwords;
    // Comparing the whole list checks the order and the number of attempts as well as the text.
    // The two incomplete sign-ins above must have sent no authentication request, or the list
    // would be longer than two.
    for (const QJsonObject& request : fake.requests())
        if (request["path"].toString().endsWith("authenticate.php"))
            passwords.push_back(request["form"].toObject()["password"].toString());
    EXPECT_EQ(passwords, (std::vector<QString>{"wrong", "p&ss=+word ü"}));
}

// Signed in, a second sign-in names the account in use; the computer list fetched in the
// background after a sign-in is waited for, not cut off by the tool's exit.
TEST(ToolCloud, SignInWaitsForTheListAndNamesTheAccountInUse) {
    TemporaryFolder folder;
    useHomeFolder(folder.path());
    TevaloConnectFake fake(folder.path());
    ASSERT_TRUE(fake.running());
    // The delay holds back the answer to the computer list, so a tool that exited as soon as the
    // sign-in succeeded would leave no list behind.
    fake.setControl(QJsonObject{
        {"accounts", QJsonObject{{"ann@example.com", "secret"}}},
        {"computers", QJsonArray{QJsonObject{{"name", "Desk"}, {"hostname", "desk.test"}}}},
        {"delay", QJsonObject{{"/app/3.6/computer/get_info.php", 1.5}}}});
    std::string output;
    ASSERT_EQ(tool({"cloud", "signin", "ann@example.com", "--base", fake.baseURL(), "--ca",
                    fake.certificateFile()},
                   &output, "secret\n"),
              0);
    EXPECT_EQ(output, "signed in as ann@example.com\n");
    platform::Error error;
    // The tool's process has ended by now, so reading the defaults file from disk shows only what
    // it really saved before it exited.
    const platform::Value defaults =
        platform::Value::fromPlistFile(platform::UserDefaults::defaultPath(), &error);
    const platform::Value* cached = defaults.find("kAvailableRemoteConnectionsKey");
    ASSERT_TRUE(cached && cached->isArray()) << "the list fetched after signing in was cut off";
    EXPECT_EQ(cached->count(), 1u);

    fake.setControl(QJsonObject{{"accounts", QJsonObject{{"ann@example.com", "secret"}}}});
    // Drops the requests of the first sign-in, whose authentication entry would otherwise fail the
    // loop at the end.
    fake.clearRequests();
    // The input is not the account's password, yet the exit status is 0: for the account already
    // in use, the password plays no part.
    ASSERT_EQ(tool({"cloud", "signin", "ann@example.com"}, &output, "anything\n"), 0);
    EXPECT_EQ(output, "already signed in as ann@example.com\n");
    // A different account is refused while one is signed in, and nothing goes to standard output,
    // so a script cannot take it for success.
    EXPECT_EQ(tool({"cloud", "signin", "bob@example.com"}, &output, "other\n"), 1);
    EXPECT_EQ(output, "");
    for (const QJsonObject& request : fake.requests())
        EXPECT_FALSE(request["path"].toString().endsWith("authenticate.php"))
            << "no sign-in is sent while signed in";
}

}  // namespace
}  // namespace tevalo::test
