#include "app/Library/TVOSavedVederirView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/Controls/BRVSpinningProgressIndicator.h"
#include "app/Controls/BRVSplitView.h"
#include "app/Library/TVOCollectionView.h"
#include "app/Library/TVODiscoveredCells.h"
#include "app/Library/TVOSavedVederirViewController.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Shell/TVOComputerIcon.h"
#include "platform/defaults/UserDefaults.h"

namespace {

constexpr int kGroupRole = Qt::UserRole + 1;
constexpr int kRowRole = Qt::UserRole + 2;

}  // namespace

// The discovered pane's background.

void TVODiscoveredView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool active = window() && window()->isActiveWindow();
    painter.fillRect(rect(), palette().color(active ? QPalette::Base : QPalette::Window));
}

// The deletion popover.

TVOConfirmDeletionPopover::TVOConfirmDeletionPopover(QWidget* parent)
    : QFrame(parent, Qt::Popup),
      message_(new QLabel(this)),
      deleteButton_(new QPushButton(TVOLocalizedQString("STR_DELETE"), this)),
      cancelButton_(new QPushButton(TVOLocalizedQString("STR_CANCEL"), this)) {
    setFrameShape(QFrame::StyledPanel);
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    message_->setMinimumWidth(220);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    buttons->addWidget(deleteButton_);
    deleteButton_->setDefault(true);
    layout->addLayout(buttons);
    connect(deleteButton_, &QPushButton::clicked, this, [this] {
        answered_ = true;
        emit confirmed();
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        answered_ = true;
        emit cancelled();
    });
}

void TVOConfirmDeletionPopover::showRelativeTo(const QRect& anchor) {
    answered_ = false;
    adjustSize();
    const QWidget* owner = parentWidget();
    QPoint topLeft(anchor.center().x() - width() / 2, anchor.top() - height());
    if (topLeft.y() < 0) topLeft.setY(anchor.top());
    move(owner ? owner->mapToGlobal(topLeft) : topLeft);
    show();
}

void TVOConfirmDeletionPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // Closed by a click elsewhere or Escape: the question was not answered.
    if (!answered_) {
        answered_ = true;
        emit cancelled();
    }
}

// The browser's view.

