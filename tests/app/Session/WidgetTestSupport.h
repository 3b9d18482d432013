// One QApplication for the offscreen widget tests, and what they share.
#pragma once

#include <QImage>
#include <QString>

class QWidget;

namespace tevalo::test {

// Renders `widget` as it would show (device pixel ratio 1); saves it as "<name>.png" under
// $TEVALO_SCREENSHOT_DIR when that is set, so a person can look at it.
QImage grabWidget(QWidget& widget, const QString& name);

// Pixels of `image` inside `area` whose colour is within `tolerance` of `colour`.
int countNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 24);

}  // namespace tevalo::test
