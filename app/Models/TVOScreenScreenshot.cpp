// A screen's picture: the last session's image as a PNG file in the cache folder, or a
// drawn placeholder for its kind of server.
#include <unistd.h>

#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/Models/TVODefaultScreenshot.h"
#include "app/Models/TVOScreen.h"
#include "app/TVOMainBundle.h"
#include "logging/TLLog.h"
#include "platform/files/FileContents.h"
#include "platform/files/StandardPaths.h"

using platform::Value;

namespace {

// Keeps a screen's picture in memory and in a PNG file, and draws a placeholder when there is
// neither. screenshot() tries memory, then the file, then the placeholder; setScreenshot updates
// memory first and then the file. Both get the file's path from screenshotFilePathWithSuffix,
// which refuses identifiers that could lead out of the folder.
constexpr int kPlaceholderWidth = 500;
constexpr int kPlaceholderHeight = 312;
// 67,108,864 bytes, the limit given to the file read in screenshot(); the value also fits the int
// that the image decoder takes.
constexpr int kMaxScreenshotBytes = 64 << 20;

// A name that stays inside the folder.
bool isPlainFileName(const std::string& name) {
    // A slash could lead to another folder, and a NUL would cut the path short in C calls such as
    // unlink.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The bundled artwork, read once.
QImage namedImage(const std::string& name) {
    static std::mutex mutex;
    // Held by a pointer that is never deleted, so the map is not destroyed at process exit.
    static std::map<std::string, QImage>* images = new std::map<std::string, QImage>;
    std::lock_guard lock(mutex);
    auto it = images->find(name);
    if (it == images->end()) {
        const std::string path = platform::resourceDirectory() + "/" + name + ".png";
        QImage image(QString::fromStdString(path));
        if (image.isNull()) TLLog("Cannot load the image %@", path.c_str());
        // A null image is stored too, so a missing file is logged once and not tried again.
        it = images->emplace(name, image).first;
    }
    return it->second;
}

const char* imageNameForServerType(int64_t serverType) {
    switch (serverType) {
        case kTVOServerTypeMacintosh:
            return "default-osx";
        case kTVOServerTypeLinux:
            return "default-linux";
        case kTVOServerTypeWindows:
            return "default-windows";
        default:
            return nullptr;
    }
}

}  // namespace

std::string TVOScreen::screenshotDirectory() {
    static const std::string directory = [] {
        std::string path = TVOCachesDirectory() + "/Screenshots";
        std::error_code ignored;
        // A failure is not reported here; the path is returned all the same.
        std::filesystem::create_directories(path, ignored);
        return path;
    }();
    return directory;
}

std::optional<std::string> TVOScreen::screenshotFilePathWithSuffix(
    const std::string& suffix) const {
    const std::optional<std::string> identifier = uniqueIdentifier();
    // The identifier is checked before anything is appended, because ".." with ".png" would pass
    // as the harmless name "...png". The second check catches a slash or NUL in the suffix.
    if (!identifier || !isPlainFileName(*identifier)) return std::nullopt;
    const std::string fileName = *identifier + suffix + ".png";
    if (!isPlainFileName(fileName)) return std::nullopt;
    return screenshotDirectory() + "/" + fileName;
}

QImage TVOScreen::screenshot() {
    if (!screenshot_) {
        if (const std::optional<std::string> path = screenshotFilePath()) {
            const platform::FileBytes file = platform::readFile(*path, kMaxScreenshotBytes);
            QImage image;
            // A file that cannot be read or decoded leaves the cache empty, so the next call tries
            // it again.
            if (file.ok() &&
                image.loadFromData(file.bytes.data(), static_cast<int>(file.bytes.size()), "PNG"))
                screenshot_ = image;
        }
    }
    if (screenshot_) return *screenshot_;
    // The placeholder is not cached: hasScreenshot() stays false, and a changed "serverType" shows
    // at the next call.
    const Value* type = value("serverType");
    return defaultScreenshotForOSType(type ? type->intValue() : 0);
}

void TVOScreen::setScreenshot(const std::optional<QImage>& image) {
    const bool hasImage = image && !image->isNull();
    // Memory is updated before the path is known, so the new picture shows even when there is no
    // usable file name or the write fails.
    screenshot_ = hasImage ? image : std::nullopt;
    const std::optional<std::string> path = screenshotFilePath();
    if (!path) return;
    if (!hasImage) {
        // ENOENT means that the file is already gone, which is the wanted outcome.
        if (::unlink(path->c_str()) != 0 && errno != ENOENT)
            TLLog("Cannot remove the screenshot %@: %@", path->c_str(),
                  platform::errorText(errno).c_str());
        return;
    }
    // Encoded in memory first, so a failed encoding leaves the earlier file untouched.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image->save(&buffer, "PNG")) {
        TLLog("Cannot encode the screenshot of %@", path->c_str());
        return;
    }
    const platform::FileResult written = platform::writeFileAtomically(
        *path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(png.constData()),
                                        static_cast<size_t>(png.size())));
    if (!written)
        TLLog("Cannot write the screenshot %@: %@", path->c_str(), written.message().c_str());
}

QImage TVOScreen::defaultScreenshotForOSType(int64_t serverType) {
    return TVODefaultScreenshot(serverType, QSize(kPlaceholderWidth, kPlaceholderHeight));
}

QImage TVODefaultScreenshot(int64_t serverType, const QSize& size) {
    // A width or height of zero or less gives a null image.
    if (size.isEmpty()) return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 0, size.height());  // top edge to bottom edge
    gradient.setColorAt(0, QColor::fromRgbF(0.302f, 0.757f, 1.0f, 1.0f));
    gradient.setColorAt(1, QColor::fromRgbF(0.255f, 0.682f, 0.988f, 1.0f));
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), gradient);
    if (const char* name = imageNameForServerType(serverType)) {
        const QImage artwork = namedImage(name);
        if (!artwork.isNull()) {
            // Scaled proportionally into the centred square of 0.6 of the height.
            const double side = 0.6 * size.height();
            const QRectF square((size.width() - side) * 0.5, (size.height() - side) * 0.5, side,
                                side);
            QRectF target(QPointF(0, 0),
                          QSizeF(artwork.size()).scaled(square.size(), Qt::KeepAspectRatio));
            target.moveCenter(square.center());
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, artwork);
        }
    }
    return image;
}
