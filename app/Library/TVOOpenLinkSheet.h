// The sheet in which the user types or pastes a connection link ("tevalo://", "quendal://",
// "vnc://" or "ssh://"). It only collects and checks the text; the library window decides
// what the link means when the sheet ends with Ok. The link is kept exactly as typed.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

class QLineEdit;
class QPushButton;

class TVOOpenLinkSheet : public QDialog {
    Q_OBJECT

  public:
    explicit TVOOpenLinkSheet(QWidget* parent = nullptr);

    QLineEdit* linkField() const { return linkField_; }
    QPushButton* openButton() const { return openButton_; }
    // Empties the field and disables the open button; called before each showing.
    void reset();
    // The field's text when it passes the link syntax check, else nothing.
    std::optional<std::string> link() const;

  public slots:
    void openLink();    // ends with SheetCode::Ok (the open button)
    void cancelLink();  // ends with SheetCode::Cancel

  private:
    void linkFieldDidChange();

    QLineEdit* linkField_;
    QPushButton* openButton_;
    QPushButton* cancelButton_;
};
