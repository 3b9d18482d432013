// Shell utilities: e-mail checks, the computer icon table, proportional scaling and tinting,
// the interface address and the factory defaults.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/Shell/TVOComputerIcon.h"
#include "app/Shell/TVOImageExtras.h"
#include "app/Shell/TVOInterfaceMACAddress.h"
#include "app/Shell/TVOStringExtras.h"
#include "app/Shell/TVOUserSettingsController.h"

TEST(StringExtras, EmailChecks) {
    struct Case {
        const char* text;
        bool valid;
        bool looksLike;
    };
    const Case cases[] = {
        {"anna@example.org", true, true},
        {"a.b+c%d_e-f@mail.example.co", true, true},
        {"anna@example.museum", false, true},  // a top-level name of more than four letters
        {"anna@localhost", false, false},
        {"office-mac.local", false, false},
        {"192.168.1.20", false, false},
        {"user@host.x", false, false},  // one character after the dot
        {"user@host.xy", true, true},
        {"x anna@example.org", false, true},  // contains one, is not one
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidEmail(c.text), c.valid) << c.text;
        EXPECT_EQ(looksLikeEmailAddress(c.text), c.looksLike) << c.text;
    }
}

TEST(ComputerIcon, NameTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"Office MacBook Pro", "computer-laptop"},
        {"Mac mini server", "computer-macmini"},
        {"Anna's PowerBook", "computer-laptop"},
        {"Studio iMac", "computer-imac"},
        {"MAC-PRO render", "computer-macpro"},
        {"Rack XServe 2", "computer-xserve"},
        {"Macintosh HD", "computer-mac"},
        {"Build box", "computer-generic"},
        {"", "computer-generic"},
    };
    for (const auto& [name, image] : cases)
        EXPECT_EQ(computerIconNameForName(name).toStdString(), image) << name;
    EXPECT_TRUE(computerIconForName("Office MacBook Pro").isMask());
}

namespace {

QImage opaque(int width, int height, QColor colour = Qt::red) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// The rows (or columns) that hold any opaque pixel.
std::pair<int, int> opaqueSpan(const QImage& image, bool rows) {
    int first = -1, last = -1;
    const int outer = rows ? image.height() : image.width();
    const int inner = rows ? image.width() : image.height();
    for (int o = 0; o < outer; ++o)
        for (int i = 0; i < inner; ++i)
            if (qAlpha(rows ? image.pixel(i, o) : image.pixel(o, i)) > 127) {
                if (first < 0) first = o;
                last = o;
                break;
            }
    return {first, last};
}

}  // namespace

TEST(ImageExtras, ScalingProportionallyTable) {
    struct Case {
        QSize source, target;
        std::pair<int, int> rows, columns;
    };
    const Case cases[] = {
        // 200 × 100 into 16 × 16: drawn 16 × 8, four points from the top and the bottom.
        {{200, 100}, {16, 16}, {4, 11}, {0, 15}}, {{100, 200}, {16, 16}, {0, 15}, {4, 11}},
        {{50, 50}, {16, 16}, {0, 15}, {0, 15}},   {{16, 16}, {16, 16}, {0, 15}, {0, 15}},
        {{10, 10}, {40, 20}, {0, 19}, {10, 29}},  // scaled up, centred across
    };
    for (const Case& c : cases) {
        const QImage scaled = imageByScalingProportionallyToSize(
            opaque(c.source.width(), c.source.height()), c.target);
        SCOPED_TRACE(testing::Message() << c.source.width() << "x" << c.source.height());
        ASSERT_EQ(scaled.size(), c.target);
        EXPECT_EQ(opaqueSpan(scaled, true), c.rows);
        EXPECT_EQ(opaqueSpan(scaled, false), c.columns);
    }
    EXPECT_TRUE(imageByScalingProportionallyToSize(QImage(), {16, 16}).isNull());
    EXPECT_TRUE(imageByScalingProportionallyToSize(opaque(4, 4), {0, 16}).isNull());
}

TEST(ImageExtras, TintingTakesTheImagesShape) {
    QImage shape(4, 1, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    shape.setPixel(1, 0, qRgba(0, 0, 0, 255));
    shape.setPixel(2, 0, qRgba(255, 255, 255, 255));
    const QImage tinted = imageTintedWithColor(shape, QColor(Qt::blue));
    EXPECT_EQ(qAlpha(tinted.pixel(0, 0)), 0);
    EXPECT_EQ(tinted.pixel(1, 0), qRgba(0, 0, 255, 255));
    EXPECT_EQ(tinted.pixel(2, 0), qRgba(0, 0, 255, 255));
    const QImage untouched = imageTintedWithColor(shape, std::nullopt);
    EXPECT_EQ(untouched.pixel(2, 0), qRgba(255, 255, 255, 255));
}

namespace {

std::string readFirstLine(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string formatted(const TVOMACAddress& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return text;
}

}  // namespace

TEST(InterfaceMACAddress, En0IsTheFirstInterfaceWithAnAddressAndUnknownNamesHaveNone) {
    // The truth from sysfs: interfaces by index, without the loopback and empty addresses.
    std::map<int, std::pair<std::string, std::string>> byIndex;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        const std::string address = readFirstLine(entry.path() / "address");
        const int flags = std::stoi(readFirstLine(entry.path() / "flags"), nullptr, 16);
        if ((flags & 0x8) || address.size() != 17 || address == "00:00:00:00:00:00") continue;
        byIndex[std::stoi(readFirstLine(entry.path() / "ifindex"))] = {entry.path().filename(),
                                                                       address};
    }
    const auto en0 = interfaceMACAddress();
    if (byIndex.empty()) {
        EXPECT_FALSE(en0.has_value());
    } else {
        ASSERT_TRUE(en0.has_value());
        EXPECT_EQ(formatted(*en0), byIndex.begin()->second.second);
        const auto byName = interfaceMACAddress(byIndex.begin()->second.first);
        ASSERT_TRUE(byName.has_value());
        EXPECT_EQ(*byName, *en0);
    }
    EXPECT_FALSE(interfaceMACAddress("no-such-if0").has_value());
    EXPECT_FALSE(interfaceMACAddress("lo").has_value());
}

TEST(UserSettingsController, ReadsTheFactoryDefaultsOnceTheFileExists) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tevalo-defaults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ::setenv("TEVALO_RESOURCES", folder.c_str(), 1);
    TVOUserSettingsController::resetForTesting();

    EXPECT_TRUE(TVOUserSettingsController::defaultObjectForKey("HideDockIcon").isNull());
    TVOUserSettingsController::loadUserDefaults();  // no file: nothing happens
    std::ofstream(folder / "UserDefaults.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>HideDockIcon</key><false/><key>connectionSyncMethod</key><integer>2</integer>"
           "</dict></plist>";
    EXPECT_EQ(TVOUserSettingsController::defaultObjectForKey("connectionSyncMethod").intValue(), 2);
    EXPECT_TRUE(TVOUserSettingsController::defaultObjectForKey("useSharedClipboardMac").isNull());
    // Kept from now on, even when the file goes.
    std::filesystem::remove(folder / "UserDefaults.plist");
    EXPECT_EQ(TVOUserSettingsController::defaultObjectForKey("connectionSyncMethod").intValue(), 2);

    TVOUserSettingsController::resetForTesting();
    ::unsetenv("TEVALO_RESOURCES");
    std::filesystem::remove_all(folder);
}
