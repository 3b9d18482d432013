// tevalo-tool as a script would use it, on a private home folder and keyring.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <tuple>

#include "tests/app/AppTestSupport.h"

namespace tevalo::test {
namespace {

// GoogleTest builds a new fixture for each test, so every test begins with a home folder of its
// own. Within a test, the commands run as separate processes and share state only through what
// they store.
class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override { useHomeFolder(folder_.path()); }

    // With no output pointer the text goes to a local string and is dropped, for calls where only
    // the exit status matters.
    int tool(const std::vector<std::string>& arguments, std::string* output = nullptr,
             const std::string& input = "") {
        std::vector<std::string> command{TEVALO_TOOL};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::string ignored;
        return runProcess(command, input, output ? output : &ignored);
    }
    // Standard error alone (standard output is dropped).
    int toolErrors(const std::vector<std::string>& arguments, std::string* errors) {
        // The shell takes the first argument after the script as $0, here the tool, and the rest
        // as "$@", so arguments pass through without being split or expanded. The order of the
        // redirections matters: standard error is first pointed at the captured output, and only
        // then is standard output dropped. The other way round, both would be lost.
        std::vector<std::string> command{"sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null",
                                         TEVALO_TOOL};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runProcess(command, "", errors);
    }
    // Removes one trailing newline at most, and leaves empty text as it is.
    static std::string line(std::string text) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // A member, so it is built before SetUp() asks for its path and lasts until the test is over.
    TemporaryFolder folder_;
};

TEST_F(ToolTest, ScreensAreAddedListedAndRemoved) {
    std::string id;
    ASSERT_EQ(tool({"screens", "add", "name=Office", "hostname=office.local", "port=5901",
                    "username=ann", "lastMacAddress=00:11:22:33:44:55", "wantsSSHTunnel=NO"},
                   &id),
              0);
    // The tool ends the id with a newline, which has to go before the id is passed as an argument
    // or compared within a listing line.
    id = line(id);
    EXPECT_EQ(id.size(), 36u);

    std::string listing;
    ASSERT_EQ(tool({"screens", "list"}, &listing), 0);
    EXPECT_EQ(listing, id + "\tOffice\toffice.local:5901\n");

    std::string json;
    ASSERT_EQ(tool({"screens", "list", "--json"}, &json), 0);
    const QJsonArray screens = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
    ASSERT_EQ(screens.size(), 1);
    const QJsonObject screen = screens[0].toObject();
    EXPECT_EQ(screen["port"].toInt(), 5901);
    // The address is stored without its separators: 00:11:22:33:44:55 becomes 001122334455.
    EXPECT_EQ(screen["lastMacAddress"].toString(), "001122334455");
    // The fallback is true, so a key that is missing or not a boolean fails here instead of
    // passing as false.
    EXPECT_EQ(screen["wantsSSHTunnel"].toBool(true), false);
    // No sshPort was given to the add command, so 22 is the value filled in by default.
    EXPECT_EQ(screen["sshPort"].toInt(), 22);

    EXPECT_EQ(tool({"screens", "remove", id}), 0);
    ASSERT_EQ(tool({"screens", "list"}, &listing), 0);
    EXPECT_EQ(listing, "");
    // The id is already gone, so removing it again is a failure with status 1, not a silent
    // success.
    EXPECT_EQ(tool({"screens", "remove", id}), 1);
    EXPECT_EQ(tool({"screens", "add", "lastMacAddress=zz"}), 1);
    EXPECT_EQ(tool({"screens"}), 2);
}

TEST_F(ToolTest, FromUrlPrintsTheSettings) {
    std::string json;
    ASSERT_EQ(tool({"screens", "from-url", "ssh://admin@gw:2222?name=Gate"}, &json), 0);
    const QJsonObject screen = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    // The port in an ssh URL is the SSH port, and it is printed as a JSON string. The screen's own
    // port is not in the URL, so it stays at 5900 and is printed as a number.
    EXPECT_EQ(screen["sshPort"].toString(), "2222");
    EXPECT_EQ(screen["port"].toInt(), 5900);
    EXPECT_EQ(screen["name"].toString(), "Gate");
    EXPECT_EQ(screen["createdFromURLSchemeKey"].toString(), "ssh://admin@gw:2222?name=Gate");
    EXPECT_EQ(tool({"screens", "from-url", "http://x"}), 1);
}

TEST_F(ToolTest, PasswordsAreStoredButNeverPrinted) {
    std::string id;
    // No port is given, so the default of 5900 becomes part of the service name looked up in the
    // keyring below.
    ASSERT_EQ(tool({"screens", "add", "hostname=tool.test", "username=u"}, &id), 0);
    id = line(id);
    std::string output;
    ASSERT_EQ(tool({"password", "get", id}, &output), 0);
    EXPECT_EQ(output, "absent\n");
    // The password comes in on standard input, and later "get" calls answer only "present" or
    // "absent".
    ASSERT_EQ(tool({"password", "set", id}, &output, "top-secret\n"), 0);
    ASSERT_EQ(tool({"password", "get", id}, &output), 0);
    EXPECT_EQ(output, "present\n");
    std::string secret;
    // Asks the keyring through a separate program, since the tool itself does not print the
    // password. The match with "top-secret" also shows that the newline of the input was not
    // stored.
    runProcess({"secret-tool", "lookup", "service", "u@tool.test.vnc:5900", "account", "u"}, "",
               &secret);
    EXPECT_EQ(secret, "top-secret");
    ASSERT_EQ(tool({"password", "clear", id}), 0);
    ASSERT_EQ(tool({"password", "get", id}, &output), 0);
    EXPECT_EQ(output, "absent\n");
    EXPECT_EQ(tool({"password", "get", "nobody"}), 1);
}

TEST_F(ToolTest, TheStoreMovesToALinkedFolder) {
    const std::filesystem::path synced = folder_.path() / "Synced";
    // The folder has to exist before it is linked; linking a missing one is refused with status 1
    // at the end of this test.
    std::filesystem::create_directories(synced);
    std::string output;
    ASSERT_EQ(tool({"store", "link-folder", synced.string()}, &output), 0);
    EXPECT_EQ(output, synced.string() + "\n");
    ASSERT_EQ(tool({"store", "method", "1"}, &output), 0);
    // The stored choice and the method in force are reported separately, and here both must be 1.
    EXPECT_EQ(output, "stored 1, in force 1\n");
    ASSERT_EQ(tool({"screens", "add", "name=Synced"}), 0);
    // A file with content in the linked folder shows that the save went there. This form of
    // file_size throws when the file does not exist, which also fails the test.
    EXPECT_GT(std::filesystem::file_size(synced / "vederir.tvodata"), 0u);
    ASSERT_EQ(tool({"screens", "list", "--json"}, &output), 0);
    EXPECT_NE(output.find("\"Synced\""), std::string::npos) << output;
    EXPECT_EQ(tool({"store", "link-folder", (folder_.path() / "missing").string()}), 1);
    // 7 is not one of the methods 0, 1 and 2, so this counts as wrong usage and exits with 2,
    // while the missing folder above exits with 1.
    EXPECT_EQ(tool({"store", "method", "7"}), 2);
}

TEST_F(ToolTest, HelpExitsZeroAndSaysWhatEachKeyAndCommandMeans) {
    std::string help;
    ASSERT_EQ(tool({"--help"}, &help), 0);
    // Only fragments are looked for, so the help may be reworded or laid out anew as long as these
    // keys, commands and meanings remain in it.
    const std::vector<std::string> fragments = {"screens add",
                                                "hostname",
                                                "port",
                                                "username",
                                                "serverType",
                                                "authType",
                                                "wantsSSHTunnel",
                                                "sshHost",
                                                "sshPort",
                                                "sshUsername",
                                                "lastMacAddress",
                                                "colorDepth",
                                                "onDisconnectAction",
                                                "store method 0|1|2",
                                                "0 iCloud",
                                                "1 the linked synced folder",
                                                "2 the local file",
                                                "reachability",
                                                "FLAGS<tab>STATUS",
                                                "No Connection",
                                                "discover",
                                                "Exit status"};
    for (const auto& fragment : fragments)
        EXPECT_NE(help.find(fragment), std::string::npos) << fragment << "\n" << help;
    std::string errors;
    EXPECT_EQ(toolErrors({"screens"}, &errors), 2);
    EXPECT_NE(errors.find("tevalo-tool --help"), std::string::npos) << errors;
}

// A key the screen does not know, or a value its key cannot take, saves nothing.
TEST_F(ToolTest, UnknownKeysAndBadValuesAreRefusedWithoutSaving) {
    // Each bad assignment is paired with part of the message it must cause. In "59o1" the third
    // character is a letter, so a parser that stopped at the first non-digit would wrongly accept
    // 59; 70000 is all digits but above 65535.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bogus=1", "unknown key \"bogus\""},
        {"host=office.local", "unknown key \"host\""},
        {"port=0", "port is a port of 1-65535"},
        {"port=59o1", "port is a port of 1-65535"},
        {"sshPort=70000", "sshPort is a port of 1-65535"},
        {"serverType=2", "serverType is 1, 3 or 4"},
        {"wantsSSHTunnel=maybe", "wantsSSHTunnel is YES or NO"},
        {"lastMacAddress=zz", "not a MAC address"},
        {"tempPassword=x", "password set"},
        {"=x", "not KEY=VALUE"},
    };
    for (const auto& [assignment, reason] : cases) {
        std::string errors;
        // A valid name comes before the bad assignment, so a tool that saved while still reading
        // its arguments would leave a screen named Office behind.
        EXPECT_EQ(toolErrors({"screens", "add", "name=Office", assignment}, &errors), 1)
            << assignment;
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the tool's name.
        EXPECT_EQ(errors.rfind("tevalo-tool: ", 0), 0u) << errors;
        EXPECT_NE(errors.find(reason), std::string::npos) << assignment << ": " << errors;
    }
    // Still empty after all the refused commands, so none of them saved even the valid name.
    std::string listing;
    ASSERT_EQ(tool({"screens", "list"}, &listing), 0);
    EXPECT_EQ(listing, "");
    // Text stays text: a user name of digits keeps its leading zero.
    std::string id;
    ASSERT_EQ(tool({"screens", "add", "username=007", "name=42"}, &id), 0);
    std::string json;
    ASSERT_EQ(tool({"screens", "list", "--json"}, &json), 0);
    const QJsonObject screen =
        QJsonDocument::fromJson(QByteArray::fromStdString(json)).array()[0].toObject();
    EXPECT_EQ(screen["username"].toString(), "007");
    EXPECT_EQ(screen["name"].toString(), "42");
}

