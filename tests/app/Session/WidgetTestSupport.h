// One QApplication for the offscreen widget tests, and what they share.
#pragma once

#include <QImage>
#include <QString>

class QWidget;

namespace tevalo::test {

// Renders `widget` as it would show, in device pixels (the image keeps its device pixel
// ratio); saves it as "<name>.png" under $TEVALO_SCREENSHOT_DIR when that is set, so a
// person can look at it.
QImage grabWidget(QWidget& widget, const QString& name);

// `area`, in points, as the device pixels of `image`.
QRect devicePixels(const QImage& image, const QRect& area);

// Pixels of `image` inside `area` (in points) whose colour is within `tolerance` of
// `colour`.
int countNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 24);

}  // namespace tevalo::test
