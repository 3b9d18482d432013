// A row of segments, each a button with a label or an icon, of which one is selected (or,
// when tracking is "select any", several): the segmented control of the toolbars.
#pragma once

#include <QButtonGroup>
#include <QIcon>
#include <QWidget>

class QToolButton;

class TVOSegmentedControl : public QWidget {
    Q_OBJECT

  public:
    explicit TVOSegmentedControl(QWidget* parent = nullptr);

    int segmentCount() const;
    void setSegmentCount(int count);
    void setLabel(const QString& label, int segment);
    void setImage(const QIcon& image, int segment);
    void setToolTip(const QString& toolTip, int segment);
    // -1 when none is selected.
    int selectedSegment() const;
    void setSelectedSegment(int segment);
    // Several segments may be selected at once (each one toggles).
    void setSelectsAny(bool any);
    QToolButton* segment(int index) const;

  signals:
    void segmentClicked(int segment);

  protected:
    bool event(QEvent* event) override;

  private:
    // In a toolbar the segments take the toolbar's icon size, as its buttons do.
    void followToolbar();
    void applyIconSize(const QSize& size);

    QButtonGroup group_;
    QMetaObject::Connection toolbarIconSize_;
    QSize iconSize_;
};