TEST_F(ToolTest, TheListShowsEachHostAndPortPlainly) {
    std::string v6, bare;
    ASSERT_EQ(tool({"screens", "add", "name=Six", "hostname=::1", "port=5901"}, &v6), 0);
    ASSERT_EQ(tool({"screens", "add", "name=Bare"}, &bare), 0);
    std::string listing;
    ASSERT_EQ(tool({"screens", "list"}, &listing), 0);
    // An IPv6 host is put in brackets, since in ::1:5901 the port could not be told from the
    // address.
    EXPECT_NE(listing.find(line(v6) + "\tSix\t[::1]:5901\n"), std::string::npos) << listing;
    // A screen without a host is still listed, with a placeholder for the host and the default
    // port.
    EXPECT_NE(listing.find(line(bare) + "\tBare\t(no host):5900\n"), std::string::npos) << listing;
}

TEST_F(ToolTest, BracketedIPv6AddressesAreReadFromURLs) {
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {"vnc://[::1]:5901", "::1", 5901},
        {"vnc://[::1]", "::1", 5900},
        {"vnc://ann@[fe80::1]:5902", "fe80::1", 5902},
    };
    // The brackets belong to the URL and not to the host, so [::1] gives ::1. Without a port after
    // the bracket the result is 5900, and a user name such as ann@ must not end up in the host.
    for (const auto& [url, host, port] : cases) {
        std::string json;
        ASSERT_EQ(tool({"screens", "from-url", url}, &json), 0) << url;
        const QJsonObject screen =
            QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
        EXPECT_EQ(screen["hostname"].toString().toStdString(), host) << url;
        // Going through a variant reads the port whether the JSON holds it as a number or as a
        // string; toInt() on the JSON value itself gives 0 for a string.
        EXPECT_EQ(screen["port"].toVariant().toInt(), port) << url << " " << json;
    }
}