TVOSavedVederirView::TVOSavedVederirView(TVOSavedVederirViewController& controller, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      splitView_(new BRVSplitView(Qt::Horizontal, this)),
      gridPane_(new QStackedWidget),
      collectionView_(new TVOCollectionView(controller)),
      noSavedVederirView_(new QWidget),
      discoveredView_(new TVODiscoveredView),
      outlineView_(new QTreeWidget(discoveredView_)),
      noComputersHint_(nullptr),
      popover_(new TVOConfirmDeletionPopover(this)),
      outlineMenu_(new QMenu(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitView_);

    // The empty library: a line and a link to the guide.
    auto* emptyLayout = new QVBoxLayout(noSavedVederirView_);
    auto* emptyText = new QLabel(TVOLocalizedQString("NO_SAVED_VEDERIR"), noSavedVederirView_);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    auto* helpButton = new QPushButton(TVOLocalizedQString("SHOW_INITIAL_CONFIGURATION_HELP"),
                                       noSavedVederirView_);
    helpButton->setFlat(true);
    emptyLayout->addStretch();
    emptyLayout->addWidget(emptyText);
    emptyLayout->addWidget(helpButton, 0, Qt::AlignHCenter);
    emptyLayout->addStretch();
    connect(helpButton, &QPushButton::clicked, this,
            &TVOSavedVederirView::showInitialConfigurationHelp);

    gridPane_->addWidget(collectionView_);
    gridPane_->addWidget(noSavedVederirView_);
    splitView_->addWidget(gridPane_);

    auto* discoveredLayout = new QVBoxLayout(discoveredView_);
    discoveredLayout->setContentsMargins(0, 0, 0, 0);
    discoveredLayout->setSpacing(0);
    outlineView_->setHeaderHidden(true);
    outlineView_->setRootIsDecorated(false);
    outlineView_->setIndentation(0);
    outlineView_->setFrameShape(QFrame::NoFrame);
    outlineView_->setSelectionMode(QAbstractItemView::SingleSelection);
    outlineView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    outlineView_->viewport()->setAutoFillBackground(false);
    outlineView_->setAttribute(Qt::WA_TranslucentBackground);
    outlineView_->setStyleSheet(QStringLiteral("QTreeWidget { background: transparent; }"));
    discoveredLayout->addWidget(outlineView_);
    auto* hint = new QLabel(TVOLocalizedQString("NO_COMPUTERS_FOUND"), discoveredView_);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    noComputersHint_ = hint;
    noComputersHint_->setFixedHeight(50);
    noComputersHint_->hide();
    discoveredLayout->addWidget(noComputersHint_);
    discoveredView_->setMinimumWidth(kMinimumDiscoveredWidth);
    splitView_->addWidget(discoveredView_);
    splitView_->setStretchFactor(0, 1);
    splitView_->setStretchFactor(1, 0);
    splitView_->setCollapsible(0, false);
    splitView_->setCollapsible(1, true);
    splitView_->setSizes({600, kMinimumDiscoveredWidth});

    outlineMenu_->addAction(TVOLocalizedQString("CONNECT"), this, [this] {
        if (menuComputer_) controller_.quickConnect(menuComputer_, false);
    });
    QAction* guest = outlineMenu_->addAction(TVOLocalizedQString("CONNECT_AS_GUEST"), this, [this] {
        if (menuComputer_) controller_.quickConnect(menuComputer_, true);
    });
    guest->setData(kMacOnlyMenuTag);
    outlineMenu_->addAction(TVOLocalizedQString("ADD_TO_SAVED_VEDERIR"), this, [this] {
        if (menuComputer_) controller_.addComputerToSavedVederir(menuComputer_);
    });
    outlineView_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(outlineView_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (prepareOutlineMenu(outlineView_->itemAt(at)))
            outlineMenu_->popup(outlineView_->viewport()->mapToGlobal(at));
    });
    connect(outlineView_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { outlineDoubleClicked(item); });
    connect(collectionView_, &TVOCollectionView::contextMenuRequestedForScreen, this,
            &TVOSavedVederirView::contextMenuRequested);
    connect(splitView_, &QSplitter::splitterMoved, this, [this] {
        // A drag of the divider: the pane's width is kept, never below its minimum.
        if (!splitView_->isAnimatingDividerAtIndex(0) && discoveredView_->width() > 0)
            defaults().setObject(kDiscoveredViewWidthKey,
                                 std::max(discoveredView_->width(), kMinimumDiscoveredWidth));
        controller_.scheduleItemSizeUpdate([this] { updateCollectionViewItemSize(); });
    });
    connect(splitView_, &BRVSplitView::dividerAnimationFinished, this, [this](int index) {
        if (index != 0 || splitView_->isAnimatingDividerAtIndex(0)) return;
        const bool collapsed = pendingCollapse_;
        if (!collapsed) discoveredView_->setMinimumWidth(kMinimumDiscoveredWidth);
        // After the animation's own work, as a queued call.
        QMetaObject::invokeMethod(
            this,
            [this, collapsed] {
                if (discoveredViewHasCollapsed) discoveredViewHasCollapsed(collapsed);
                updateCollectionViewItemSize();
            },
            Qt::QueuedConnection);
    });
    connect(popover_, &TVOConfirmDeletionPopover::confirmed, this,
            [this] { controller_.deletionConfirmed(); });
    connect(popover_, &TVOConfirmDeletionPopover::cancelled, this, [this] {
        if (controller_.screenPendingDeletion()) controller_.deletionCancelled();
    });

    controller_.onArrangementChanged = [this] { arrangementChanged(); };
    controller_.onSelectionChanged = [this] { collectionView_->syncSelectionFromController(); };
    controller_.onUserInteractionsEnabledChanged = [this](bool on) { interactionChanged(on); };
    controller_.onConfirmDeletion = [this](const std::string& m) { confirmDeletion(m); };
    controller_.onDiscoveredChanged = [this] { reloadDiscoveredList(); };

    arrangementChanged();
    reloadDiscoveredList();
}

TVOSavedVederirView::~TVOSavedVederirView() {
    controller_.onArrangementChanged = nullptr;
    controller_.onSelectionChanged = nullptr;
    controller_.onUserInteractionsEnabledChanged = nullptr;
    controller_.onConfirmDeletion = nullptr;
    controller_.onDiscoveredChanged = nullptr;
}

