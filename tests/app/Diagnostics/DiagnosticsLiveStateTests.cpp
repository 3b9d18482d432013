// The diagnostics report of a running application: the saved list, the storage choice and
// the cloud account as the live objects hold them, and the log as the application's own
// file logger wrote it (run beside a private keyring, in a fresh home folder).
#include <gtest/gtest.h>

#include <QTest>

#include "app/Diagnostics/TVODiagnosticsReport.h"
#include "app/Models/TVOScreen.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "app/TVOMainBundle.h"
#include "logging/TLApplicationLogging.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"

TEST(DiagnosticsLiveState, ReportOfTheRunningApplication) {
    auto& defaults = platform::UserDefaults::standard();
    defaults.setObject(TVOSavedConnectionsController::kConnectionSyncMethodKey,
                       platform::Value(int64_t{kTVOConnectionSyncMethodLocal}));
    auto store = TVOSavedConnectionsController::sharedInstance();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->isReady(); }, 60000));
    for (const char* name : {"Desk <one>", "Lab"}) {
        auto screen = TVOScreen::newScreen();
        screen->settings()["name"] = std::string(name);
        screen->settings()["hostname"] = std::string("127.0.0.1");
        store->addScreen(screen);
    }

    auto logger = logging::TLSetUpApplicationLogging(TVOLogsDirectory());
    TLLog("A line with <markup> & more");
    logging::TLLog::flushLog();

    const TVODiagnosticsState state = TVODiagnosticsState::current();
    EXPECT_EQ(state.savedVederirCount, 2u);
    EXPECT_EQ(state.connectionSyncMethod, kTVOConnectionSyncMethodLocal);
    EXPECT_FALSE(state.tevaloConnectSignedIn);
    EXPECT_FALSE(state.languages.empty());

    TVODiagnosticsReport report(logger->logFileManager());
    const std::string html = report.diagnosticsReport(state);
    EXPECT_NE(html.find("<li><span>Storage:</span> Local</li>"), std::string::npos) << html;
    EXPECT_NE(html.find("<li><span>Saved Vederir:</span> 2</li>"), std::string::npos) << html;
    EXPECT_NE(html.find("<li><span>Tevalo Connect:</span> N/A (OFF)</li>"), std::string::npos)
        << html;
    EXPECT_NE(html.find("----- APP LAUNCHED -----"), std::string::npos) << html;
    EXPECT_NE(html.find("A line with &lt;markup&gt; &amp; more"), std::string::npos) << html;
    EXPECT_EQ(html.find("<markup>"), std::string::npos);
    logging::TLLog::removeLogger(logger);
}
