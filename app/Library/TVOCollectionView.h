// The saved-vederir grid: a list view in icon mode whose items (all of one size) draw a
// screenshot card, the name and a "connected" badge. It can be made deaf to the mouse
// while the browser is busy, and turns drags inside it into the browser's reordering.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QStyledItemDelegate>
#include <memory>
#include <vector>

#include "platform/notifications/Observable.h"

class TVOSavedVederirViewController;
class TVOScreen;

// The arranged screens of the browser, one row each.
class TVOSavedVederirListModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum Role { ScreenshotRole = Qt::UserRole + 1, ConnectedRole, MacRole };

    explicit TVOSavedVederirListModel(TVOSavedVederirViewController& controller,
                                      QObject* parent = nullptr);
    ~TVOSavedVederirListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }

    // Reads the browser's arranged screens again.
    void reload();

  private:
    void observeConnectedFlags();
    void stopObserving();

    TVOSavedVederirViewController& controller_;
    std::vector<std::pair<std::shared_ptr<TVOScreen>, platform::Observable<bool>::Token>> observed_;
    // Screenshots read (or placeholders drawn) once per reload and kept at a size a card
    // needs, so painting and scrolling never touch the disk or draw a placeholder again.
    mutable QHash<const TVOScreen*, QImage> screenshots_;
};

// Draws one grid item.
class TVOCollectionItemDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    static constexpr int kTextHeight = 24;
    static constexpr int kBadgeSize = 12;

    using QStyledItemDelegate::QStyledItemDelegate;
    void setItemSize(QSize size) { itemSize_ = size; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The screenshot part of an item's rectangle (the deletion popover points at it).
    static QRect screenshotRect(const QRect& itemRect);

  private:
    QSize itemSize_{200, 140};
};

class TVOCollectionView : public QListView {
    Q_OBJECT

  public:
    static constexpr char kDragMimeType[] = "application/x-tevalo-saved-screen-rows";

    explicit TVOCollectionView(TVOSavedVederirViewController& controller,
                               QWidget* parent = nullptr);

    bool userInteractionsEnabled() const { return userInteractionsEnabled_; }
    void setUserInteractionsEnabled(bool enabled) { userInteractionsEnabled_ = enabled; }
    // Every item gets exactly this size.
    void setItemSize(QSize size);
    TVOSavedVederirListModel& listModel() { return *model_; }
    // Shows the browser's selection (after the list or the selection changed there).
    void syncSelectionFromController();

  signals:
    void contextMenuRequestedForScreen(const QPoint& globalPosition, bool askToShareEnabled);

  protected:
    bool viewportEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void selectionChanged(const QItemSelection& selected,
                          const QItemSelection& deselected) override;

  private:
    // The arranged position a drop at `position` lands before.
    size_t dropTargetAt(const QPoint& position) const;

    TVOSavedVederirViewController& controller_;
    TVOSavedVederirListModel* model_;
    TVOCollectionItemDelegate* delegate_;
    bool userInteractionsEnabled_ = true;
    bool syncingSelection_ = false;
};
