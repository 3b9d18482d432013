// The connecting placeholder's large spinner: twelve fins in a circle, the lit one stepping
// on every 0.05 s and the others fading behind it. It stands in for the shell's spinning
// progress indicator, whose operations it shares, until the placeholder uses that one.
//
// Main thread only; destroying it stops its timer.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

class TVOPlaceholderSpinner : public QWidget {
  public:
    static constexpr int kNumFins = 12;
    static constexpr int kStepMilliseconds = 50;

    explicit TVOPlaceholderSpinner(QWidget* parent = nullptr);

    void startProgressAnimation();
    void stopProgressAnimation();
    bool isRunning() const { return running_; }
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    // Index of the fin that was lit last.
    int position() const { return position_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void step();

    QTimer timer_;
    QColor color_ = Qt::black;
    bool running_ = false;
    int position_ = 0;
};
