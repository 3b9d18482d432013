// Screenshots as PNG files in the cache folder and the drawn placeholder (no display:
// QT_QPA_PLATFORM=offscreen).
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>

#include "app/Models/TVOScreen.h"
#include "tests/app/AppTestSupport.h"

namespace fs = std::filesystem;
using platform::Dictionary;

namespace {

// The cache folder of this run, set before anything works out the screenshot folder.
class CacheFolder : public ::testing::Environment {
  public:
    void SetUp() override {
        folder_ = std::make_unique<tevalo::test::TemporaryFolder>();
        ::setenv("XDG_CACHE_HOME", folder_->path().c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }
    static fs::path cache() {
        return fs::path(std::getenv("XDG_CACHE_HOME")) / "com.brevant.tevalo";
    }

  private:
    std::unique_ptr<tevalo::test::TemporaryFolder> folder_;
};

[[maybe_unused]] const auto* const kCacheFolder =
    ::testing::AddGlobalTestEnvironment(new CacheFolder);

QImage sampleImage(QColor colour) {
    QImage image(64, 40, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

std::shared_ptr<TVOScreen> screenWith(const std::string& identifier, int serverType = 1) {
    return TVOScreen::initWithDictionary({{"uniqueID", identifier}, {"serverType", serverType}});
}

bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 &&
           std::abs(qBlue(a) - qBlue(b)) <= 2 && qAlpha(a) == qAlpha(b);
}

TEST(Screenshots, TheFolderIsInTheCacheAndFilesAreNamedByIdentity) {
    EXPECT_EQ(TVOScreen::screenshotDirectory(), (CacheFolder::cache() / "Screenshots").string());
    EXPECT_TRUE(fs::is_directory(TVOScreen::screenshotDirectory()));
    auto screen = screenWith("ABC");
    EXPECT_EQ(screen->screenshotFilePath(), TVOScreen::screenshotDirectory() + "/ABC.png");
    EXPECT_EQ(screen->screenshotFilePathWithSuffix("-small"),
              TVOScreen::screenshotDirectory() + "/ABC-small.png");
}

TEST(Screenshots, WithoutAFileThePlaceholderOfTheServerKindShows) {
    auto mac = screenWith("no-file-mac", 1);
    const QImage placeholder = mac->screenshot();
    EXPECT_FALSE(mac->hasScreenshot());
    ASSERT_EQ(placeholder.size(), QSize(500, 312));
    EXPECT_TRUE(near(placeholder.pixel(3, 0), QColor::fromRgbF(0.302f, 0.757f, 1.0f).rgb()));
    EXPECT_TRUE(near(placeholder.pixel(3, 311), QColor::fromRgbF(0.255f, 0.682f, 0.988f).rgb()));
    // The artwork sits in the middle; a kind without artwork leaves the bare gradient.
    const QRgb middle = placeholder.pixel(250, 94);
    for (const Dictionary& settings : {Dictionary{{"uniqueID", "type-2"}, {"serverType", 2}},
                                       Dictionary{{"uniqueID", "no-type"}}}) {
        auto bare = TVOScreen::initWithDictionary(settings)->screenshot();
        EXPECT_FALSE(near(bare.pixel(250, 94), middle));
        EXPECT_TRUE(near(bare.pixel(250, 94), bare.pixel(3, 94)));
    }
    for (int type : {3, 4}) {
        const QImage other = TVOScreen::defaultScreenshotForOSType(type);
        EXPECT_FALSE(near(other.pixel(250, 94), other.pixel(3, 94))) << type;
    }
}

TEST(Screenshots, StoredImagesAreReadBackAndShared) {
    auto screen = screenWith("stored");
    screen->setScreenshot(sampleImage(Qt::red));
    EXPECT_TRUE(screen->hasScreenshot());
    const std::string path = *screen->screenshotFilePath();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(tevalo::test::readText(path).substr(1, 3), "PNG");

    auto sameIdentity = screenWith("stored");
    EXPECT_FALSE(sameIdentity->hasScreenshot());
    const QImage loaded = sameIdentity->screenshot();
    EXPECT_TRUE(sameIdentity->hasScreenshot());
    EXPECT_EQ(loaded.size(), QSize(64, 40));
    EXPECT_EQ(loaded.pixel(5, 5), QColor(Qt::red).rgb());

    sameIdentity->setScreenshot(std::nullopt);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(sameIdentity->hasScreenshot());
    EXPECT_EQ(sameIdentity->screenshot().size(), QSize(500, 312));
}

TEST(Screenshots, AnUnreadableFileShowsThePlaceholder) {
    auto screen = screenWith("garbage");
    tevalo::test::writeText(*screen->screenshotFilePath(), "not a png");
    EXPECT_EQ(screen->screenshot().size(), QSize(500, 312));
    EXPECT_FALSE(screen->hasScreenshot());
}

TEST(Screenshots, SavingDeletesThePictureOfScreensThatWantNone) {
    for (const auto& [capture, kept] :
         {std::pair{platform::Value(true), true}, std::pair{platform::Value(false), false},
          std::pair{platform::Value(), false}}) {
        auto screen = screenWith("capture-" + std::to_string(kept) + capture.description());
        if (capture.isNull())
            screen->settings().erase("captureScreenshot");
        else
            screen->settings()["captureScreenshot"] = capture;
        screen->setScreenshot(sampleImage(Qt::blue));
        screen->didSave();
        EXPECT_EQ(fs::exists(*screen->screenshotFilePath()), kept) << capture.description();
    }
}

// An identity used as a file name stays inside the folder: no file is written and nothing
// outside is ever deleted.
TEST(ScreenshotsFaults, IdentitiesThatAreNoPlainNameGetNoFile) {
    const fs::path outside = CacheFolder::cache() / "escape.png";
    tevalo::test::writeText(outside.string(), "precious");
    for (const std::string& identifier :
         {std::string(""), std::string("."), std::string(".."), std::string("../escape"),
          std::string("a/b"), std::string("nul\0byte", 8), std::string("/tmp/x")}) {
        auto screen = screenWith(identifier);
        EXPECT_FALSE(screen->screenshotFilePath()) << identifier;
        screen->setScreenshot(sampleImage(Qt::green));
        EXPECT_TRUE(screen->hasScreenshot());  // shown from memory all the same
        screen->setScreenshot(std::nullopt);
        screen->cleanUpForDeletion();
    }
    EXPECT_EQ(tevalo::test::readText(outside.string()), "precious");
    EXPECT_FALSE(fs::exists(CacheFolder::cache() / "Screenshots" / "a"));
    EXPECT_FALSE(fs::exists("/tmp/x.png"));
}

TEST(Screenshots, AFolderRemovedLaterIsNotMadeAgain) {
    const std::string folder = TVOScreen::screenshotDirectory();
    fs::remove_all(folder);
    auto screen = screenWith("after-removal");
    screen->setScreenshot(sampleImage(Qt::yellow));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(screen->hasScreenshot());
    EXPECT_EQ(TVOScreen::screenshotDirectory(), folder);
    fs::create_directories(folder);
}

}  // namespace
