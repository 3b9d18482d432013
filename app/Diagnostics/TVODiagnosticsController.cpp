#include "app/Diagnostics/TVODiagnosticsController.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLocale>
#include <QProcess>
#include <QSaveFile>
#include <QUrl>

#include "app/Diagnostics/TVOCrashReporter.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Shell/TVOPresenter.h"
#include "app/TVOMainBundle.h"
#include "platform/syslog/SystemLog.h"

namespace {

constexpr char kSupportBody[] =
    "Please describe the issue with as much details as possible so we can understand and recreate "
    "it:";

bool writeText(const QString& path, const std::string& text, QString* error) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) &&
        file.write(text.data(), static_cast<qint64>(text.size())) ==
            static_cast<qint64>(text.size()) &&
        file.commit())
        return true;
    if (error) *error = file.errorString();
    return false;
}

}  // namespace

TVODiagnosticsController::TVODiagnosticsController(
    QWidget* window, std::shared_ptr<logging::TLLogFileManager> logFileManager, QObject* parent)
    : QObject(parent),
      window_(window),
      report_(std::move(logFileManager)),
      crashesDirectory_(TVOCrashReporter::defaultCrashesDirectory()) {}

TVOPresenter& TVODiagnosticsController::presenter() {
    return presenter_ ? *presenter_ : TVOPresenter::standard();
}

TVODiagnosticsState TVODiagnosticsController::state() const {
    return stateProvider_ ? stateProvider_() : TVODiagnosticsState::current();
}

void TVODiagnosticsController::choosePath(const QString& suggestedName,
                                          std::function<void(const QString&)> chosen) {
    if (savePathChooser_) {
        savePathChooser_(suggestedName, std::move(chosen));
        return;
    }
    // A sheet of the window: window-modal and opened, so the event loop keeps running.
    auto* dialog = new QFileDialog(window_, QString(), suggestedName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setWindowModality(window_ ? Qt::WindowModal : Qt::ApplicationModal);
    if (suggestedName.endsWith(".html")) {
        dialog->setNameFilter("HTML (*.html)");
        dialog->setDefaultSuffix("html");
    }
    dialog->selectFile(suggestedName);
    connect(dialog, &QFileDialog::fileSelected, this,
            [chosen](const QString& path) { chosen(path); });
    dialog->open();
}

void TVODiagnosticsController::saveDiagnosticsReport() {
    const std::string reportText = report_.diagnosticsReport(state());
    choosePath(QString::fromStdString(TVODiagnosticsReport::diagnosticsReportDefaultFilename()),
               [reportText](const QString& path) {
                   if (path.isEmpty()) return;
                   QString error;
                   if (!writeText(path, reportText, &error))
                       platform::SystemLog::send(3, "", error.toStdString());
               });
}

void TVODiagnosticsController::supportRequest() {
    QStringList arguments = {
        "--utf8", "--subject",
        QString("Support Request for %1 %2")
            .arg(QString::fromStdString(TVOInfoString("CFBundleName")), "Linux"),
        "--body", kSupportBody};
    // The attachment only when it could be written; the e-mail is offered in any case.
    const std::string attachment = TVODiagnosticsReport::writeReportToPrivateTemporaryFolder(
        report_.diagnosticsReport(state()),
        TVODiagnosticsReport::diagnosticsReportDefaultFilename());
    if (!attachment.empty()) arguments << "--attach" << QString::fromStdString(attachment);
    arguments << TVODiagnosticsReport::kSupportAddress;

    const auto openSupportPage = [] {
        QDesktopServices::openUrl(QUrl(TVODiagnosticsReport::kSupportPage));
    };
    if (mailRunner_) {
        if (!mailRunner_(arguments)) openSupportPage();
        return;
    }
    // The mail program runs on its own; the event loop goes on meanwhile.
    auto* mail = new QProcess(this);
    connect(mail, &QProcess::finished, this,
            [mail, openSupportPage](int code, QProcess::ExitStatus status) {
                if (status != QProcess::NormalExit || code != 0) openSupportPage();
                mail->deleteLater();
            });
    connect(mail, &QProcess::errorOccurred, this,
            [mail, openSupportPage](QProcess::ProcessError error) {
                if (error != QProcess::FailedToStart) return;
                openSupportPage();
                mail->deleteLater();
            });
    mail->start("xdg-email", arguments);
}

bool TVODiagnosticsController::offerPendingCrashReports() {
    const auto pending = TVOCrashReporter::pendingCrashReports(crashesDirectory_);
    if (pending.empty()) return false;

    std::string crashText;
    for (const auto& path : pending) {
        if (auto text = TVOCrashReporter::readCrashReport(path)) crashText += *text + "\n";
    }
    const auto discardAll = [pending] {
        for (const auto& path : pending) TVOCrashReporter::discardCrashReport(path);
    };

    TVOAlertSpec alertSpec;
    alertSpec.style = TVOAlertSpec::Style::Warning;
    alertSpec.messageText = TVOLocalizedQString("CRASH_REPORT_TITLE");
    alertSpec.informativeText = TVOLocalizedQString("CRASH_REPORT_MESSAGE");
    alertSpec.buttons = {TVOLocalizedQString("CRASH_REPORT_SAVE"),
                         TVOLocalizedQString("CRASH_REPORT_IGNORE")};

    QPointer<TVODiagnosticsController> self(this);
    presenter().alert(alertSpec, window_, [self, crashText, discardAll](int code, bool) {
        if (!self || code != kAlertFirstButtonReturn) {
            discardAll();
            return;
        }
        TVODiagnosticsState state = self->state();
        state.status = "Crashed";
        const std::string diagnostics = self->report_.diagnosticsReport(state);
        const auto log = self->report_.applicationLogForCrashManager();
        const QString date = QLocale::system().toString(QDateTime::currentDateTime(),
                                                        QStringLiteral("yyyy-MM-dd 'at' HH.mm.ss"));
        self->choosePath(QString("Tevalo Crash Report on %1").arg(date),
                         [crashText, diagnostics, log, discardAll](const QString& folder) {
                             if (folder.isEmpty()) return;  // offered again next launch
                             if (TVOCrashReporter::writeCrashPackage(folder.toStdString(),
                                                                     crashText, diagnostics, log))
                                 discardAll();
                             else
                                 platform::SystemLog::send(
                                     3, "",
                                     "Cannot save the crash report in " + folder.toStdString());
                         });
    });
    return true;
}
