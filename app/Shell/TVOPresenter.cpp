#include "app/Shell/TVOPresenter.h"

#include <QDialog>

#include "app/Shell/TVOQtPresenter.h"

namespace {

TVOPresenter* installedPresenter = nullptr;

}  // namespace

TVOPresenter& TVOPresenter::standard() {
    if (installedPresenter) return *installedPresenter;
    static TVOQtPresenter qtPresenter;
    return qtPresenter;
}

void TVOPresenter::setStandard(TVOPresenter* presenter) {
    installedPresenter = presenter;
}

int TVOSheetCodeForDialogResult(int result) {
    if (result == QDialog::Accepted) return SheetCode::Ok;
    if (result == QDialog::Rejected) return SheetCode::Cancel;
    return result;
}