// With the log on standard error too, the tool's own line stays whole.
TEST_F(ToolTest, MessagesAndLogLinesAreWholeLines) {
    // How the message and the log lines interleave can differ from run to run, so one good run
    // would prove little.
    for (int run = 0; run < 5; ++run) {
        std::string errors;
        ASSERT_EQ(toolErrors({"--verbose", "screens", "remove", "nobody"}, &errors), 1);
        size_t own = 0;
        size_t start = 0;
        while (start < errors.size()) {
            size_t end = errors.find('\n', start);
            // Text after the last newline is still checked, as a line that ends where the output
            // ends.
            if (end == std::string::npos) end = errors.size();
            const std::string one = errors.substr(start, end - start);
            const size_t at = one.find("tevalo-tool: ");
            // The prefix may be absent, as in a log line, or stand at the very start. Anywhere
            // else, the message was written into the middle of another line.
            EXPECT_TRUE(at == std::string::npos || at == 0) << "spliced: " << one;
            if (one == "tevalo-tool: no saved screen nobody") ++own;
            start = end + 1;
        }
        // Exactly one line must equal the whole message, which also catches a message that was
        // itself split by log text or printed twice.
        EXPECT_EQ(own, 1u) << errors;
    }
}

}  // namespace
}  // namespace tevalo::test
