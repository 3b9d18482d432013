// A text label that behaves like a web link: in its colour, underlined while the mouse is
// over it, and on a click it opens its URL in the default browser and sends its action (to
// its target when that responds, else to the first responder). Disabled, it shows the
// disabled text colour and neither underlines nor acts.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QUrl>

class BVLinkLabel : public QLabel {
    Q_OBJECT

  public:
    explicit BVLinkLabel(QWidget* parent = nullptr);
    explicit BVLinkLabel(const QString& text, QWidget* parent = nullptr);

    QUrl URL() const { return url_; }
    void setURL(const QUrl& url);
    void setUrlString(const QString& url);
    // The link colour; the palette's link colour unless set.
    QColor color() const;
    void setColor(const QColor& color);
    void setEnabled(bool enabled);
    void setStringValue(const QString& text);
    void setTarget(QObject* target) { target_ = target; }
    void setAction(const QByteArray& action) { action_ = action; }

    bool isHovered() const { return hovered_; }
    // Applies underline, font and colour for the hover state.
    void updateAttributedString(bool hovered);

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QUrl url_;
    QColor color_;
    bool hovered_ = false;
    QPointer<QObject> target_;
    QByteArray action_;
};
