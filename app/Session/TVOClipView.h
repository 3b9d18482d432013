// The visible area of the session view: holds the remote screen widget (the document),
// keeps it centred while it is smaller than the area and limits scrolling to it while it is
// larger, and draws a dark surround with a soft shadow behind it. Its frame changes
// (setFrame) go to its delegate, which lays the screen out again.
//
// The scroll position is the visible area's top-left corner in document coordinates; the
// document widget sits at minus that point (negative while centred).
#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QWidget>

class TVOClipView;

class TVOClipViewDelegate {
  public:
    virtual ~TVOClipViewDelegate() = default;
    virtual void clipViewFrameChanged(TVOClipView& clipView) = 0;
};

class TVOClipView : public QWidget {
    Q_OBJECT

  public:
    // Shadow around the document: blur radius, and black at this alpha.
    static constexpr double kShadowBlurRadius = 30.0;
    static constexpr double kShadowAlpha = 0.75;

    explicit TVOClipView(QWidget* parent = nullptr);

    // Held weakly; cleared by the delegate before it goes.
    TVOClipViewDelegate* delegate() const { return delegate_; }
    void setDelegate(TVOClipViewDelegate* delegate) { delegate_ = delegate; }

    QWidget* documentView() const { return document_; }
    // Takes `document` as a child.
    void setDocumentView(QWidget* document);

    QColor backgroundColor() const { return background_; }
    void setBackgroundColor(const QColor& color);

    // Sets the geometry, tells the delegate, then centres the document.
    void setFrame(const QRect& frame);
    QPointF scrollPoint() const { return origin_; }
    // The visible area in document coordinates.
    QRectF bounds() const { return QRectF(origin_, QSizeF(size())); }
    // The document's frame in document coordinates.
    QRectF documentFrame() const;
    // Scrolls to `point`, limited as constrainScrollPoint() says.
    void scrollToPoint(const QPointF& point);
    void centerDocument();
    bool copiesOnScroll() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void placeDocument();

    TVOClipViewDelegate* delegate_ = nullptr;
    QWidget* document_ = nullptr;
    QPointF origin_;
    QColor background_ = QColor::fromRgbF(0.1f, 0.1f, 0.1f, 1.0f);
};
