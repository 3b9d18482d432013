// A saved screen's screenshot drawn as a card: the image fitted into the view, white
// behind it, a soft shadow in grey (blue when selected) and a blue outline when selected.
// The grid's items draw the same card through drawCard().
#pragma once

#include <QImage>
#include <QWidget>

class QPainter;

class TVOScreenshotImageView : public QWidget {
    Q_OBJECT

  public:
    static constexpr double kInset = 8.0;

    explicit TVOScreenshotImageView(QWidget* parent = nullptr);

    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    const QImage& image() const { return image_; }
    void setImage(const QImage& image);

    // The card's rectangle: the image (300 × 200 when it has no width) scaled to fit the
    // bounds, by width when it is wider than the bounds and by height otherwise, centred,
    // then inset by 8 points.
    static QRectF cardRect(QSizeF imageSize, const QRectF& bounds);
    static QColor cardColor(bool selected);
    static void drawCard(QPainter& painter, const QRectF& bounds, const QImage& image,
                         bool selected);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage image_;
    bool selected_ = false;
};
