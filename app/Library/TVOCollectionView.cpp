/*
 * Shows the controller's arranged screens as a grid and passes the user's gestures back to it. The
 * model keeps no list of its own but reads the controller's on demand, so reload() has to follow a
 * change of the arrangement; the delegate then paints from the model's roles. Both the view and
 * the controller hold a selection, and syncingSelection_ stops an update of one from echoing back
 * through the other. For a reorder the view asks the controller before the drag starts and at the
 * drop gives it only a target position.
 */
#include "app/Library/TVOCollectionView.h"

#include <QContextMenuEvent>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

#include "app/Library/TVOSavedVederirViewController.h"
#include "app/Library/TVOScreenshotImageView.h"

// The list model.

TVOSavedVederirListModel::TVOSavedVederirListModel(TVOSavedVederirViewController& controller,
                                                   QObject* parent)
    : QAbstractListModel(parent), controller_(controller) {
    observeConnectedFlags();
}

TVOSavedVederirListModel::~TVOSavedVederirListModel() {
    stopObserving();
}

int TVOSavedVederirListModel::rowCount(const QModelIndex& parent) const {
    // Rows have no children, so a valid parent reports zero.
    return parent.isValid() ? 0 : static_cast<int>(controller_.arrangedObjects().size());
}

QVariant TVOSavedVederirListModel::data(const QModelIndex& index, int role) const {
    const auto& arranged = controller_.arrangedObjects();
    // The controller's list can shrink before reload() runs, so the row is checked against the
    // list as it is now.
    if (!index.isValid() || static_cast<size_t>(index.row()) >= arranged.size()) return {};
    TVOScreen& screen = *arranged[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return QString::fromStdString(screen.name().value_or(""));
        case ScreenshotRole: {
            auto cached = screenshots_.find(&screen);
            if (cached == screenshots_.end()) {
                constexpr int kMaxCardWidth = 800;
                QImage image = screen.screenshot();
                // Only wide images are scaled: 1600x1000 is kept as 800x500, while one 640 wide
                // stays as it is.
                if (image.width() > kMaxCardWidth)
                    image = image.scaledToWidth(kMaxCardWidth, Qt::SmoothTransformation);
                cached = screenshots_.insert(&screen, image);
            }
            return *cached;
        }
        case ConnectedRole:
            return screen.isConnected();
        case MacRole:
            return screen.isMacintosh();
        default:
            return {};
    }
}

Qt::ItemFlags TVOSavedVederirListModel::flags(const QModelIndex& index) const {
    // The invalid index stands for the grid itself, which takes drops; items do not, as a drop
    // lands between them.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList TVOSavedVederirListModel::mimeTypes() const {
    return {QString::fromLatin1(TVOCollectionView::kDragMimeType)};
}

QMimeData* TVOSavedVederirListModel::mimeData(const QModelIndexList&) const {
    // The drag carries nothing: the browser remembers the dragged rows.
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(TVOCollectionView::kDragMimeType), QByteArray());
    return mime;
}

void TVOSavedVederirListModel::reload() {
    beginResetModel();
    // The keys are bare pointers, so the cache is emptied before stopObserving() lets go of the
    // references that keep those screens alive.
    screenshots_.clear();
    stopObserving();
    observeConnectedFlags();
    endResetModel();
}

void TVOSavedVederirListModel::observeConnectedFlags() {
    QPointer<TVOSavedVederirListModel> self(this);
    for (const auto& screen : controller_.arrangedObjects()) {
        const std::weak_ptr<TVOScreen> weak = screen;
        const auto token = screen->connectedProperty().addObserver(
            [self, weak](const bool&, const bool&) {
                // The badge follows the flag without a reload of the grid.
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, weak] {
                        // This runs later from the event loop, when the model or the screen may be
                        // gone, so both are checked before use.
                        const auto screen = weak.lock();
                        if (!self || !screen) return;
                        // A session takes its screenshot as it connects and ends.
                        self->screenshots_.remove(screen.get());
                        // The row is looked up now and not captured, because the arrangement may
                        // have changed since the call was queued.
                        const auto& arranged = self->controller_.arrangedObjects();
                        for (size_t row = 0; row < arranged.size(); ++row) {
                            if (arranged[row] != screen) continue;
                            const QModelIndex index = self->index(static_cast<int>(row));
                            emit self->dataChanged(index, index, {ConnectedRole});
                        }
                    },
                    Qt::QueuedConnection);
            },
            platform::Observable<bool>::Notify::OnChange);
        // The token is stored with a strong reference to its screen, so stopObserving() can still
        // unregister after the controller has dropped that screen.
        observed_.emplace_back(screen, token);
    }
}

