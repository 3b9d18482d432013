// tevalo-tool as a script would use it, on a private home folder and keyring.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>

#include "tests/app/AppTestSupport.h"

namespace tevalo::test {
namespace {

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override { useHomeFolder(folder_.path()); }

    int tool(const std::vector<std::string>& arguments, std::string* output = nullptr,
             const std::string& input = "") {
        std::vector<std::string> command{TEVALO_TOOL};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::string ignored;
        return runProcess(command, input, output ? output : &ignored);
    }
    static std::string line(std::string text) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    TemporaryFolder folder_;
};

TEST_F(ToolTest, ScreensAreAddedListedAndRemoved) {
    std::string id;
    ASSERT_EQ(tool({"screens", "add", "name=Office", "hostname=office.local", "port=5901",
                    "username=ann", "lastMacAddress=00:11:22:33:44:55", "wantsSSHTunnel=NO"},
                   &id),
              0);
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
    EXPECT_EQ(screen["lastMacAddress"].toString(), "001122334455");
    EXPECT_EQ(screen["wantsSSHTunnel"].toBool(true), false);
    EXPECT_EQ(screen["sshPort"].toInt(), 22);

    EXPECT_EQ(tool({"screens", "remove", id}), 0);
    ASSERT_EQ(tool({"screens", "list"}, &listing), 0);
    EXPECT_EQ(listing, "");
    EXPECT_EQ(tool({"screens", "remove", id}), 1);
    EXPECT_EQ(tool({"screens", "add", "lastMacAddress=zz"}), 1);
    EXPECT_EQ(tool({"screens"}), 2);
}

TEST_F(ToolTest, FromUrlPrintsTheSettings) {
    std::string json;
    ASSERT_EQ(tool({"screens", "from-url", "ssh://admin@gw:2222?name=Gate"}, &json), 0);
    const QJsonObject screen = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    EXPECT_EQ(screen["sshPort"].toString(), "2222");
    EXPECT_EQ(screen["port"].toInt(), 5900);
    EXPECT_EQ(screen["name"].toString(), "Gate");
    EXPECT_EQ(screen["createdFromURLSchemeKey"].toString(), "ssh://admin@gw:2222?name=Gate");
    EXPECT_EQ(tool({"screens", "from-url", "http://x"}), 1);
}

TEST_F(ToolTest, PasswordsAreStoredButNeverPrinted) {
    std::string id;
    ASSERT_EQ(tool({"screens", "add", "hostname=tool.test", "username=u"}, &id), 0);
    id = line(id);
    std::string output;
    ASSERT_EQ(tool({"password", "get", id}, &output), 0);
    EXPECT_EQ(output, "absent\n");
    ASSERT_EQ(tool({"password", "set", id}, &output, "top-secret\n"), 0);
    ASSERT_EQ(tool({"password", "get", id}, &output), 0);
    EXPECT_EQ(output, "present\n");
    std::string secret;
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
    std::filesystem::create_directories(synced);
    std::string output;
    ASSERT_EQ(tool({"store", "link-folder", synced.string()}, &output), 0);
    EXPECT_EQ(output, synced.string() + "\n");
    ASSERT_EQ(tool({"store", "method", "1"}, &output), 0);
    EXPECT_EQ(output, "stored 1, in force 1\n");
    ASSERT_EQ(tool({"screens", "add", "name=Synced"}), 0);
    EXPECT_GT(std::filesystem::file_size(synced / "vederir.tvodata"), 0u);
    ASSERT_EQ(tool({"screens", "list", "--json"}, &output), 0);
    EXPECT_NE(output.find("\"Synced\""), std::string::npos) << output;
    EXPECT_EQ(tool({"store", "link-folder", (folder_.path() / "missing").string()}), 1);
    EXPECT_EQ(tool({"store", "method", "7"}), 2);
}

}  // namespace
}  // namespace tevalo::test
