// The TLS server functions of the tests' HTTPS server, forwarded to the
// OpenSSL the library loads on first use (it is not linked).
#include <openssl/ssl.h>

#include "base/OpenSSLFunctions.h"

#define SSL_FN(ret, name, params, args) QUANDREL_OPENSSL_FORWARD(kSsl, ret, name, params, args)

SSL_FN(const SSL_METHOD*, TLS_server_method, (void), ())
SSL_FN(long, SSL_CTX_callback_ctrl, (SSL_CTX * ctx, int cmd, void (*fp)(void)), (ctx, cmd, fp))
SSL_FN(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type), (ctx, file, type))
SSL_FN(int, SSL_CTX_use_certificate_file, (SSL_CTX * ctx, const char* file, int type), (ctx, file, type))
SSL_FN(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
SSL_FN(void, SSL_free, (SSL * ssl), (ssl))
SSL_FN(int, SSL_set_fd, (SSL * s, int fd), (s, fd))
SSL_FN(SSL_CTX*, SSL_set_SSL_CTX, (SSL * ssl, SSL_CTX* ctx), (ssl, ctx))
SSL_FN(int, SSL_accept, (SSL * ssl), (ssl))
SSL_FN(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))
SSL_FN(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
SSL_FN(int, SSL_shutdown, (SSL * s), (s))
SSL_FN(const char*, SSL_get_servername, (const SSL* s, const int type), (s, type))
