/*
 * Reads and writes divider positions through string keys, and animates a divider by writing its
 * key again and again. An animated move takes its start value from the key, then a repeating
 * scheduler task interpolates towards the target and hands each value to setValueForKey(), which
 * also hides or shows the panes on either side. Each running animation sits in one map under its
 * own id while a second map counts them per divider, so several may overlap on one divider.
 * finishAnimation() updates both maps and then emits the signal.
 */
#include "app/Controls/BRVSplitView.h"

#include <algorithm>

namespace {

using namespace std::chrono_literals;

// About sixty steps a second.
constexpr auto kFrame = 16ms;

}  // namespace

BRVSplitView::BRVSplitView(QWidget* parent, TVOScheduler* scheduler)
    : BRVSplitView(Qt::Horizontal, parent, scheduler) {}

BRVSplitView::BRVSplitView(Qt::Orientation orientation, QWidget* parent, TVOScheduler* scheduler)
    : QSplitter(orientation, parent),
      scheduler_(scheduler ? *scheduler : TVOScheduler::standard()) {}

// Animations cut off here end without dividerAnimationFinished.
BRVSplitView::~BRVSplitView() {
    // The steps are cancelled before the panes go.
    running_.clear();
}

QString BRVSplitView::dividerKey(int index) {
    return QString::fromLatin1(kDividerKeyPrefix) + QString::number(index);
}

std::optional<int> BRVSplitView::dividerIndexForKey(const QString& key) {
    const QString prefix = QString::fromLatin1(kDividerKeyPrefix);
    if (!key.startsWith(prefix)) return std::nullopt;
    bool ok = false;
    // A signed number parses too: "mdp_-1" gives -1, which valueForKey() and setValueForKey() turn
    // away because no such pane exists.
    const int index = key.mid(prefix.size()).toInt(&ok);
    return ok ? index : 0;
}

std::optional<BRVSplitView::Animation> BRVSplitView::defaultAnimationForKey(const QString& key) {
    if (!dividerIndexForKey(key)) return std::nullopt;
    return Animation{};
}

int BRVSplitView::sizeAlongAxis(const QWidget* pane) const {
    // A hidden pane keeps its last geometry; it takes no room.
    if (pane->isHidden()) return 0;
    return orientation() == Qt::Horizontal ? pane->width() : pane->height();
}

int BRVSplitView::originAlongAxis(const QWidget* pane) const {
    return orientation() == Qt::Horizontal ? pane->x() : pane->y();
}

// Collapsed means without room, whether the pane is hidden or squeezed to 0; an index without a
// pane gives false.
bool BRVSplitView::isCollapsed(int pane) const {
    const QWidget* w = widget(pane);
    return w && sizeAlongAxis(w) == 0;
}

QVariant BRVSplitView::valueForKey(const QString& key) const {
    const std::optional<int> index = dividerIndexForKey(key);
    if (!index) return property(key.toUtf8().constData());
    if (!widget(*index)) return QVariant();
    return static_cast<double>(farEdge(*index));
}

// The pane must exist; valueForKey() checks that. For a collapsed pane the edge is worked out from
// its predecessors: with pane 0 ending at 200, pane 1 collapsed and a visible handle 5 wide
// between them, farEdge(1) is 200 + 5 = 205. If that handle is hidden, it is 200.
int BRVSplitView::farEdge(int pane) const {
    // A collapsed pane's geometry is parked off-view: its far edge is where it starts.
    if (!isCollapsed(pane)) return originAlongAxis(widget(pane)) + sizeAlongAxis(widget(pane));
    if (pane == 0) return 0;
    const QSplitterHandle* before = handle(pane);
    const bool handleShows = before && !before->isHidden();
    return farEdge(pane - 1) + (handleShows ? handleWidth() : 0);
}