void TVOSavedVederirListModel::stopObserving() {
    for (auto& [screen, token] : observed_) screen->connectedProperty().removeObserver(token);
    observed_.clear();
}

// The item delegate.

QRect TVOCollectionItemDelegate::screenshotRect(const QRect& itemRect) {
    // An item 140 high leaves 116 for the screenshot above the 24 of text.
    return itemRect.adjusted(0, 0, 0, -kTextHeight);
}

QSize TVOCollectionItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return itemSize_;
}

void TVOCollectionItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QImage image = index.data(TVOSavedVederirListModel::ScreenshotRole).value<QImage>();
    TVOScreenshotImageView::drawCard(*painter, QRectF(screenshotRect(option.rect)), image,
                                     selected);

    // The name, centred under the card, with the badge to its right while connected.
    const bool connected = index.data(TVOSavedVederirListModel::ConnectedRole).toBool();
    // QRect::bottom() is top + height - 1, hence the + 1: with top 0 and height 140 the text
    // starts at 139 - 24 + 1 = 116, right below the screenshot.
    const QRect textArea(option.rect.left() + 8, option.rect.bottom() - kTextHeight + 1,
                         option.rect.width() - 16, kTextHeight - 4);
    const int badgeSpace = connected ? kBadgeSize + 4 : 0;
    const QFontMetrics metrics(option.font);
    // The badge's room is taken off before eliding, so a long name cannot push the badge out of
    // the item.
    const QString name = metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle,
                                            std::max(0, textArea.width() - badgeSpace));
    const int textWidth = metrics.horizontalAdvance(name);
    // Name and badge are centred as one block. In a 200-wide item at x 0 the text area is 184 wide
    // from x 8; a 100-wide name with its 16 of badge space starts at 8 + (184 - 116) / 2 = 42.
    const int left = textArea.left() + (textArea.width() - textWidth - badgeSpace) / 2;
    painter->save();
    painter->setFont(option.font);
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(QRect(left, textArea.top(), textWidth, textArea.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, name);
    if (connected) {
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(52, 199, 89));
        painter->drawEllipse(QRect(left + textWidth + 4,
                                   textArea.top() + (textArea.height() - kBadgeSize) / 2,
                                   kBadgeSize, kBadgeSize));
    }
    painter->restore();
}

// The grid.

TVOCollectionView::TVOCollectionView(TVOSavedVederirViewController& controller, QWidget* parent)
    : QListView(parent),
      controller_(controller),
      model_(new TVOSavedVederirListModel(controller, this)),
      delegate_(new TVOCollectionItemDelegate(this)) {
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setUniformItemSizes(true);
    setSpacing(0);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // QListView::setMovement(Static) turns dragging and dropping off, so both are enabled after
    // it.
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setItemDelegate(delegate_);
    setModel(model_);
}

void TVOCollectionView::setItemSize(QSize size) {
    // The delegate's size hint and the grid cell have to agree, or items would be spaced
    // differently from how they are drawn. One scroll step is an eighth of an item, 17 pixels for
    // a height of 140, and at least 1 for tiny items.
    delegate_->setItemSize(size);
    setGridSize(size);
    verticalScrollBar()->setSingleStep(std::max(1, size.height() / 8));
    doItemsLayout();
}

bool TVOCollectionView::viewportEvent(QEvent* event) {
    // Returning true keeps these events from the handlers below. Wheel and paint events are not in
    // the list, so a busy grid still scrolls and redraws.
    if (!userInteractionsEnabled_) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::ContextMenu:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                event->ignore();
                return true;
            default:
                break;
        }
    }
    return QListView::viewportEvent(event);
}

