#include "tests/support/FakeAppleDh.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnContext = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

Bignum fromBytes(const Bytes& bytes) {
    return Bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

Bytes toBytes(const BIGNUM* n, size_t length) {
    Bytes out(length);
    if (BN_bn2binpad(n, out.data(), static_cast<int>(length)) != static_cast<int>(length))
        throw std::runtime_error("FakeAppleDh: number wider than the key length");
    return out;
}

Bytes modExp(const Bytes& base, const Bytes& exponent, const Bytes& prime) {
    Bignum b = fromBytes(base), e = fromBytes(exponent), p = fromBytes(prime);
    Bignum r(BN_new(), BN_free);
    BnContext context(BN_CTX_new(), BN_CTX_free);
    if (!BN_mod_exp(r.get(), b.get(), e.get(), p.get(), context.get()))
        throw std::runtime_error("FakeAppleDh: modular exponentiation failed");
    return toBytes(r.get(), prime.size());
}

std::string fieldText(const Bytes& block, size_t at) {
    std::string text;
    for (size_t i = at; i < at + 64 && block[i] != 0; ++i)
        text.push_back(static_cast<char>(block[i]));
    return text;
}

}  // namespace

Bytes appleDhPrime(size_t keyLength) {
    Bignum p(nullptr, BN_free);
    if (keyLength == 128) p.reset(BN_get_rfc2409_prime_1024(nullptr));
    if (keyLength == 256) p.reset(BN_get_rfc3526_prime_2048(nullptr));
    if (keyLength == 512) p.reset(BN_get_rfc3526_prime_4096(nullptr));
    if (!p) throw std::runtime_error("FakeAppleDh: no prime of that length");
    return toBytes(p.get(), keyLength);
}

Bytes appleDhPublicKey(uint16_t generator, const Bytes& prime, const Bytes& privateKey) {
    return modExp(be16(generator), privateKey, prime);
}

Bytes appleDhSharedSecret(const Bytes& prime, const Bytes& peerPublicKey, const Bytes& privateKey) {
    return modExp(peerPublicKey, privateKey, prime);
}

Bytes appleDhSessionKey(const Bytes& paddedSecret) {
    Bytes digest(16);
    unsigned int length = 0;
    EVP_Digest(paddedSecret.data(), paddedSecret.size(), digest.data(), &length, EVP_md5(),
               nullptr);
    return digest;
}

Bytes aes128EcbDecrypt(const Bytes& key, const Bytes& data) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    Bytes out(data.size() + 16);
    int moved = 0, tail = 0;
    if (key.size() != 16 ||
        !EVP_DecryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr))
        return {};
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    if (!EVP_DecryptUpdate(context.get(), out.data(), &moved, data.data(),
                           static_cast<int>(data.size())) ||
        !EVP_DecryptFinal_ex(context.get(), out.data() + moved, &tail))
        return {};
    out.resize(static_cast<size_t>(moved + tail));
    return out;
}

// Exchange ---------------------------------------------------------------------------------

bool AppleDhExchange::completed() const {
    std::lock_guard lock(mutex_);
    return completed_;
}
std::string AppleDhExchange::username() const {
    std::lock_guard lock(mutex_);
    return username_;
}
std::string AppleDhExchange::password() const {
    std::lock_guard lock(mutex_);
    return password_;
}
Bytes AppleDhExchange::sessionKey() const {
    std::lock_guard lock(mutex_);
    return key_;
}
Bytes AppleDhExchange::clientPublicKey() const {
    std::lock_guard lock(mutex_);
    return clientPublicKey_;
}
Bytes AppleDhExchange::sharedSecret() const {
    std::lock_guard lock(mutex_);
    return sharedSecret_;
}

void AppleDhExchange::record(std::string username, std::string password, Bytes key,
                             Bytes clientPublicKey, Bytes sharedSecret) {
    std::lock_guard lock(mutex_);
    completed_ = true;
    username_ = std::move(username);
    password_ = std::move(password);
    key_ = std::move(key);
    clientPublicKey_ = std::move(clientPublicKey);
    sharedSecret_ = std::move(sharedSecret);
}

