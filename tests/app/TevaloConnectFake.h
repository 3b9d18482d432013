// The fake Tevalo Connect service (tevalo_connect_fake.py) as the tests start it: its own
// certificate for 127.0.0.1 made with openssl, a control file the test rewrites, and the
// log of the requests it got. Also the Qt side the service needs: a QCoreApplication (or
// the test's QApplication) and the main queue driven by the Qt event loop.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/AppTestSupport.h"
#include "tests/app/BackgroundProcess.h"

namespace tevalo::test {

// Makes a self-signed certificate for 127.0.0.1 and localhost: "<stem>.pem" and
// "<stem>.key" in `folder`; false when openssl fails.
bool makeCertificate(const std::filesystem::path& folder, const std::string& stem);

class TevaloConnectFake {
  public:
    // Serves with the certificate "<stem>.pem" of `folder` (made when missing).
    explicit TevaloConnectFake(const std::filesystem::path& folder,
                               const std::string& stem = "fake");
    ~TevaloConnectFake();
    TevaloConnectFake(const TevaloConnectFake&) = delete;
    TevaloConnectFake& operator=(const TevaloConnectFake&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    // "https://127.0.0.1:<port>/app/3.6".
    std::string baseURL() const;
    std::string certificateFile() const { return certificate_; }

    void setControl(const QJsonObject& control);
    std::vector<QJsonObject> requests() const;
    void clearRequests();

  private:
    std::string certificate_;
    std::string control_;
    std::string log_;
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

// Points the service at `fake` (and its certificate) through the user defaults.
void useFake(const TevaloConnectFake& fake);

// Once per process: a QCoreApplication unless one exists, and the Qt main dispatcher.
void useQtMainQueue();
// Runs the Qt event loop (and so the main queue) until `done` holds or `timeout` passes.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Runs the Qt event loop for `duration`.
void runFor(std::chrono::milliseconds duration);

// JSON of a computer entry, with data written as {"$data": "<hex>"}.
QJsonObject dataValue(const std::string& hex);

}  // namespace tevalo::test
