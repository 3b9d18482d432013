// A search field with a rounded, outlined background: fully rounded ends, filled with the
// field's background colour, outlined in light grey, with the search icon and a clear
// button inside.
#pragma once

#include <QColor>
#include <QLineEdit>
#include <QRectF>

class TVOSearchFieldCell : public QLineEdit {
    Q_OBJECT

  public:
    explicit TVOSearchFieldCell(QWidget* parent = nullptr);

    // The field's background colour (the palette's base colour unless set).
    QColor backgroundColor() const;
    void setBackgroundColor(const QColor& color);

    // The rounded background of a field with frame `frame`: inset by one point, and its
    // corner radius, half of the inset rectangle's smaller side.
    static QRectF interiorRect(const QRectF& frame);
    static double cornerRadius(const QRectF& frame);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor backgroundColor_;
};
