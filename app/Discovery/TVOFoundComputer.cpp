/*
 * Gives one set of accessors over two kinds of computer. Each factory fills one member, service_
 * or tevaloConnectInfo_; the accessors ask the service first and otherwise look the key up through
 * info(). Service values are not copied, so they follow the service as it changes.
 */
#include "app/Discovery/TVOFoundComputer.h"

#include "app/Models/TVOScreen.h"
#include "platform/files/StandardPaths.h"

namespace {

std::string asText(const platform::Value* value) {
    if (!value) return {};
    if (value->isString()) return value->asString();
    if (value->isNumber()) return value->stringValue();
    return value->description();
}

}  // namespace

std::shared_ptr<TVOFoundComputer> TVOFoundComputer::initWithService(
    std::shared_ptr<TVOBonjourService> service) {
    std::shared_ptr<TVOFoundComputer> computer(new TVOFoundComputer);
    computer->service_ = std::move(service);
    return computer;
}

std::shared_ptr<TVOFoundComputer> TVOFoundComputer::initWithTevaloConnectInfo(
    platform::Dictionary tevaloConnectInfo) {
    std::shared_ptr<TVOFoundComputer> computer(new TVOFoundComputer);
    computer->tevaloConnectInfo_ = std::move(tevaloConnectInfo);
    return computer;
}

// The empty text marks an identifier not made yet. The first call writes the mutable member
// without a lock, although the method is const.
const std::string& TVOFoundComputer::uniqueIdentifier() const {
    if (uniqueIdentifier_.empty()) uniqueIdentifier_ = TVOScreen::newUUID();
    return uniqueIdentifier_;
}

std::optional<QImage> TVOFoundComputer::tevaloConnectImage() const {
    if (!tevaloConnectInfo_) return std::nullopt;
    // Loaded anew on each call; a missing or unreadable file gives a null image and so nullopt.
    QImage image(QString::fromStdString(platform::resourceDirectory() + "/tq-normal.png"));
    if (image.isNull()) return std::nullopt;
    return image;
}

// Null stands both for a Bonjour computer and for a missing key. Otherwise the pointer leads into
// this object's dictionary and must not outlive the object.
const platform::Value* TVOFoundComputer::info(const char* key) const {
    if (!tevaloConnectInfo_) return nullptr;
    auto it = tevaloConnectInfo_->find(key);
    return it == tevaloConnectInfo_->end() ? nullptr : &it->second;
}

std::string TVOFoundComputer::name() const {
    if (service_) return service_->name();
    return asText(info("name"));
}

std::string TVOFoundComputer::hostName() const {
    // Before the service is resolved the host reads as empty and port() as -1, whereas a cloud
    // entry without a port gives 0.
    if (service_) return service_->hostName().value_or("");
    return asText(info("hostname"));
}

int64_t TVOFoundComputer::port() const {
    if (service_) return service_->port();
    const platform::Value* port = info("port");
    return port ? port->integerValue() : 0;
}

std::string TVOFoundComputer::remoteHostName() const {
    if (service_) return {};
    const platform::Value* host = info("remoteHostname");
    // Stricter than hostName(): a value that is neither text nor number reads as empty, not as its
    // description.
    return host && (host->isString() || host->isNumber()) ? host->stringValue() : std::string();
}

int64_t TVOFoundComputer::remotePort() const {
    if (service_) return -1;
    const platform::Value* port = info("remotePort");
    return port ? port->integerValue() : 0;
}