ScriptedServer& appleDh(ScriptedServer& server, AppleDhServerKeys keys,
                        std::shared_ptr<AppleDhExchange> exchange) {
    return server.step("appleDh", [keys, exchange](ScriptedConnection& c, std::string& f) {
        const size_t k = keys.prime.size();
        Bytes privateKey = keys.privateKey;
        if (privateKey.empty()) {
            privateKey.resize(32);
            RAND_bytes(privateKey.data(), static_cast<int>(privateKey.size()));
        }
        Bytes serverPublic = appleDhPublicKey(keys.generator, keys.prime, privateKey);
        if (!c.write(cat({be16(keys.generator), be16(static_cast<uint16_t>(k)), keys.prime,
                          serverPublic}))) {
            f = "the client is gone";
            return false;
        }
        Bytes answer(128 + k);
        uint64_t start = c.offset();
        if (!c.readExact(answer.data(), answer.size(), std::chrono::seconds(20))) {
            f = "at offset " + std::to_string(start) + ": wanted the 128-byte block and a " +
                std::to_string(k) + "-byte public key, got " + std::to_string(c.offset() - start) +
                " bytes";
            return false;
        }
        Bytes clientPublic(answer.begin() + 128, answer.end());
        Bytes secret = appleDhSharedSecret(keys.prime, clientPublic, privateKey);
        Bytes key = appleDhSessionKey(secret);
        Bytes block = aes128EcbDecrypt(key, Bytes(answer.begin(), answer.begin() + 128));
        if (block.size() != 128) {
            f = "the credentials block does not decrypt";
            return false;
        }
        exchange->record(fieldText(block, 0), fieldText(block, 64), key, clientPublic, secret);
        return true;
    });
}

ScriptedServer& appleDhResult(ScriptedServer& server, std::shared_ptr<AppleDhExchange> exchange,
                              std::string username, std::string password, bool withReason) {
    return server.step("appleDhResult", [=](ScriptedConnection& c, std::string& f) {
        bool good = exchange->completed() && exchange->username() == username &&
                    exchange->password() == password;
        Bytes result = be32(good ? 0 : 1);
        if (!good && withReason) {
            std::string reason = "Authentication failure";
            result = cat({result, be32(static_cast<uint32_t>(reason.size())), text(reason)});
        }
        if (c.write(result)) return true;
        f = "the client is gone";
        return false;
    });
}

ScriptedServer::Check encryptedInputIs(std::shared_ptr<AppleDhExchange> exchange, bool isMouse,
                                       Bytes block) {
    return [exchange, isMouse, block](const Bytes& message) -> std::string {
        if (message.size() != 18) return "length " + std::to_string(message.size());
        if (message[1] != (isMouse ? 0 : 1))
            return "kind byte " + std::to_string(message[1]) + ", expected " +
                   (isMouse ? "0" : "1");
        Bytes plain =
            aes128EcbDecrypt(exchange->sessionKey(), Bytes(message.begin() + 2, message.end()));
        if (plain != block) {
            std::string got;
            for (uint8_t b : plain) got += std::to_string(b) + " ";
            return "the block decrypts to " + got;
        }
        return "";
    };
}

// Apple input messages ---------------------------------------------------------------------

Bytes appleKeyBlock(bool down, uint16_t keysym, uint32_t timeDelta, uint16_t virtualKey) {
    return cat({{0xFF, static_cast<uint8_t>(down ? 1 : 0), 0, 0},
                be16(keysym),
                be32(timeDelta),
                zeros(3),
                {0x2F},
                be16(virtualKey)});
}

Bytes appleMouseBlock(uint32_t timeDelta, uint8_t buttons, uint16_t x, uint16_t y) {
    return cat({zeros(6), be32(timeDelta), {0xFF, buttons}, be16(x), be16(y)});
}

Bytes appleCurtainOn(std::string_view message) {
    return cat({{12, 0, 0, 0}, be16(static_cast<uint16_t>(message.size())), text(message)});
}

Bytes appleCurtainOff() {
    return {0x0C, 0x00, 0x00, 0x01, 0x00, 0x00};
}

Bytes appleScroll(const AppleScrollFields& s, uint16_t x, uint16_t y) {
    return cat({{23, 0},
                be16(54),
                be16(1),
                be16(11),
                be16(s.delta[1]),
                be16(s.delta[0]),
                be16(s.delta[2]),
                be32(s.fixedPtDelta[1]),
                be32(s.fixedPtDelta[0]),
                be32(s.fixedPtDelta[2]),
                be32(s.pointDelta[1]),
                be32(s.pointDelta[0]),
                be32(s.pointDelta[2]),
                be32(s.scrollPhase),
                be32(s.momentumPhase),
                be32(s.scrollCount),
                be32(s.flags),
                be16(x),
                be16(y)});
}

Bytes appleGesture(bool start, uint32_t subtype, uint16_t x, uint16_t y) {
    return cat({{23, 0}, be16(12), be16(1), be16(start ? 1 : 2), be32(subtype), be16(x), be16(y)});
}

}  // namespace testsupport
