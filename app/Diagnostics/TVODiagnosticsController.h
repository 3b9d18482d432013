// The application delegate's diagnostics actions, with their windows: saving the report,
// the support e-mail, and offering a crash report a previous run left.
//
// Use from the application:
//   main():                      TVOCrashReporter::install();   (before anything else)
//   after the log is set up:     TVODiagnosticsController diagnostics(window,
//   fileLogger->logFileManager());
//                                diagnostics.offerPendingCrashReports();
//   menu actions:                diagnostics.saveDiagnosticsReport(); diagnostics.supportRequest();
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "app/Diagnostics/TVODiagnosticsReport.h"

class TVOPresenter;

class TVODiagnosticsController : public QObject {
    Q_OBJECT

  public:
    TVODiagnosticsController(QWidget* window,
                             std::shared_ptr<logging::TLLogFileManager> logFileManager,
                             QObject* parent = nullptr);

    TVODiagnosticsReport& report() { return report_; }
    // The window sheets attach to.
    void setWindow(QWidget* window) { window_ = window; }
    // By default TVOPresenter::standard().
    void setPresenter(TVOPresenter* presenter) { presenter_ = presenter; }
    // Where crash reports are looked for; by default TVOCrashReporter's folder.
    void setCrashesDirectory(std::string directory) { crashesDirectory_ = std::move(directory); }
    // How the save panels ask for a path (tests answer without a dialog); given the
    // suggested name, answers the chosen path or empty for cancel.
    void setSavePathChooser(std::function<void(const QString& suggestedName,
                                               std::function<void(const QString&)> chosen)>
                                chooser) {
        savePathChooser_ = std::move(chooser);
    }
    // Runs the mail program with its arguments; answers whether it started and succeeded.
    // By default "xdg-email".
    void setMailRunner(std::function<bool(const QStringList& arguments)> runner) {
        mailRunner_ = std::move(runner);
    }

    // What the reports say about the application; by default TVODiagnosticsState::current().
    void setStateProvider(std::function<TVODiagnosticsState()> provider) {
        stateProvider_ = std::move(provider);
    }

  public slots:
    // Save panel over the window, then writes the report (failures go to the system log).
    void saveDiagnosticsReport();
    // A support e-mail with the report attached; the support page when no mail program
    // can take it.
    void supportRequest();
    // If a previous run crashed, offers its report (with the diagnostics report and the
    // log's tail) to be saved; each report is offered once. Answers whether one was offered.
    bool offerPendingCrashReports();

  private:
    void choosePath(const QString& suggestedName, std::function<void(const QString&)> chosen);
    TVOPresenter& presenter();
    TVODiagnosticsState state() const;

    QPointer<QWidget> window_;
    TVODiagnosticsReport report_;
    TVOPresenter* presenter_ = nullptr;
    std::string crashesDirectory_;
    std::function<void(const QString&, std::function<void(const QString&)>)> savePathChooser_;
    std::function<bool(const QStringList&)> mailRunner_;
    std::function<TVODiagnosticsState()> stateProvider_;
};
