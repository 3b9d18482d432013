// OpenSSL's functions as the library calls them: libssl and libcrypto are loaded when a
// session first needs them (an authentication or TLS), not with the library. Linked, they
// cost every process about three milliseconds at start, most of it in first touches of their
// pages, and a session without authentication never uses them. Only for the library's own
// cryptography; after VncOpenSSLInitialise() answered true.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace velmora {

#define VNC_OPENSSL_FUNCTIONS(X)  \
    X(BIO_ctrl)                   \
    X(BIO_ctrl_pending)           \
    X(BIO_free)                   \
    X(BIO_new)                    \
    X(BIO_read)                   \
    X(BIO_s_mem)                  \
    X(BIO_write)                  \
    X(BN_bin2bn)                  \
    X(BN_bn2binpad)               \
    X(BN_free)                    \
    X(BN_new)                     \
    X(BN_set_word)                \
    X(DH_compute_key)             \
    X(DH_free)                    \
    X(DH_generate_key)            \
    X(DH_get0_key)                \
    X(DH_new)                     \
    X(DH_set0_key)                \
    X(DH_set0_pqg)                \
    X(DH_size)                    \
    X(ERR_clear_error)            \
    X(ERR_error_string_n)         \
    X(ERR_get_error)              \
    X(EVP_CIPHER_CTX_free)        \
    X(EVP_CIPHER_CTX_new)         \
    X(EVP_CIPHER_CTX_set_padding) \
    X(EVP_CIPHER_fetch)           \
    X(EVP_CipherFinal_ex)         \
    X(EVP_CipherInit_ex2)         \
    X(EVP_CipherUpdate)           \
    X(EVP_Digest)                 \
    X(EVP_EncryptFinal_ex)        \
    X(EVP_EncryptInit_ex2)        \
    X(EVP_EncryptUpdate)          \
    X(EVP_aes_128_ecb)            \
    X(EVP_md5)                    \
    X(OPENSSL_cleanse)            \
    X(OPENSSL_init_ssl)           \
    X(OSSL_LIB_CTX_new)           \
    X(OSSL_PROVIDER_load)         \
    X(SSL_CIPHER_get_name)        \
    X(SSL_CTX_ctrl)               \
    X(SSL_CTX_free)               \
    X(SSL_CTX_new)                \
    X(SSL_CTX_set_cipher_list)    \
    X(SSL_CTX_set_ciphersuites)   \
    X(SSL_CTX_set_options)        \
    X(SSL_CTX_set_security_level) \
    X(SSL_CTX_set_verify)         \
    X(SSL_do_handshake)           \
    X(SSL_free)                   \
    X(SSL_get_current_cipher)     \
    X(SSL_get_error)              \
    X(SSL_get_rbio)               \
    X(SSL_get_version)            \
    X(SSL_get_wbio)               \
    X(SSL_new)                    \
    X(SSL_read_ex)                \
    X(SSL_set_bio)                \
    X(SSL_set_connect_state)      \
    X(SSL_shutdown)               \
    X(SSL_write_ex)               \
    X(TLS_client_method)

struct VncOpenSSLFunctions {
#define VNC_OPENSSL_FIELD(name) decltype(&::name) name = nullptr;
    VNC_OPENSSL_FUNCTIONS(VNC_OPENSSL_FIELD)
#undef VNC_OPENSSL_FIELD
};

// The loaded functions; only after VncOpenSSLInitialise() answered true.
const VncOpenSSLFunctions& VncOpenSSL();

}  // namespace velmora
