// The welcome window's page dots: one column per page; a click left or right of the
// selected dot moves one page that way, and the mouse-up sends the action (queued).
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QWidget>

class BRVPageControl : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kNotFound = -1;

    explicit BRVPageControl(QWidget* parent = nullptr);

    int numberOfPages() const { return pages_; }
    void setNumberOfPages(int pages);
    int selectedIndex() const { return selected_; }
    // Ignored outside 0 … pages − 1.
    void setSelectedIndex(int index);
    // The column under `point` (both ends of a column count), or kNotFound.
    int cellIndexForPoint(const QPointF& point) const;

    void setTarget(QObject* target) { target_ = target; }
    void setAction(const QByteArray& action) { action_ = action; }

    QSize sizeHint() const override;

  signals:
    void selectedIndexChanged(int index);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int pages_ = 0;
    int selected_ = 0;
    QPointer<QObject> target_;
    QByteArray action_;
};
