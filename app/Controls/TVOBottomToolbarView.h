// The grey gradient bar along the bottom of a window, with a hairline on its top edge.
#pragma once

#include <QWidget>

class TVOBottomToolbarView : public QWidget {
    Q_OBJECT

  public:
    explicit TVOBottomToolbarView(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};
