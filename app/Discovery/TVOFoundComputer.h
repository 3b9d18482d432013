// One computer the user can reach without a saved screen: a resolved Bonjour service, or
// one computer entry of the Tevalo Connect account (a dictionary of screen settings keys).
// Made afresh on every rebuild of the available computers and never stored. Main thread
// only.
#pragma once

#include <QImage>
#include <memory>
#include <optional>
#include <string>

#include "app/Discovery/TVOBonjourService.h"
#include "platform/values/Value.h"

class TVOFoundComputer {
  public:
    static std::shared_ptr<TVOFoundComputer> initWithService(
        std::shared_ptr<TVOBonjourService> service);
    static std::shared_ptr<TVOFoundComputer> initWithTevaloConnectInfo(
        platform::Dictionary tevaloConnectInfo);

    // A new UUID, made on first request and kept for the object's life.
    const std::string& uniqueIdentifier() const;
    const std::shared_ptr<TVOBonjourService>& service() const { return service_; }
    const std::optional<platform::Dictionary>& tevaloConnectInfo() const {
        return tevaloConnectInfo_;
    }
    // The application image "tq-normal" for a cloud entry; nothing for a Bonjour service.
    std::optional<QImage> tevaloConnectImage() const;

    // Always text: a cloud value that is not text reads as its description, a missing one
    // as the empty text.
    std::string name() const;
    std::string hostName() const;
    // A missing cloud value reads as 0.
    int64_t port() const;
    std::string remoteHostName() const;
    // -1 for a Bonjour service.
    int64_t remotePort() const;
    bool isRemote() const { return tevaloConnectInfo_.has_value(); }

  private:
    TVOFoundComputer() = default;
    const platform::Value* info(const char* key) const;

    std::shared_ptr<TVOBonjourService> service_;
    std::optional<platform::Dictionary> tevaloConnectInfo_;
    mutable std::string uniqueIdentifier_;
};
