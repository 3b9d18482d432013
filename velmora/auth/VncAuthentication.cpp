/*
 * Answers the VNC password challenge: the password becomes an 8-byte DES key, which encrypts the
 * server's 16 bytes, and the result is sent back. The key derivation and the response work without
 * a session, and the exchange at the end puts them between one read and one write. The DES cipher
 * is fetched once per process and shared by later calls.
 */
#include "velmora/auth/VncAuthentication.h"

#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "velmora/auth/VncOpenSSL.h"
#include "velmora/auth/VncOpenSSLFunctions.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

namespace {

// ISO Latin-1 bytes of UTF-8 text, or nothing when it is not valid UTF-8 or holds a
// character above U+00FF.
std::optional<std::string> latin1FromUtf8(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Leads 0xC2 and 0xC3 cover exactly U+0080 to U+00FF. For é, the bytes C3 A9 give (3 << 6)
        // | 0x29 = 0xE9. A lead without its second byte falls through to the failure below.
        if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
            auto next = static_cast<uint8_t>(text[i + 1]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            out.push_back(static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F)));
            i += 2;
            continue;
        }
        return std::nullopt;
    }
    return out;
}

// DES lives in OpenSSL's legacy provider. A private library context loads it, so the
// process's default context (and every other user of OpenSSL in it) stays as configured.
const EVP_CIPHER* desEcb() {
    // The static runs this once, even with several threads calling, and keeps a null result too:
    // after a failure DES stays unavailable for the life of the process.
    static const EVP_CIPHER* cipher = [] {
        if (!VncOpenSSLInitialise()) return static_cast<EVP_CIPHER*>(nullptr);
        OSSL_LIB_CTX* context = VncOpenSSL().OSSL_LIB_CTX_new();
        if (!context) return static_cast<EVP_CIPHER*>(nullptr);
        // Loading a provider by hand turns off OpenSSL's automatic fallback to the default one, so
        // that one is loaded explicitly as well.
        if (!VncOpenSSL().OSSL_PROVIDER_load(context, "legacy") ||
            !VncOpenSSL().OSSL_PROVIDER_load(context, "default"))
            return static_cast<EVP_CIPHER*>(nullptr);
        return VncOpenSSL().EVP_CIPHER_fetch(context, "DES-ECB", nullptr);
    }();
    return cipher;
}

}  // namespace

std::array<uint8_t, 8> VncAuthenticationPasswordKey(std::string_view password) {
    std::string bytes = latin1FromUtf8(password).value_or(std::string(password));
    std::array<uint8_t, 8> key{};
    // Only the first 8 bytes count, so longer passwords that share them give the same key. As an
    // example, 'a' is 0x61 (01100001) and becomes 0x86 (10000110).
    for (size_t i = 0; i < key.size() && i < bytes.size(); ++i)
        key[i] = REVERSE_BITS_TABLE[static_cast<uint8_t>(bytes[i])];
    return key;
}

std::optional<std::array<uint8_t, 16>> VncAuthenticationChallengeResponse(
    const std::array<uint8_t, 16>& challenge, std::string_view password) {
    const EVP_CIPHER* cipher = desEcb();
    if (!cipher) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
        VncOpenSSL().EVP_CIPHER_CTX_new(), VncOpenSSL().EVP_CIPHER_CTX_free);
    auto key = VncAuthenticationPasswordKey(password);
    if (!context ||
        !VncOpenSSL().EVP_EncryptInit_ex2(context.get(), cipher, key.data(), nullptr, nullptr))
        return std::nullopt;
    // The challenge is exactly two DES blocks. With padding left on, the final call would add a
    // third block and write past the 16-byte `response`.
    VncOpenSSL().EVP_CIPHER_CTX_set_padding(context.get(), 0);
    std::array<uint8_t, 16> response{};
    int moved = 0, tail = 0;
    if (!VncOpenSSL().EVP_EncryptUpdate(context.get(), response.data(), &moved, challenge.data(),
                                        static_cast<int>(challenge.size())) ||
        !VncOpenSSL().EVP_EncryptFinal_ex(context.get(), response.data() + moved, &tail))
        return std::nullopt;
    PLATFORM_ASSERT(moved + tail == static_cast<int>(challenge.size()),
                    "VncAuthentication: moved == challenge.length");
    return response;
}

// Status 10 is returned after the challenge has been read but before anything is written, so the
// server is then still waiting for its 16 bytes.
int VncAuthenticationPerformVncPassword(VncReader& reader, VncWriter& writer,
                                        std::string_view password) {
    std::array<uint8_t, 16> challenge{};
    if (!reader.readBlocking(challenge.size(), challenge.data())) return 1;
    auto response = VncAuthenticationChallengeResponse(challenge, password);
    if (!response) return 10;
    if (!writer.writeBlocking(*response)) return 2;
    return 0;
}

}  // namespace velmora
