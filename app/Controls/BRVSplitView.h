// A splitter whose dividers can be moved with an animation. Each divider's position is a
// key, "mdp_" followed by the divider's index, that can be read and set like a property;
// the animation sets that key step by step, so panes collapse and hide, or open and show,
// on the way. Divider i lies between pane i and pane i + 1 (QSplitter's handle i + 1).
//
// Along the axis: for a horizontal splitter (panes side by side) a position is an x
// coordinate and a size a width; for a vertical one a y coordinate and a height.
// GUI thread only; the steps come from a TVOScheduler.
#pragma once

#include <QEasingCurve>
#include <QSplitter>
#include <QVariant>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "app/Shell/TVOScheduler.h"

class BRVSplitView : public QSplitter {
    Q_OBJECT

  public:
    // How a divider animates: what an animation of its key gets by default.
    struct Animation {
        std::chrono::milliseconds duration{250};
        QEasingCurve easing{QEasingCurve::InOutQuad};
    };

    explicit BRVSplitView(QWidget* parent = nullptr, TVOScheduler* scheduler = nullptr);
    explicit BRVSplitView(Qt::Orientation orientation, QWidget* parent = nullptr,
                          TVOScheduler* scheduler = nullptr);
    ~BRVSplitView() override;

    static constexpr char kDividerKeyPrefix[] = "mdp_";
    // "mdp_<i>" for divider i.
    static QString dividerKey(int index);
    // The divider index of a key, nullopt for a key without the prefix; text after the
    // prefix that is not a number counts as 0.
    static std::optional<int> dividerIndexForKey(const QString& key);
    // A divider key's default animation; nullopt for other keys.
    static std::optional<Animation> defaultAnimationForKey(const QString& key);

    // A divider key reads the divider's position (the far edge of pane i, as a double);
    // any other key reads the QObject property of that name.
    QVariant valueForKey(const QString& key) const;
    // A divider key moves the divider and hides a pane that collapsed to nothing, shows one
    // that opened; any other key sets the QObject property of that name.
    void setValueForKey(const QVariant& value, const QString& key);

    // Moves divider `index` to `position`, as a user drag would (no hiding or showing).
    void setPosition(double position, int index);
    // Moves it with or without an animation. An animated move first drops a fixed size along
    // the axis from both panes (it would hold the divider still) and then sets the key step
    // by step over `animation` (the key's default when not given).
    void setPosition(double position, int index, bool animated,
                     std::optional<Animation> animation = std::nullopt);
    // While an animation of the divider runs (overlapping ones add up).
    bool isAnimatingDividerAtIndex(int index) const;
    // How many animations run on each divider.
    const std::map<int, int>& mdp_animationCounts() const { return animationCounts_; }

  signals:
    // An animated move of divider `index` has ended.
    void dividerAnimationFinished(int index);

  private:
    struct Running {
        int index;
        TVOScheduledTask steps;
    };
    bool isCollapsed(int pane) const;
    int sizeAlongAxis(const QWidget* pane) const;
    int farEdge(int pane) const;
    int originAlongAxis(const QWidget* pane) const;
    void dropFixedSizeAlongAxis(QWidget* pane);
    void finishAnimation(uint64_t id);

    TVOScheduler& scheduler_;
    std::map<int, int> animationCounts_;
    std::map<uint64_t, Running> running_;
    uint64_t nextAnimation_ = 0;
};
