/*
 * Runs a Python script as a local HTTPS service and talks to it through files: the control file is
 * rewritten by the test, and the request log is read back as one JSON object per line. The
 * constructor makes the certificate if needed, writes the control file, starts the process and
 * waits for its port, which baseURL() is built from. useFake() copies that address and the
 * certificate path into the user defaults, so it needs a fake that is running. The other functions
 * drive the Qt event loop inside the test process.
 */
#include "tests/app/TevaloConnectFake.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <sstream>

#include "app/Cloud/TQTevaloConnectService.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/qt/QtDispatcher.h"
#include "tests/support/PeerReadyLimit.h"

namespace tevalo::test {

bool makeCertificate(const std::filesystem::path& folder, const std::string& stem) {
    std::string ignored;
    return runProcess(
               {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                (folder / (stem + ".key")).string(), "-out", (folder / (stem + ".pem")).string()},
               "", &ignored) == 0;
}

TevaloConnectFake::TevaloConnectFake(const std::filesystem::path& folder, const std::string& stem)
    : certificate_((folder / (stem + ".pem")).string()),
      control_((folder / (stem + "-control.json")).string()),
      log_((folder / (stem + "-requests.jsonl")).string()) {
    if (!std::filesystem::exists(certificate_) && !makeCertificate(folder, stem)) {
        ADD_FAILURE() << "openssl could not make a certificate";
        return;
    }
    // Written before the process starts, so the path handed to the script already names valid
    // JSON.
    writeText(control_, "{}");
    const std::string script = std::string(TEVALO_TEST_SOURCE_DIR) + "/tevalo_connect_fake.py";
    process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        python(), script, "--cert", certificate_, "--key", (folder / (stem + ".key")).string(),
        "--control", control_, "--log", log_});
    // The first line the script prints is read as its port. No line within the limit, or text that
    // is not a number, gives 0, and running() is then false; ADD_FAILURE does not stop the test,
    // so callers check running() themselves.
    const std::optional<std::string> line = process_->readLine(testsupport::kPeerReadyLimit);
    port_ = line ? std::atoi(line->c_str()) : 0;
    if (port_ <= 0) ADD_FAILURE() << "the fake service did not start";
}

TevaloConnectFake::~TevaloConnectFake() = default;

std::string TevaloConnectFake::baseURL() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/app/3.6";
}

void TevaloConnectFake::setControl(const QJsonObject& control) {
    writeText(control_, QJsonDocument(control).toJson().toStdString());
}

std::vector<QJsonObject> TevaloConnectFake::requests() const {
    std::vector<QJsonObject> entries;
    std::istringstream lines(readText(log_));
    // Empty lines are skipped, so a log emptied by clearRequests() gives no entries.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            entries.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    return entries;
}

void TevaloConnectFake::clearRequests() {
    writeText(log_, "");
}

void useFake(const TevaloConnectFake& fake) {
    auto& defaults = platform::UserDefaults::standard();
    defaults.setObject(TQTevaloConnectService::kBaseURLKey, fake.baseURL());
    defaults.setObject(TQTevaloConnectService::kCAFileKey, fake.certificateFile());
}

void useQtMainQueue() {
    static const bool installed = [] {
        if (!QCoreApplication::instance()) {
            // QCoreApplication keeps references to argc and argv, so they are static and outlive
            // this lambda.
            static int argc = 1;
            static char name[] = "tevalo-tests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
        platform::installQtMainDispatcher();
        return true;
    }();
    (void)installed;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return platform::runQtEventsUntil(done, timeout);
}

void runFor(std::chrono::milliseconds duration) {
    // The condition never holds, so only the timeout ends the wait.
    runUntil([] { return false; }, duration);
}

QJsonObject dataValue(const std::string& hex) {
    return QJsonObject{{"$data", QString::fromStdString(hex)}};
}

}  // namespace tevalo::test