platform::UserDefaults& TVOSavedVederirView::defaults() const {
    return defaults_ ? *defaults_ : platform::UserDefaults::standard();
}

bool TVOSavedVederirView::isDiscoveredViewCollapsed() const {
    return splitView_->sizes().value(1) == 0;
}

void TVOSavedVederirView::restoreDiscoveredViewState() {
    const double stored = defaults().doubleValue(kDiscoveredViewWidthKey);
    const int width = std::max(kMinimumDiscoveredWidth, static_cast<int>(stored));
    lastInfoWidth_ = width;
    const int total = splitView_->width();
    if (total > width) splitView_->setSizes({total - width - splitView_->handleWidth(), width});
    if (defaults().boolean(kCollapseDiscoveredViewKey)) collapseDiscoveredView(true, false);
}

void TVOSavedVederirView::toggleDiscoveredView() {
    if (splitView_->isAnimatingDividerAtIndex(0)) return;
    collapseDiscoveredView(discoveredView_->width() > 0 && !isDiscoveredViewCollapsed(), true);
}

void TVOSavedVederirView::collapseDiscoveredView(bool collapse, bool animated) {
    defaults().setObject(kCollapseDiscoveredViewKey, collapse);
    pendingCollapse_ = collapse;
    if (collapse && discoveredView_->width() > 0) lastInfoWidth_ = discoveredView_->width();
    // The minimum width would hold the divider still.
    discoveredView_->setMinimumWidth(0);
    const double target =
        splitView_->width() - splitView_->handleWidth() - (collapse ? 0 : lastInfoWidth_);
    if (animated) {
        splitView_->setPosition(target, 0, true,
                                BRVSplitView::Animation{std::chrono::milliseconds(500),
                                                        QEasingCurve(QEasingCurve::InOutQuad)});
        return;
    }
    splitView_->setPosition(target, 0);
    if (!collapse) discoveredView_->setMinimumWidth(kMinimumDiscoveredWidth);
    if (discoveredViewHasCollapsed) discoveredViewHasCollapsed(collapse);
    updateCollectionViewItemSize();
}

void TVOSavedVederirView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    controller_.scheduleItemSizeUpdate([this] { updateCollectionViewItemSize(); });
}

void TVOSavedVederirView::updateCollectionViewItemSize() {
    if (gridPane_->currentWidget() != collectionView_) return;
    // The pane's width less a scroll bar's room, whether one shows or not: otherwise the
    // scroll bar that a long list brings would wrap the last column.
    const int width =
        gridPane_->width() -
        collectionView_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, collectionView_);
    const TVOCollectionItemSize size = controller_.itemSizeForPaneWidth(width);
    collectionView_->setItemSize(
        QSize(static_cast<int>(size.width), static_cast<int>(size.height)));
}

void TVOSavedVederirView::updateNoSavedVederirLayout() {
    gridPane_->setCurrentWidget(controller_.isEmpty() ? noSavedVederirView_ : collectionView_);
}

void TVOSavedVederirView::arrangementChanged() {
    collectionView_->listModel().reload();
    collectionView_->syncSelectionFromController();
    updateNoSavedVederirLayout();
    updateCollectionViewItemSize();
}

void TVOSavedVederirView::interactionChanged(bool enabled) {
    collectionView_->setUserInteractionsEnabled(enabled);
    outlineView_->setEnabled(enabled);
    // Existing cells only: none is made for this.
    for (int g = 0; g < outlineView_->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = outlineView_->topLevelItem(g);
        for (int c = 0; c < group->childCount(); ++c) {
            if (auto* cell =
                    qobject_cast<TVOTableCellView*>(outlineView_->itemWidget(group->child(c), 0)))
                cell->setUserInteractionsEnabled(enabled);
        }
    }
}

void TVOSavedVederirView::confirmDeletion(const std::string& message) {
    if (message.empty()) {
        if (popover_->isVisible()) popover_->hide();
        return;
    }
    popover_->message()->setText(QString::fromStdString(message));
    QRect anchor = rect();
    const auto selection = controller_.selectionIndexes();
    if (!selection.empty()) {
        const QModelIndex index =
            collectionView_->listModel().index(static_cast<int>(*selection.begin()));
        const QRect item =
            TVOCollectionItemDelegate::screenshotRect(collectionView_->visualRect(index));
        anchor = QRect(collectionView_->viewport()->mapTo(this, item.topLeft()), item.size());
    }
    popover_->showRelativeTo(anchor);
}

