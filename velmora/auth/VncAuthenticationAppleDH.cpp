// Apple's Diffie-Hellman security types 30 and 32.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "velmora/auth/VncAuthentication.h"
#include "velmora/auth/VncOpenSSL.h"
#include "velmora/auth/VncOpenSSLFunctions.h"
#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

namespace {

// These values go back to the caller as they are, so they must stay equal to the statuses
// described beside the declarations.
constexpr int kOk = 0;
constexpr int kCouldNotRead = 1;
constexpr int kCouldNotWrite = 2;
constexpr int kCredentialsUnusable = 9;
constexpr int kCryptoFailure = 10;

using Dh = std::unique_ptr<DH, decltype(&DH_free)>;
using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Reads the bytes as a big-endian number; leading zeros don't change its value. Null when OpenSSL
// can't allocate it.
Bignum bignum(std::span<const uint8_t> bytes) {
    return Bignum(VncOpenSSL().BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr),
                  VncOpenSSL().BN_free);
}

// `getrandom` may deliver fewer bytes than asked or be interrupted by a signal, so it is repeated
// until the span is full. On false the span may be partly filled and must not be used.
bool fillRandom(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Generator, prime and optionally the private key; then the key pair.
Dh makeKeyPair(uint16_t generator, std::span<const uint8_t> prime,
               std::span<const uint8_t> privateKey) {
    Dh dh(VncOpenSSL().DH_new(), VncOpenSSL().DH_free);
    // Generators 0 and 1 are refused because their powers never leave 0 and 1, which would make
    // the shared secret independent of the private key.
    if (!dh || generator < 2 || prime.empty()) return Dh(nullptr, VncOpenSSL().DH_free);
    Bignum p = bignum(prime);
    Bignum g(VncOpenSSL().BN_new(), VncOpenSSL().BN_free);
    if (!p || !g || !VncOpenSSL().BN_set_word(g.get(), generator) ||
        !VncOpenSSL().DH_set0_pqg(dh.get(), p.get(), nullptr, g.get()))
        return Dh(nullptr, VncOpenSSL().DH_free);
    // The `set0` calls take ownership only when they succeed. Releasing earlier would leak the
    // numbers on failure, and not releasing would free them twice, once here and once in
    // `DH_free`.
    p.release();
    g.release();
    if (!privateKey.empty()) {
        Bignum x = bignum(privateKey);
        if (!x || !VncOpenSSL().DH_set0_key(dh.get(), nullptr, x.get()))
            return Dh(nullptr, VncOpenSSL().DH_free);
        x.release();
    }
    // A private key that is already set is kept and only its public key computed; otherwise a
    // random one is made first.
    if (VncOpenSSL().DH_generate_key(dh.get()) != 1) return Dh(nullptr, VncOpenSSL().DH_free);
    return dh;
}

}  // namespace

bool VncAuthenticationAppleDHCredentialFits(std::string_view credential) {
    // At most 63 bytes, so that the NUL still fits in the field. A NUL inside would make the
    // server see a shorter credential.
    return credential.size() < kVncAppleDHCredentialFieldLength &&
           credential.find('\0') == std::string_view::npos;
}

