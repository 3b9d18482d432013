// The cells of the library's lists: a list cell with a hover add button and a cloud image
// that collapses while the user is signed out (TVOTableCellView), and the discovered
// pane's group header (spinner, sign-in button) and computer cell (hover add button).
#pragma once

#include <QLabel>
#include <QToolButton>
#include <QWidget>
#include <functional>

class BRVSpinningProgressIndicator;
class QHBoxLayout;
class QPushButton;

class TVOTableCellView : public QWidget {
    Q_OBJECT

  public:
    explicit TVOTableCellView(QWidget* parent = nullptr);

    QLabel* imageView() const { return imageView_; }
    QLabel* textField() const { return textField_; }
    QToolButton* addButton() const { return addButton_; }
    bool userInteractionsEnabled() const { return userInteractionsEnabled_; }
    void setUserInteractionsEnabled(bool enabled) { userInteractionsEnabled_ = enabled; }
    // Hiding always works; showing only while interaction is enabled.
    void showButtons(bool show);
    // Asked at each paint; the image and its gap collapse while it answers false.
    void setSignedInProvider(std::function<bool()> provider) { signedIn_ = std::move(provider); }

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    QHBoxLayout* layout_;
    QLabel* imageView_;
    QLabel* textField_;
    QToolButton* addButton_;

  private:
    bool userInteractionsEnabled_ = true;
    std::function<bool()> signedIn_;
    int defaultImageWidth_ = 16;
    int defaultHorizontalSpace_ = 6;
};

class TVODiscoveredTableHeaderCellView : public QWidget {
    Q_OBJECT

  public:
    explicit TVODiscoveredTableHeaderCellView(const QString& title, QWidget* parent = nullptr);
    QLabel* textField() const { return textField_; }
    BRVSpinningProgressIndicator* spinner() const { return spinner_; }
    QPushButton* signInButton() const { return signInButton_; }

  private:
    QLabel* textField_;
    BRVSpinningProgressIndicator* spinner_;
    QPushButton* signInButton_;
};

class TVODiscoveredTableCellView : public TVOTableCellView {
    Q_OBJECT

  public:
    explicit TVODiscoveredTableCellView(QWidget* parent = nullptr);
};