void TVOSavedVederirView::reloadDiscoveredList() {
    const bool signedIn = signedInProvider ? signedInProvider() : false;
    const bool searching = searchingProvider ? searchingProvider() : false;
    outlineView_->clear();
    const auto& titles = controller_.outlineTopLevelItems();
    for (size_t g = 0; g < titles.size(); ++g) {
        auto* group = new QTreeWidgetItem(outlineView_);
        group->setFlags(Qt::ItemIsEnabled);
        group->setData(0, kGroupRole, static_cast<int>(g));
        group->setData(0, kRowRole, -1);
        auto* header = new TVODiscoveredTableHeaderCellView(QString::fromStdString(titles[g]));
        if (g == 0) {
            header->spinner()->stopAnimation();
            header->signInButton()->setVisible(!signedIn);
            connect(header->signInButton(), &QPushButton::clicked, this,
                    &TVOSavedVederirView::signInRequested);
        } else {
            if (searching)
                header->spinner()->startAnimation();
            else
                header->spinner()->stopAnimation();
            header->signInButton()->hide();
        }
        group->setSizeHint(0, header->sizeHint());
        outlineView_->setItemWidget(group, 0, header);

        const auto& items = controller_.itemsOfGroup(g);
        for (size_t row = 0; row < items.size(); ++row) {
            const auto& computer = items[row];
            auto* child = new QTreeWidgetItem(group);
            child->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            child->setData(0, kGroupRole, static_cast<int>(g));
            child->setData(0, kRowRole, static_cast<int>(row));
            auto* cell = new TVODiscoveredTableCellView;
            const QString name = QString::fromStdString(computer->name());
            cell->textField()->setText(name);
            const QIcon icon =
                computer->isRemote()
                    ? QIcon(QPixmap::fromImage(computer->tevaloConnectImage().value_or(QImage())))
                    : computerIconForName(name);
            cell->imageView()->setPixmap(icon.pixmap(16, 16));
            cell->setUserInteractionsEnabled(controller_.userInteractionsEnabled());
            connect(cell->addButton(), &QToolButton::clicked, this, [this, computer] {
                outlineView_->clearSelection();
                controller_.addComputerToSavedVederir(computer);
            });
            child->setSizeHint(0, QSize(0, 24));
            outlineView_->setItemWidget(child, 0, cell);
        }
        group->setExpanded(true);
    }
    noComputersHint_->setVisible(controller_.showNoComputersFoundTooltip());
}

std::shared_ptr<TVOFoundComputer> TVOSavedVederirView::computerAt(QTreeWidgetItem* item) const {
    if (!item) return nullptr;
    const int row = item->data(0, kRowRole).toInt();
    const int group = item->data(0, kGroupRole).toInt();
    if (row < 0) return nullptr;  // a group title
    const auto& items = controller_.itemsOfGroup(static_cast<size_t>(group));
    if (static_cast<size_t>(row) >= items.size()) return nullptr;
    return items[static_cast<size_t>(row)];
}

void TVOSavedVederirView::outlineDoubleClicked(QTreeWidgetItem* item) {
    const auto computer = computerAt(item);
    if (!computer) return;
    controller_.quickConnect(computer, false);
    outlineView_->clearSelection();
}

bool TVOSavedVederirView::prepareOutlineMenu(QTreeWidgetItem* item) {
    menuComputer_ = computerAt(item);
    if (!menuComputer_) return false;
    const auto screen = TVOSavedVederirViewController::screenFromComputer(*menuComputer_, true);
    const bool mac = screen && screen->isMacintosh();
    for (QAction* action : outlineMenu_->actions())
        if (action->data().toInt() == kMacOnlyMenuTag) action->setVisible(mac);
    return true;
}

void TVOSavedVederirView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange) return;
    // The pane's colour follows the window's state; becoming active refreshes the lists.
    discoveredView_->update();
    if (isActiveWindow() && refreshDiscovery) refreshDiscovery();
}
