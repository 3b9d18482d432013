// The server side of Apple's Diffie-Hellman security types 30 and 32 for the scripted
// server, written from the protocol and independent of the client: it sends the
// generator, the key length K, the prime and its public key, then reads the client's
// 128-byte credentials block and K-byte public key, derives the session key (MD5 of the
// shared secret left-padded to K bytes, as Apple's server computes it) and decrypts the
// user name and password.
//
// Also the checks of Apple's input messages and the expected bytes of the curtain, scroll
// and gesture messages, taken from the protocol tables.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/ScriptedServer.h"

namespace testsupport {

// Feature bits of Apple's ServerInit block.
inline constexpr uint64_t kAppleFeatureScrollGestures = 1ull << 40;
inline constexpr uint64_t kAppleFeatureInputEvents = 1ull << 47;
inline constexpr uint64_t kAppleFeatureCurtainMode = 1ull << 51;

// Well-known safe primes with generator 2: RFC 2409 group 2 (K = 128), RFC 3526 groups 14
// (K = 256) and 16 (K = 512).
Bytes appleDhPrime(size_t keyLength);

struct AppleDhServerKeys {
    uint16_t generator = 2;
    Bytes prime;
    // Empty for a fresh random one.
    Bytes privateKey;
};

// Modular arithmetic of the exchange, K-byte big-endian results.
Bytes appleDhPublicKey(uint16_t generator, const Bytes& prime, const Bytes& privateKey);
Bytes appleDhSharedSecret(const Bytes& prime, const Bytes& peerPublicKey, const Bytes& privateKey);
// MD5 of the (K-byte) secret.
Bytes appleDhSessionKey(const Bytes& paddedSecret);
Bytes aes128EcbDecrypt(const Bytes& key, const Bytes& data);

// What the server learnt from the client.
class AppleDhExchange {
  public:
    bool completed() const;
    std::string username() const;
    std::string password() const;
    Bytes sessionKey() const;
    Bytes clientPublicKey() const;
    Bytes sharedSecret() const;

    void record(std::string username, std::string password, Bytes key, Bytes clientPublicKey,
                Bytes sharedSecret);

  private:
    mutable std::mutex mutex_;
    bool completed_ = false;
    std::string username_, password_;
    Bytes key_, clientPublicKey_, sharedSecret_;
};

// A step: the exchange as the server (types 30 and 32 alike).
ScriptedServer& appleDh(ScriptedServer& server, AppleDhServerKeys keys,
                        std::shared_ptr<AppleDhExchange> exchange);
// A step: SecurityResult 0 when the client sent `username` and `password`, else 1 (with the
// reason "Authentication failure" when `withReason`, as at 3.8).
ScriptedServer& appleDhResult(ScriptedServer& server, std::shared_ptr<AppleDhExchange> exchange,
                              std::string username, std::string password, bool withReason = false);

// A check of client message 16: the kind byte (1 key, 0 mouse) and the block, decrypted
// with the session key the exchange derived.
ScriptedServer::Check encryptedInputIs(std::shared_ptr<AppleDhExchange> exchange, bool isMouse,
                                       Bytes block);

// Expected bytes of Apple's input messages.
Bytes appleKeyBlock(bool down, uint16_t keysym, uint32_t timeDelta, uint16_t virtualKey);
Bytes appleMouseBlock(uint32_t timeDelta, uint8_t buttons, uint16_t x, uint16_t y);
Bytes appleCurtainOn(std::string_view text);
Bytes appleCurtainOff();
struct AppleScrollFields {
    uint16_t delta[3] = {};  // axis 1, 2, 3
    uint32_t fixedPtDelta[3] = {};
    uint32_t pointDelta[3] = {};
    uint32_t scrollPhase = 0, momentumPhase = 0, scrollCount = 0, flags = 0;
};
Bytes appleScroll(const AppleScrollFields& fields, uint16_t x, uint16_t y);
Bytes appleGesture(bool start, uint32_t subtype, uint16_t x, uint16_t y);

}  // namespace testsupport
