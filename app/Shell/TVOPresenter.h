// Sheets and alerts of the windows, behind one port so that tests answer them without a
// modal loop.
//
// A sheet or an alert is window-modal on its parent's window and answers through a
// callback, once, on the GUI thread: sheets with SheetCode::Ok or SheetCode::Cancel (or a
// code of their own), alerts with 1000 + the index of the button, in the order the buttons
// were given. The Qt presenter opens dialogs with open(), never exec(); the one truly modal
// prompt of the application goes through runModalAlert().
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QDialog;
class QWidget;

// How a sheet ended; plain ints, so they compare with QDialog results and callbacks' codes.
struct SheetCode {
    enum : int { Ok = -1002, Cancel = -1001 };
};

// The answer of an alert's first button; the second answers 1001, the third 1002.
inline constexpr int kAlertFirstButtonReturn = 1000;

struct TVOAlertSpec {
    enum class Style { Warning, Informational, Critical };
    Style style = Style::Warning;
    QString messageText;      // the bold first line
    QString informativeText;  // the explanation below it
    // Titles in order; the first is the default button. None means one "OK" button.
    QStringList buttons;
    // When not empty, the alert shows a check box with this title (for example "Do not
    // ask again"), and the callback learns whether it was on.
    QString suppressionButtonTitle;
    // When not empty, the alert shows a help button that opens this page of the user guide
    // ("troubleshooting#vnc-auth") and leaves the alert open.
    QString helpAnchor;
};

class TVOPresenter {
  public:
    using AlertHandler = std::function<void(int returnCode, bool suppressionOn)>;
    using SheetHandler = std::function<void(int returnCode)>;

    virtual ~TVOPresenter() = default;

    // Shows the alert over `parent`'s window; `done` gets 1000 + the button's index.
    virtual void alert(const TVOAlertSpec& alertSpec, QWidget* parent, AlertHandler done) = 0;
    // Shows `dialog` as a sheet of `parent`'s window. The caller keeps ownership of the
    // dialog (usually a child of the window). The dialog ends with QDialog::done(code):
    // Accepted becomes SheetCode::Ok, Rejected SheetCode::Cancel, other codes pass as they
    // are. `done` runs once, after the dialog has closed.
    virtual void beginSheet(QDialog* dialog, QWidget* parent, SheetHandler done) = 0;
    // The application-modal prompt (the only one): answers 1000 + the button's index.
    // Blocks in the Qt presenter; a test presenter answers at once.
    virtual int runModalAlert(const TVOAlertSpec& alertSpec, bool* suppressionOn = nullptr) = 0;

    // The presenter the windows use unless they are given another: the Qt presenter, or
    // whatever a test installed.
    static TVOPresenter& standard();
    // Installs `presenter` as standard() (nullptr restores the Qt one). The caller keeps it
    // alive while installed.
    static void setStandard(TVOPresenter* presenter);
};

// Maps a QDialog result to the sheet's return code (Accepted → Ok, Rejected → Cancel).
int TVOSheetCodeForDialogResult(int result);