void TVOCollectionView::mouseDoubleClickEvent(QMouseEvent* event) {
    QListView::mouseDoubleClickEvent(event);
    // The controller is given no row, so a double click on empty space has to be filtered out
    // here.
    if (indexAt(event->position().toPoint()).isValid()) controller_.doubleClick();
}

void TVOCollectionView::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    const size_t row = index.isValid() ? static_cast<size_t>(index.row())
                                       : TVOSavedVederirViewController::NSNotFound;
    // The controller settles the selection for the clicked row, or for NSNotFound on empty space.
    // The view copies it before the signal goes out, so the grid already shows what the menu will
    // act on.
    const bool askToShare = controller_.rightClickAtArrangedIndex(row);
    syncSelectionFromController();
    emit contextMenuRequestedForScreen(event->globalPos(), askToShare);
}

void TVOCollectionView::startDrag(Qt::DropActions supportedActions) {
    TVOSavedVederirViewController::IndexSet rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        rows.insert(static_cast<size_t>(index.row()));
    // Asked before the drag begins, because the enter and move handlers accept a drag only while
    // the controller's draggingIndexSet() is not empty.
    if (!controller_.canDragItemsAtIndexes(rows)) return;
    QListView::startDrag(supportedActions & Qt::MoveAction);
}

void TVOCollectionView::dragEnterEvent(QDragEnterEvent* event) {
    // Drags from other widgets or programs are refused, even if they offer the same MIME type.
    if (event->source() == this && !controller_.draggingIndexSet().empty()) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
        return;
    }
    event->ignore();
}

void TVOCollectionView::dragMoveEvent(QDragMoveEvent* event) {
    // QListView's own handler is not called, so acceptance rests on the controller's state and not
    // on the item flags.
    if (event->source() == this && !controller_.draggingIndexSet().empty()) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
        return;
    }
    event->ignore();
}

size_t TVOCollectionView::dropTargetAt(const QPoint& position) const {
    const QModelIndex index = indexAt(position);
    // Empty space counts as the end of the list, wherever in the grid it is.
    if (!index.isValid()) return controller_.arrangedObjects().size();
    // The right half of an item drops after it.
    const QRect rect = visualRect(index);
    const size_t row = static_cast<size_t>(index.row());
    // For row 2 the left half gives 2 and the right half 3, so the result runs from 0 to the
    // number of screens.
    return position.x() > rect.center().x() ? row + 1 : row;
}

void TVOCollectionView::dropEvent(QDropEvent* event) {
    if (event->source() != this) {
        event->ignore();
        return;
    }
    // The store's notification rearranges the grid; the view moves nothing itself.
    controller_.acceptDrop(dropTargetAt(event->position().toPoint()));
    // Qt's drag code can remove the source rows when a drag ends as a move; reporting no action
    // prevents that.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
}

void TVOCollectionView::selectionChanged(const QItemSelection& selected,
                                         const QItemSelection& deselected) {
    QListView::selectionChanged(selected, deselected);
    // The change came from syncSelectionFromController(), so the controller already knows it.
    if (syncingSelection_) return;
    TVOSavedVederirViewController::IndexSet rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        rows.insert(static_cast<size_t>(index.row()));
    // The whole selection is sent, not the difference. While the flag is set, a sync that the
    // controller asks for in response returns at once.
    syncingSelection_ = true;
    controller_.setSelectionIndexes(std::move(rows));
    syncingSelection_ = false;
}

void TVOCollectionView::syncSelectionFromController() {
    if (syncingSelection_ || !selectionModel()) return;
    syncingSelection_ = true;
    QItemSelection selection;
    for (size_t row : controller_.selectionIndexes()) {
        // A row past the end gives an invalid index, which QItemSelection::select() skips.
        const QModelIndex index = model_->index(static_cast<int>(row));
        selection.select(index, index);
    }
    // Clearing and selecting in one call replaces the old selection without an empty state in
    // between.
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    syncingSelection_ = false;
}
