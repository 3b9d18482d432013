/*
 * Computes MD5 digests and runs AES-128-ECB over whole blocks through the OpenSSL functions loaded
 * at run time. Encryption and decryption share one helper that differs only in a direction flag,
 * and its output has exactly the length of its input. Each entry point first makes sure OpenSSL is
 * loaded, and failures come back as an empty optional. No state is kept between calls.
 */
#include "velmora/auth/VncAES.h"

#include <memory>

#include "velmora/auth/VncOpenSSL.h"
#include "velmora/auth/VncOpenSSLFunctions.h"

namespace velmora {

namespace {

std::optional<std::vector<uint8_t>> aes128Ecb(const VncAESKey& key, std::span<const uint8_t> data,
                                              bool encrypt) {
    if (!VncOpenSSLInitialise()) return std::nullopt;
    // Without padding a partial block can't be finished, and the upper bound keeps the length
    // within the `int` that `EVP_CipherUpdate` takes.
    if (data.size() % 16 != 0 || data.size() > (1u << 30)) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
        VncOpenSSL().EVP_CIPHER_CTX_new(), VncOpenSSL().EVP_CIPHER_CTX_free);
    if (!context || !VncOpenSSL().EVP_CipherInit_ex2(context.get(), VncOpenSSL().EVP_aes_128_ecb(),
                                                     key.data(), nullptr, encrypt ? 1 : 0, nullptr))
        return std::nullopt;
    // Padding is on by default: encrypting 128 bytes would then give 144, and decrypting would
    // check and strip padding that the data doesn't have.
    VncOpenSSL().EVP_CIPHER_CTX_set_padding(context.get(), 0);
    // One spare block, since OpenSSL may ask for room beyond the input length; the resize below
    // cuts it off.
    std::vector<uint8_t> out(data.size() + 16);
    int moved = 0, tail = 0;
    if (!VncOpenSSL().EVP_CipherUpdate(context.get(), out.data(), &moved, data.data(),
                                       static_cast<int>(data.size())) ||
        !VncOpenSSL().EVP_CipherFinal_ex(context.get(), out.data() + moved, &tail))
        return std::nullopt;
    if (static_cast<size_t>(moved + tail) != data.size()) return std::nullopt;
    out.resize(data.size());
    return out;
}

}  // namespace

std::optional<std::array<uint8_t, 16>> VncMD5(std::span<const uint8_t> data) {
    if (!VncOpenSSLInitialise()) return std::nullopt;
    std::array<uint8_t, 16> digest{};
    unsigned int length = 0;
    if (!VncOpenSSL().EVP_Digest(data.data(), data.size(), digest.data(), &length,
                                 VncOpenSSL().EVP_md5(), nullptr) ||
        length != digest.size())
        return std::nullopt;
    return digest;
}

std::optional<std::vector<uint8_t>> VncAES128ECBEncrypt(const VncAESKey& key,
                                                        std::span<const uint8_t> data) {
    return aes128Ecb(key, data, true);
}

std::optional<std::vector<uint8_t>> VncAES128ECBDecrypt(const VncAESKey& key,
                                                        std::span<const uint8_t> data) {
    return aes128Ecb(key, data, false);
}

}  // namespace velmora
