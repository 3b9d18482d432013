/*
 * Picks an icon by looking for known words in a lower-cased computer name. The rows are tried in
 * order and the first match names the image, which is then looked up as a shipped file before the
 * desktop theme is asked.
 */
#include "app/Shell/TVOComputerIcon.h"

#include <QFileInfo>
#include <array>
#include <initializer_list>

#include "platform/files/StandardPaths.h"

namespace {

struct Row {
    const char* image;
    // Lower case, because the name is lowered before the search.
    std::initializer_list<const char*> keywords;
};

// In this order: the laptop row must win over the plain "mac" row.
const std::array<Row, 6> kRows{{
    {"computer-laptop",
     {"macbook", "laptop", "portable", "mac-book", "mac book", "powerbook", "macbook pro",
      "macbookpro"}},
    {"computer-imac", {"i-mac", "imac"}},
    {"computer-macpro", {"macpro", "mac pro", "mac-pro"}},
    {"computer-macmini", {"macmini", "mac mini", "mac-mini"}},
    {"computer-xserve", {"xserve", "x-serve"}},
    {"computer-mac", {"mac", "macintosh"}},
}};

}  // namespace

QString computerIconNameForName(const QString& name) {
    const QString lower = name.toLower();
    // "Office iMac" contains both "imac" and "mac"; the iMac row is earlier, so it gives
    // "computer-imac".
    for (const Row& row : kRows)
        for (const char* keyword : row.keywords)
            if (lower.contains(QLatin1String(keyword))) return QLatin1String(row.image);
    return QStringLiteral("computer-generic");
}

QIcon computerIconForName(const QString& name) {
    const QString image = computerIconNameForName(name);
    const QString shipped =
        QString::fromStdString(platform::resourceDirectory()) + "/Images/" + image + ".png";
    QIcon icon = QFileInfo::exists(shipped)
                     ? QIcon(shipped)
                     : QIcon::fromTheme(image, QIcon::fromTheme(QStringLiteral("computer")));
    icon.setIsMask(true);
    return icon;
}
