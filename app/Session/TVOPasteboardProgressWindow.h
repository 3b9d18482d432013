// A sheet showing the progress of a clipboard transfer, with Cancel. Cancel, Escape and
// closing it end it with -1001.
//
// Main thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace Ui {
class TVOPasteboardProgressWindow;
}

class TVOPasteboardProgressWindow : public QDialog {
  public:
    static constexpr int kCancelCode = -1001;

    explicit TVOPasteboardProgressWindow(QWidget* parent = nullptr);
    ~TVOPasteboardProgressWindow() override;

    // Outlets. The progress starts indeterminate.
    QLabel* statusText() const;
    QProgressBar* progress() const;
    QPushButton* cancelButton() const;

    // The Cancel action.
    void cancelPasteboardTransfer();

    // Opens the sheet window-modal over its parent with open() (never exec()); `completion`
    // receives the return code once, when the sheet ends.
    void beginSheet(std::function<void(int)> completion);

    void reject() override;

  private:
    void endSheet(int returnCode);

    std::unique_ptr<Ui::TVOPasteboardProgressWindow> ui_;
    std::function<void(int)> completion_;
};
