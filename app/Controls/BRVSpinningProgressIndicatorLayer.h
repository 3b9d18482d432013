// The busy spinner as a drawing layer that a widget hosts (the connecting placeholder): its
// fins light up one after the other every 0.05 s and each fades to the fade-down opacity
// over 0.7 s. The host paints it with paint() and repaints on changed().
//
// GUI thread only. The steps come from a TVOScheduler; they continue after a stop until the
// last fin has faded, and end at once when the layer is destroyed.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>
#include <vector>

#include "app/Shell/TVOScheduler.h"

class QPainter;

class BRVSpinningProgressIndicatorLayer : public QObject {
    Q_OBJECT

  public:
    explicit BRVSpinningProgressIndicatorLayer(QObject* parent = nullptr,
                                               TVOScheduler* scheduler = nullptr);
    ~BRVSpinningProgressIndicatorLayer() override;

    void startProgressAnimation();
    void stopProgressAnimation();
    void toggleProgressAnimation();
    bool isRunning() const { return isRunning_; }
    bool isHidden() const { return isHidden_; }
    void setHidden(bool hidden);

    QColor color() const { return foreColor_; }
    void setColor(const QColor& color);
    bool hasShadow() const { return hasShadow_; }
    // Affects the fins created afterwards (createFinLayers()).
    void setHasShadow(bool shadow);
    double fadeDownOpacity() const { return fadeDownOpacity_; }

    QRectF bounds() const { return bounds_; }
    void setBounds(const QRectF& bounds);

    // The fins' geometry for the current bounds: each fin's size, and its anchor point in
    // unit coordinates of the fin (the point that sits at the centre of the bounds).
    QSizeF finBoundsForCurrentBounds() const;
    QPointF finAnchorPointForCurrentBounds() const;

    void createFinLayers();
    void removeFinLayers();
    int numFins() const { return static_cast<int>(fins_.size()); }
    // Index of the fin lit last.
    unsigned long long position() const { return position_; }
    // A fin's opacity at the scheduler's present time.
    double opacityOfFin(int index) const;

    // Draws the fins into `bounds()` of `painter`'s coordinates; nothing for empty bounds.
    void paint(QPainter& painter) const;

  signals:
    // The picture changed: the host repaints.
    void changed();

  private:
    struct Fin {
        std::optional<TVOScheduler::Clock::time_point> litAt;
        bool shadow = false;
    };
    void advancePosition();
    void tick();
    bool anyFinFading() const;

    TVOScheduler& scheduler_;
    TVOScheduledTask timer_;
    bool isRunning_ = false;
    bool isHidden_ = false;
    unsigned long long position_ = 0;
    QColor foreColor_ = Qt::black;
    double fadeDownOpacity_ = 0.0;
    unsigned long long numFins_ = 12;
    std::vector<Fin> fins_;
    bool hasShadow_ = false;
    QRectF bounds_{0, 0, 10, 10};
};