// The credentials are checked before any cryptography, then the key pair, the shared secret, its
// MD5 and the encrypted block follow in turn. `response` is complete only with status 0: a later
// failure can leave the public key already filled in.
int VncAuthenticationAppleDHRespond(uint16_t generator, std::span<const uint8_t> prime,
                                    std::span<const uint8_t> serverPublicKey,
                                    std::string_view username, std::string_view password,
                                    VncAppleDHResponse& response,
                                    std::span<const uint8_t> privateKey) {
    if (!VncAuthenticationAppleDHCredentialFits(username) ||
        !VncAuthenticationAppleDHCredentialFits(password))
        return kCredentialsUnusable;
    const size_t keyLength = prime.size();
    if (serverPublicKey.size() != keyLength) return kCryptoFailure;
    if (!VncOpenSSLInitialise()) return kCryptoFailure;
    // OpenSSL keeps its errors per thread: what a refused key leaves there would otherwise
    // be read as the reason of this thread's next TLS failure.
    struct ClearErrors {
        // Declared before the key pair, so it is destroyed after it and also clears errors raised
        // while the pair is freed.
        ~ClearErrors() { VncOpenSSL().ERR_clear_error(); }
    } clearErrors;
    Dh dh = makeKeyPair(generator, prime, privateKey);
    if (!dh) return kCryptoFailure;

    const BIGNUM* clientPublic = nullptr;
    // `clientPublic` is borrowed from `dh`: it must not be freed and is valid only while `dh`
    // lives.
    VncOpenSSL().DH_get0_key(dh.get(), &clientPublic, nullptr);
    response.clientPublicKey.assign(keyLength, 0);
    // Pads on the left to K bytes and fails if the number needs more. With K = 128, a 127-byte
    // public key gets one zero byte in front.
    if (VncOpenSSL().BN_bn2binpad(clientPublic, response.clientPublicKey.data(),
                                  static_cast<int>(keyLength)) != static_cast<int>(keyLength))
        return kCryptoFailure;

    Bignum serverPublic = bignum(serverPublicKey);
    std::vector<uint8_t> secret(
        std::max<size_t>(static_cast<size_t>(VncOpenSSL().DH_size(dh.get())), 1));
    int secretLength =
        serverPublic ? VncOpenSSL().DH_compute_key(secret.data(), serverPublic.get(), dh.get())
                     : -1;
    if (secretLength < 0 || static_cast<size_t>(secretLength) > keyLength) return kCryptoFailure;
    // As the server hashes it: K bytes, leading zeros included.
    std::vector<uint8_t> padded(keyLength, 0);
    // `DH_compute_key` drops leading zero bytes, so the secret is moved to the right end: with K =
    // 128 and 127 bytes returned, it starts at offset 1.
    std::memcpy(padded.data() + keyLength - secretLength, secret.data(), secretLength);
    // A plain `memset` just before the memory is freed may be optimised away; `OPENSSL_cleanse` is
    // not.
    VncOpenSSL().OPENSSL_cleanse(secret.data(), secret.size());
    auto key = VncMD5(padded);
    VncOpenSSL().OPENSSL_cleanse(padded.data(), padded.size());
    if (!key) return kCryptoFailure;

    // The bytes after each NUL stay random, so nothing else of this process's memory goes out.
    std::array<uint8_t, kVncAppleDHCredentialsLength> block{};
    // The random fill must come before the copies, which overwrite it. A 4-byte user name takes
    // bytes 0 to 3, its NUL byte 4, and bytes 5 to 63 stay random; the password's field starts at
    // 64.
    if (!fillRandom(block)) return kCryptoFailure;
    std::memcpy(block.data(), username.data(), username.size());
    block[username.size()] = 0;
    std::memcpy(block.data() + kVncAppleDHCredentialFieldLength, password.data(), password.size());
    block[kVncAppleDHCredentialFieldLength + password.size()] = 0;
    auto encrypted = VncAES128ECBEncrypt(*key, block);
    // Wiped before the result is checked, so the plain credentials are also cleared when
    // encryption fails.
    VncOpenSSL().OPENSSL_cleanse(block.data(), block.size());
    if (!encrypted || encrypted->size() != block.size()) return kCryptoFailure;
    std::copy(encrypted->begin(), encrypted->end(), response.encryptedCredentials.begin());
    response.key = *key;
    return kOk;
}

int VncAuthenticationPerformAppleDH(VncReader& reader, VncWriter& writer, std::string_view username,
                                    std::string_view password, VncAESKey& key,
                                    std::span<const uint8_t> privateKey) {
    uint8_t head[4];
    if (!reader.readBlocking(sizeof head, head)) return kCouldNotRead;
    const uint16_t generator = vncReadU16(head);
    const uint16_t keyLength = vncReadU16(head + 2);
    // One length serves both values, so the prime and the public key reach the check in
    // `VncAuthenticationAppleDHRespond` equally long.
    auto prime = reader.readBlocking(keyLength);
    if (!prime) return kCouldNotRead;
    auto serverPublicKey = reader.readBlocking(keyLength);
    if (!serverPublicKey) return kCouldNotRead;

    VncAppleDHResponse response;
    int status = VncAuthenticationAppleDHRespond(generator, *prime, *serverPublicKey, username,
                                                 password, response, privateKey);
    // Nothing has been written yet at this point, so an unusable credential or parameter ends the
    // exchange without an answer.
    if (status != kOk) return status;
    VncMessageBuilder answer;
    // The server expects the 128 encrypted bytes first and the K-byte public key after them, 256
    // bytes in all for K = 128.
    answer.bytes(response.encryptedCredentials).bytes(response.clientPublicKey);
    if (!writer.writeBlocking(answer.data())) return kCouldNotWrite;
    // Set only once the answer is written; with any other status the caller's `key` is unchanged.
    key = response.key;
    return kOk;
}

}  // namespace velmora
