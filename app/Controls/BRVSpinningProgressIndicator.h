// The application's busy spinner: fins in a circle that light up one after the other and
// fade; in determinate mode a circle with a pie filled to value / maximum.
//
// Everything runs on the GUI thread: the steps come from a TVOScheduler (0.05 s), never
// from a thread of their own, since Qt widgets may only be painted there. The animation
// runs while the spinner is shown and pauses while it is hidden; destroying an animating
// spinner stops it at once.
#pragma once

#include <QColor>
#include <QWidget>
#include <vector>

#include "app/Shell/TVOScheduler.h"

class BRVSpinningProgressIndicator : public QWidget {
    Q_OBJECT

  public:
    // `scheduler` (not owned, must outlive the spinner) defaults to TVOScheduler::standard().
    explicit BRVSpinningProgressIndicator(QWidget* parent = nullptr,
                                          TVOScheduler* scheduler = nullptr);
    ~BRVSpinningProgressIndicator() override;

    // In spinner mode, starts the animation when stopped or fading out.
    void startAnimation();
    // Lets the fins fade; the animation ends by itself once they have.
    void stopAnimation();

    QColor color() const { return foreColor_; }
    void setColor(const QColor& color);
    QColor backgroundColor() const { return backColor_; }
    void setBackgroundColor(const QColor& color);
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool draws);
    bool isIndeterminate() const { return isIndeterminate_; }
    void setIndeterminate(bool indeterminate);
    double doubleValue() const { return currentValue_; }
    // Switches to determinate mode.
    void setDoubleValue(double value);
    double maxValue() const { return maxValue_; }
    void setMaxValue(double maxValue);
    // Kept for callers that set it; the steps always run on the GUI thread.
    bool usesThreadedAnimation() const { return usesThreadedAnimation_; }
    void setUsesThreadedAnimation(bool threaded);
    bool isDisplayedWhenStopped() const { return displayedWhenStopped_; }
    void setDisplayedWhenStopped(bool displayed);

    bool isAnimating() const { return isAnimating_; }
    bool isFadingOut() const { return isFadingOut_; }
    int position() const { return position_; }
    int numFins() const { return numFins_; }
    const std::vector<QColor>& finColors() const { return finColors_; }

    QSize sizeHint() const override { return {32, 32}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void startNow();
    void stopNow();
    void runSteps();
    void updateFrame();
    void generateFinColors();
    double minimumAlpha() const { return displayedWhenStopped_ ? 0.15 : 0.01; }

    TVOScheduler& scheduler_;
    TVOScheduledTask steps_;
    int position_ = 0;
    int numFins_ = 12;
    std::vector<QColor> finColors_;
    bool isAnimating_ = false;
    bool isFadingOut_ = false;
    QColor foreColor_ = Qt::black;
    QColor backColor_ = Qt::transparent;
    bool drawsBackground_ = false;
    bool displayedWhenStopped_ = true;
    bool usesThreadedAnimation_ = true;
    bool isIndeterminate_ = true;
    double currentValue_ = 0;
    double maxValue_ = 100;
};
