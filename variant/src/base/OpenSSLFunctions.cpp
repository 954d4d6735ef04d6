/*
 * Defines a set of OpenSSL functions under their own names and finds OpenSSL's code at run time
 * through dlopen and dlsym. openssl_function turns a library tag and a function name into an
 * address, loading each library the first time it is asked for. The list at the end gives the
 * forwarding macro each function's library, return type, name, parameters and arguments. A library
 * or function that cannot be found raises a RuntimeError carrying the dynamic linker's message.
 */
#include "base/OpenSSLFunctions.h"

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

#ifndef QUANDREL_CRYPTO_LIBRARY
// A build may define another name. The library has to export the functions listed as CRYPTO below,
// among them EVP_MD_fetch, which first appeared in OpenSSL 3.
#define QUANDREL_CRYPTO_LIBRARY "libcrypto.so.3"
#endif
#ifndef QUANDREL_SSL_LIBRARY
// Has to come from the same OpenSSL release as the digest library, since libssl is itself linked
// against libcrypto.
#define QUANDREL_SSL_LIBRARY "libssl.so.3"
#endif

ERROR_FORMATS("Failed to load %s: %s\n");

namespace {

// Returns a handle that is not closed here, so addresses taken from it stay valid. A name without
// a slash is looked up along the dynamic linker's search path.
void* loadLibrary(const char* path) {
    // RTLD_NOW binds the library's symbols at once, so an unresolved one fails here with a message
    // and not in the middle of a later call. RTLD_LOCAL keeps its symbols from resolving
    // references in libraries loaded afterwards.
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        // dlerror may return null, which must not reach a %s.
        throw RuntimeError(format_error("Failed to load %s: %s\n", path, e ? e : "unknown error"));
    }
    return h;
}

}  // namespace

// The handles are function-local statics, so C++ lets one thread load a library while others wait.
// If loading throws, the static stays uninitialised and the next call tries again.
void* openssl_function(OpenSSLLibrary library, const char* name) {
    // The TLS library needs the digest one, which is loaded first.
    static void* const crypto = loadLibrary(QUANDREL_CRYPTO_LIBRARY);
    void* handle = crypto;
    if (library == OpenSSLLibrary::kSsl) {
        // Declared inside the branch, so a process that uses only digests does not load the TLS
        // library.
        static void* const ssl = loadLibrary(QUANDREL_SSL_LIBRARY);
        handle = ssl;
    }
    // Clears an earlier error, so that the message read after dlsym belongs to this lookup.
    dlerror();
    void* f = dlsym(handle, name);
    if (!f) {
        const char* e = dlerror();
        throw RuntimeError(format_error("Failed to load %s: %s\n", name, e ? e : "no such function"));
    }
    return f;
}

// params and args each come in their own parentheses, which keeps their commas within one macro
// argument. They must name the same parameters in the same order: EVP_DigestUpdate takes (ctx, d,
// cnt) in both.
#define CRYPTO(ret, name, params, args) QUANDREL_OPENSSL_FORWARD(kCrypto, ret, name, params, args)
// The tag follows the library that exports the function, not its prefix: BIO_new_ssl lives in
// libssl although the other BIO functions here are in libcrypto. Calls that OpenSSL's headers
// define as macros need the function they expand to, so SSL_set_tlsext_host_name is served by
// SSL_ctrl.
#define SSL_FN(ret, name, params, args) QUANDREL_OPENSSL_FORWARD(kSsl, ret, name, params, args)

// Digests and encodings.
CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
CRYPTO(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
CRYPTO(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
CRYPTO(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
CRYPTO(EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),
       (ctx, algorithm, properties))
CRYPTO(int, EVP_MD_get_block_size, (const EVP_MD* md), (md))
CRYPTO(const EVP_MD*, EVP_md5, (void), ())
CRYPTO(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))

// Byte streams.
CRYPTO(long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))
CRYPTO(const BIO_METHOD*, BIO_f_base64, (void), ())
CRYPTO(const BIO_METHOD*, BIO_f_buffer, (void), ())
CRYPTO(const BIO_METHOD*, BIO_s_mem, (void), ())
CRYPTO(BIO*, BIO_new, (const BIO_METHOD* type), (type))
CRYPTO(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
CRYPTO(BIO*, BIO_new_socket, (int sock, int close_flag), (sock, close_flag))
CRYPTO(int, BIO_free, (BIO * a), (a))
CRYPTO(void, BIO_free_all, (BIO * a), (a))
CRYPTO(BIO*, BIO_push, (BIO * b, BIO* append), (b, append))
CRYPTO(BIO*, BIO_pop, (BIO * b), (b))
CRYPTO(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))
CRYPTO(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))
CRYPTO(int, BIO_gets, (BIO * bp, char* buf, int size), (bp, buf, size))
CRYPTO(void, BIO_set_flags, (BIO * b, int flags), (b, flags))

// Errors.
CRYPTO(unsigned long, ERR_get_error, (void), ())
CRYPTO(void, ERR_clear_error, (void), ())
CRYPTO(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))

// Certificates and keys.
CRYPTO(X509*, d2i_X509, (X509 * *a, const unsigned char** in, long len), (a, in, len))
CRYPTO(void, X509_free, (X509 * a), (a))
CRYPTO(int, X509_STORE_add_cert, (X509_STORE * xs, X509* x), (xs, x))
CRYPTO(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ipasc), (param, ipasc))
CRYPTO(const char*, X509_verify_cert_error_string, (long n), (n))
CRYPTO(EVP_PKEY*, d2i_AutoPrivateKey, (EVP_PKEY * *a, const unsigned char** pp, long length), (a, pp, length))
CRYPTO(EVP_PKEY*, d2i_KeyParams, (int type, EVP_PKEY** a, const unsigned char** in, long length),
       (type, a, in, length))
CRYPTO(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))

// TLS clients.
SSL_FN(int, OPENSSL_init_ssl, (uint64_t opts, const OPENSSL_INIT_SETTINGS* settings), (opts, settings))
SSL_FN(const SSL_METHOD*, TLS_client_method, (void), ())
SSL_FN(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
SSL_FN(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
SSL_FN(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
SSL_FN(int, SSL_CTX_add_client_CA, (SSL_CTX * ctx, X509* x), (ctx, x))
SSL_FN(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))
SSL_FN(int, SSL_CTX_set0_tmp_dh_pkey, (SSL_CTX * ctx, EVP_PKEY* dhpkey), (ctx, dhpkey))
SSL_FN(int, SSL_CTX_set_cipher_list, (SSL_CTX * ctx, const char* str), (ctx, str))
SSL_FN(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))
SSL_FN(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
SSL_FN(int, SSL_CTX_use_PrivateKey, (SSL_CTX * ctx, EVP_PKEY* pkey), (ctx, pkey))
SSL_FN(int, SSL_CTX_use_certificate, (SSL_CTX * ctx, X509* x), (ctx, x))
SSL_FN(BIO*, BIO_new_ssl, (SSL_CTX * ctx, int client), (ctx, client))
SSL_FN(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
SSL_FN(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl))
SSL_FN(long, SSL_get_verify_result, (const SSL* ssl), (ssl))
SSL_FN(int, SSL_set1_host, (SSL * s, const char* hostname), (s, hostname))
