// The remote displays of an Apple server: the menu that chooses one (or all), its icons,
// the choice itself and the display remembered from the last session.
#include <QPainter>
#include <cmath>
#include <sstream>

#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "logging/TLLog.h"

using namespace tvo_connection;

namespace {

// A display's rectangle in the icon: its bounds in points, or for a display that gave none
// (display information 1101) its resolution placed right of those before it.
std::vector<QRectF> displayRects(const std::vector<velmora::VncDisplay>& displays, QRectF& all) {
    std::vector<QRectF> rects;
    all = QRectF();
    for (const velmora::VncDisplay& display : displays) {
        const velmora::VncRect b = display.relativeBounds();
        QRectF rect(b.x, b.y, b.width, b.height);
        if (rect.isEmpty()) {
            const velmora::VncSize size = display.resolution();
            rect = QRectF(all.isNull() ? 0.0 : all.right(), 0, size.width, size.height);
        }
        rects.push_back(rect);
        all = all.isNull() ? rect : all.united(rect);
    }
    return rects;
}

std::string number(double value) {
    return std::isfinite(value) ? std::to_string(std::llround(value)) : std::string("0");
}

}  // namespace

QImage TVOConnectionWindowController::flipImageVertically(const QImage& image) {
    return image.mirrored(false, true);
}

QImage TVOConnectionWindowController::iconImageForDisplays(
    const std::vector<velmora::VncDisplay>& displays,
    const std::optional<velmora::VncDisplay>& current) {
    QRectF all;
    const std::vector<QRectF> rects = displayRects(displays, all);
    double width = all.height() > 0 ? all.width() * kDisplayIconHeight / all.height() : 0.0;
    // A union without height would give an infinite or undefined width.
    if (!std::isfinite(width) || width <= 0) {
        std::ostringstream size;
        size << "{" << all.width() << ", " << all.height() << "}";
        TLLog("allDisplaysRect: %@", size.str().c_str());
        TLLog("maxHeight: %ld", static_cast<long>(all.height()));
        TLLog("imageSize: %@", ("{" + number(width) + ", 14}").c_str());
        width = kDisplayIconFallbackWidth;
    }
    constexpr double kPixelRatio = 2.0;
    QImage image(static_cast<int>(std::ceil(width * kPixelRatio)),
                 static_cast<int>(kDisplayIconHeight * kPixelRatio),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(kPixelRatio);
    if (all.height() > 0) {
        const double scale = kDisplayIconHeight / all.height();
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Drawn with y up, as the server's bounds are meant, then flipped below.
        painter.translate(0, kDisplayIconHeight);
        painter.scale(1, -1);
        painter.setPen(QPen(QColor::fromRgbF(0.49, 0.49, 0.49), 1.0));
        for (size_t i = 0; i < rects.size(); ++i) {
            const QRectF r((rects[i].x() - all.x()) * scale, (rects[i].y() - all.y()) * scale,
                           rects[i].width() * scale, rects[i].height() * scale);
            const bool other = current && displays[i].displayId() != current->displayId();
            painter.setBrush(other ? QColor(Qt::white) : QColor::fromRgbF(0.635, 0.635, 0.635));
            painter.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }
    QImage flipped = flipImageVertically(image);
    flipped.setDevicePixelRatio(kPixelRatio);
    return flipped;
}

std::vector<TVODisplayMenuItem> TVOConnectionWindowController::menuForAttachedDisplays(
    const std::vector<velmora::VncDisplay>& displays,
    const std::optional<velmora::VncDisplay>& current) {
    std::vector<TVODisplayMenuItem> items;
    items.push_back({"", kDisplaysTitleTag, 0, false, QImage()});
    QRectF all;
    displayRects(displays, all);
    items.push_back(
        {format(TVOLocalizedString(displays.size() == 2 ? "BOTH_DISP_FORMAT" : "ALL_DISP_FORMAT"),
                {number(all.width()), number(all.height())}),
         kAllDisplaysTag, 0, !current, iconImageForDisplays(displays, std::nullopt)});
    for (size_t i = 0; i < displays.size(); ++i) {
        const velmora::VncSize size = displays[i].resolution();
        items.push_back({format(TVOLocalizedString("DISPLAY_ITEM_FORMAT"),
                                {std::to_string(i + 1), number(size.width), number(size.height)}),
                         static_cast<int>(i), displays[i].displayId(),
                         current && current->displayId() == displays[i].displayId(),
                         iconImageForDisplays(displays, displays[i])});
    }
    return items;
}

void TVOConnectionWindowController::displaysConfigurationChanged(
    const std::vector<velmora::VncDisplay>& displays,
    const std::optional<velmora::VncDisplay>& active, const std::shared_ptr<TVOScreen>&) {
    if (displays.size() < 2)
        view_.setDisplaysMenu(std::nullopt);
    else
        view_.setDisplaysMenu(menuForAttachedDisplays(displays, active));
    view_.validateToolbar();
}

void TVOConnectionWindowController::displaySelectionChanged(int tag, uint32_t displayId) {
    if (tag == kDisplaysTitleTag) return;
    if (tag >= 0) {
        // The list may have changed since the menu was made: an index that now names
        // another display, or none, is not followed.
        const auto displays = attachedDisplays();
        if (static_cast<size_t>(tag) >= displays.size() ||
            displays[static_cast<size_t>(tag)].displayId() != displayId) {
            TLLog("Display choice ignored: index %ld of an older list", static_cast<long>(tag));
            return;
        }
    }
    selectAttachedDisplayAtIndex(tag);
}

void TVOConnectionWindowController::selectAttachedDisplayAtIndex(int index) {
    if (!isConnected()) return;
    auto& connection = *manager_->vncConnection();
    if (index < 0) {
        connection.setActiveDisplay(std::nullopt);
    } else {
        const auto displays = connection.attachedDisplays();
        if (static_cast<size_t>(index) >= displays.size()) return;
        connection.setActiveDisplay(displays[static_cast<size_t>(index)]);
    }
    const auto active = connection.activeDisplay();
    if (auto current = screen())
        current->settings()["lastDisplayID"] = int64_t{active ? active->displayId() : 0};
    view_.setDisplaysMenu(
        connection.attachedDisplays().size() < 2
            ? std::nullopt
            : std::optional(menuForAttachedDisplays(connection.attachedDisplays(), active)));
    updateWindowSize();
    updateToolbar();
}

void TVOConnectionWindowController::selectRememberedDisplay(
    const std::shared_ptr<TVOScreen>& screen) {
    if (!screen || !settingsBool(*screen, "rememberSelectedDisplay")) return;
    if (!manager_ || !manager_->vncConnection()) return;
    auto& connection = *manager_->vncConnection();
    const int64_t last = settingsInteger(*screen, "lastDisplayID");
    for (const velmora::VncDisplay& display : connection.attachedDisplays()) {
        if (display.displayId() == last) {
            connection.setActiveDisplay(display);
            return;
        }
    }
}