void BRVSplitView::setValueForKey(const QVariant& value, const QString& key) {
    const std::optional<int> index = dividerIndexForKey(key);
    if (!index) {
        setProperty(key.toUtf8().constData(), value);
        return;
    }
    const int i = *index;
    if (!widget(i) || !widget(i + 1)) return;
    // A value that is not a number becomes 0, the near end of the axis.
    const double position = static_cast<double>(value.toFloat());
    // Noted before anything is shown or moved, since both steps below change it.
    const bool wasCollapsed[2] = {isCollapsed(i), isCollapsed(i + 1)};
    // A hidden pane takes no part in the splitter's layout: show it, still without room,
    // so that the move can open it.
    bool revealed[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
        if (!widget(i + k)->isHidden()) continue;
        widget(i + k)->show();
        QList<int> paneSizes = sizes();
        paneSizes[i + k] = 0;
        setSizes(paneSizes);
        revealed[k] = true;
    }
    setPosition(position, i);
    for (int k = 0; k < 2; ++k) {
        const bool collapsed = sizes().value(i + k) == 0;
        // Visibility is touched only where the move changed something: a pane going from 40 to 0
        // is hidden, and one revealed above that still has no room is hidden again. A pane that
        // was visible at 0 and stays there is left alone.
        if (collapsed != wasCollapsed[k] || (collapsed && revealed[k]))
            widget(i + k)->setHidden(collapsed);
    }
}

void BRVSplitView::setPosition(double position, int index) {
    // QSplitter's handle 0 lies before the first pane, hence the index + 1. Halves round away from
    // zero, so 100.5 becomes 101.
    moveSplitter(static_cast<int>(std::lround(position)), index + 1);
}

// Equal minimum and maximum mean a fixed size. Both limits are released for good; nothing puts
// them back after the move.
void BRVSplitView::dropFixedSizeAlongAxis(QWidget* pane) {
    if (orientation() == Qt::Horizontal) {
        if (pane->minimumWidth() == pane->maximumWidth()) {
            pane->setMinimumWidth(0);
            pane->setMaximumWidth(QWIDGETSIZE_MAX);
        }
    } else if (pane->minimumHeight() == pane->maximumHeight()) {
        pane->setMinimumHeight(0);
        pane->setMaximumHeight(QWIDGETSIZE_MAX);
    }
}

void BRVSplitView::setPosition(double position, int index, bool animated,
                               std::optional<Animation> animation) {
    if (!animated) {
        setPosition(position, index);
        return;
    }
    // Without a pane on both sides nothing starts, so no finished signal follows either.
    if (!widget(index) || !widget(index + 1)) return;
    dropFixedSizeAlongAxis(widget(index));
    dropFixedSizeAlongAxis(widget(index + 1));

    const Animation how = animation.value_or(Animation{});
    const QString key = dividerKey(index);
    const double from = valueForKey(key).toDouble();
    const auto start = scheduler_.now();
    const uint64_t id = nextAnimation_++;
    ++animationCounts_[index];
    // Progress comes from elapsed time, not from a count of steps, so late steps do not lengthen
    // the animation. From 100 to 300 over 250 ms, a step at 125 ms has progress 0.5, which
    // InOutQuad maps to 0.5, and sets 200. A duration of zero or less counts as complete, which
    // also avoids the division.
    auto step = [this, id, key, from, position, start, how] {
        const auto elapsed = scheduler_.now() - start;
        const double progress =
            how.duration.count() <= 0
                ? 1.0
                : std::min(1.0, std::chrono::duration<double>(elapsed).count() /
                                    std::chrono::duration<double>(how.duration).count());
        setValueForKey(from + (position - from) * how.easing.valueForProgress(progress), key);
        if (progress >= 1.0) finishAnimation(id);
    };
    running_[id] = Running{index, scheduler_.every(kFrame, step, /*startNow=*/true)};
}

void BRVSplitView::finishAnimation(uint64_t id) {
    auto found = running_.find(id);
    if (found == running_.end()) return;
    // Copied out first because the erase destroys the entry that holds it. The signal goes last,
    // so a slot already sees the lowered count.
    const int index = found->second.index;
    running_.erase(found);  // cancels the steps, from inside the last of them
    if (--animationCounts_[index] <= 0) animationCounts_.erase(index);
    emit dividerAnimationFinished(index);
}

bool BRVSplitView::isAnimatingDividerAtIndex(int index) const {
    // Tests for the entry, not its value, and so relies on finishAnimation() removing an entry
    // that reaches 0.
    return animationCounts_.count(index) > 0;
}
