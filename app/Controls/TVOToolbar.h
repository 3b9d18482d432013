// The windows' toolbar: always at the regular size, icons with their labels below, as the
// toolbars of the platform's own applications. It revalidates its items when it is shown,
// when its window becomes active and whenever the window asks (validateVisibleItems()).
#pragma once

#include <QToolBar>

class TVOToolbar : public QToolBar {
    Q_OBJECT

  public:
    enum class SizeMode { Default = 0, Regular = 1, Small = 2 };

    explicit TVOToolbar(const QString& title, QWidget* parent = nullptr);
    explicit TVOToolbar(QWidget* parent = nullptr);

    // Ignores the request: the toolbar stays regular.
    void setSizeMode(SizeMode mode);
    SizeMode sizeMode() const { return SizeMode::Regular; }

    // Calls validate() on each of its TVOToolbarItems.
    void validateVisibleItems();

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void applyRegularSize();
    QWidget* watchedWindow_ = nullptr;
};
