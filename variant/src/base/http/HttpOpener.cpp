/*
 * Opens, secures and pools the connections that requests travel on. An opener first looks in its
 * pool under host and port; failing that it resolves the host, connects within a time-out, adds
 * TLS for https and puts a buffering BIO on top. Pooled connections are stored with those layers
 * in place, and a mutex guards the pool. The tunnel helpers split the same path in steps, so that
 * a proxy handshake can run between connecting and TLS. The kind of opener is chosen from the
 * proxy environment, and failures are reported through the response.
 */
#include "base/http/HttpOpener.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/Logger.h"
#include "base/StringUtil.h"
#include "base/http/HttpProxyOpener.h"
#include "base/http/Socks5Opener.h"

namespace {

// Atomic because it may be set while other threads are opening connections.
std::atomic<int> g_timeout_ms{60000};

Logger logger("HTTP");

void fail(HTTPResponse& response, const std::string& detail) { http_open_failed(response, detail); }

// The queued TLS library errors as text, the queue emptied.
std::string tls_errors() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += buf;
        out += "\n";
    }
    return out;
}

// A zero-timeout poll: true when the socket has something to read, has
// reached its end or failed, so an idle connection can no longer be used.
bool socket_readable(BIO* conn) {
    int fd = -1;
    // Without a descriptor the state cannot be checked, so the connection counts as unusable.
    if (BIO_get_fd(conn, &fd) <= 0 || fd < 0) return true;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    // A failed poll (-1) also counts as readable: the caller then drops the connection, which
    // costs only a new one.
    return r != 0;
}

// Bounds each blocking read and write on the socket. 1500 ms becomes 1 s and 500000 microseconds,
// since tv_usec must stay below a million.
void set_io_timeouts(int fd, int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// connect() bounded by the time-out; 0, or -1 with errno set.
int connect_bounded(int fd, const struct sockaddr* addr, socklen_t len, int ms) {
    // The socket is made non-blocking just for the connect and gets its old flags back on success,
    // as the BIOs on top expect blocking calls. On failure the flags stay changed, and the caller
    // closes the descriptor.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = ::connect(fd, addr, len);
    if (rc < 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int r;
        do {
            r = poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0) return -1;
        // A writable socket only means that the attempt is over; SO_ERROR tells whether it
        // succeeded.
        int err = 0;
        socklen_t elen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) return -1;
        if (err) {
            errno = err;
            return -1;
        }
        rc = 0;
    }
    if (rc < 0) return -1;
    return fcntl(fd, F_SETFL, flags);
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void process_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // A peer that closes while we write must fail the write, not kill us.
        signal(SIGPIPE, SIG_IGN);
    });
}

// Returns a new certificate the caller must free, or null when the bytes are not DER. d2i_X509
// advances the pointer it is given, so it gets a local copy.
X509* parse_der_cert(const std::string& der) {
    const unsigned char* p = (const unsigned char*)der.data();
    return d2i_X509(nullptr, &p, (long)der.size());
}

}  // namespace

// Zero or a negative value brings back the default of 60000 ms.
void http_set_timeout_ms(int ms) { g_timeout_ms.store(ms > 0 ? ms : 60000); }
int http_timeout_ms() { return g_timeout_ms.load(); }

void http_open_failed(HTTPResponse& response, const std::string& detail) {
    response.status = 400;
    response.reason = "Failed to open connection";
    response.content = detail;
}

// Accepts digits or a service name: "8443" gives 8443, "https" is looked up in the services
// database, and "70000", "123456" and an empty text give -1. The length limit keeps atoi from
// overflowing.
int http_port_number(const std::string& portText) {
    if (portText.empty()) return -1;
    if (portText.find_first_not_of("0123456789") == std::string::npos) {
        if (portText.size() > 5) return -1;
        int n = atoi(portText.c_str());
        return n <= 65535 ? n : -1;
    }
    struct servent entry, *found = nullptr;
    char buf[1024];
    if (getservbyname_r(portText.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) return -1;
    // The services entry holds the port in network byte order.
    return ntohs((uint16_t)found->s_port);
}

// Takes over the chain: on failure it is freed here, so callers must not touch it after a null
// result. The buffer serves line reads and gathers small writes until a flush.
BIO* http_buffered(BIO* chain) {
    BIO* buf = BIO_new(BIO_f_buffer());
    if (!buf) {
        BIO_free_all(chain);
        return nullptr;
    }
    return BIO_push(buf, chain);
}

// A positive time-out of this opener wins over the one shared by the process.
int HTTPOpener::timeoutMs() const { return timeoutMs_ > 0 ? timeoutMs_ : g_timeout_ms.load(); }

// Failed TLS set-up does not fail the constructor: plain http still works, and startTls reports
// the text saved here when https is asked for.
HTTPOpener::HTTPOpener(const TLSSettings& tls) {
    process_setup();
    if (!setupTls(tls)) {
        // A context that failed part-way may lack the trust it was asked to
        // have: better no https at all.
        tlsError_ = "TLS set-up failed: " + tls_errors();
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

HTTPOpener::~HTTPOpener() {
    std::lock_guard<std::mutex> lock(poolMutex_);
    for (auto& e : pool_) BIO_free_all(e.second);
    pool_.clear();
    SSL_CTX_free(ctx_);
}

bool HTTPOpener::setupTls(const TLSSettings& tls) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    if (!SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION)) return false;
    // Restricts TLS 1.2 suites when a private CA is given; the TLS 1.3 suites are configured
    // separately and are not affected.
    if (!tls.ca_cert.empty() && !SSL_CTX_set_cipher_list(ctx_, "AESGCM")) return false;
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
    // The system's trusted roots are loaded as well, so the CA certificates below add to them
    // rather than replace them.
    if (!SSL_CTX_set_default_verify_paths(ctx_)) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    if (!tls.ca_cert.empty()) {
        X509* ca = parse_der_cert(tls.ca_cert);
        if (!ca) return false;
        bool ok = X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(ctx_, ca) == 1;
        // The context keeps what it needs of the certificate, so our reference is released whether
        // or not the calls succeeded.
        X509_free(ca);
        if (!ok) return false;
    }
    if (tls.extra_cas) {
        // An extra certificate that does not parse is skipped, whereas a bad ca_cert fails the
        // whole set-up. The error queue is cleared so that a later failure is not blamed on it.
        for (const std::string& der : *tls.extra_cas) {
            X509* c = parse_der_cert(der);
            if (!c) {
                ERR_clear_error();
                continue;
            }
            X509_STORE_add_cert(store, c);
            X509_free(c);
        }
    }
    // With no callback, a server certificate that fails verification ends the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!tls.client_cert.empty()) {
        X509* c = parse_der_cert(tls.client_cert);
        bool ok = c && SSL_CTX_use_certificate(ctx_, c) == 1;
        X509_free(c);
        if (!ok) return false;
    }
    // Comes after the certificate, so OpenSSL can refuse a key that does not belong to it.
    if (!tls.private_key.empty()) {
        const unsigned char* p = (const unsigned char*)tls.private_key.data();
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, (long)tls.private_key.size());
        bool ok = key && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
        EVP_PKEY_free(key);
        if (!ok) return false;
    }
    if (!tls.dh_params.empty()) {
        const unsigned char* p = (const unsigned char*)tls.dh_params.data();
        EVP_PKEY* dh = d2i_KeyParams(EVP_PKEY_DH, nullptr, &p, (long)tls.dh_params.size());
        if (!dh) return false;
        // On success the context owns the parameters, so they are freed here only when the call
        // fails.
        if (SSL_CTX_set0_tmp_dh_pkey(ctx_, dh) != 1) {
            EVP_PKEY_free(dh);
            return false;
        }
    }
    return true;
}

// Must yield the same text as the lookups in openDirect and beginTunnel. Host "h" over https
// without a port gives "h:https", while an explicit 443 gives "h:443", a separate entry.
std::string HTTPOpener::poolKey(const HTTPRequest& request) {
    return request.host + ":" + (request.port.empty() ? request.scheme : request.port);
}

// Tries the resolved addresses in turn and returns the first that connects. The time-out applies
// to each address: three silent ones at 60 s take 180 s. If none works, the message names the last
// failure.
BIO* HTTPOpener::connect(const std::string& host, const std::string& port, HTTPResponse& response) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        fail(response, "Failed to resolve hostname " + host + ": " + gai_strerror(rc) + "\n");
        return nullptr;
    }
    const char* stage = "connect";
    int err = 0;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            stage = "create socket";
            err = errno;
            continue;
        }
        if (connect_bounded(fd, ai->ai_addr, ai->ai_addrlen, timeoutMs()) < 0) {
            stage = "connect";
            // Saved before close, which may change errno.
            err = errno;
            ::close(fd);
            continue;
        }
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
            stage = "turn on keepalive";
            err = errno;
            ::close(fd);
            continue;
        }
        // A silent peer is given up after about 600 + 8 * 75 = 1200 s. These settings are tuning,
        // so unlike SO_KEEPALIVE itself their failure is ignored.
        int idle = 600, intvl = 75, cnt = 8;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        set_io_timeouts(fd, timeoutMs());
        freeaddrinfo(res);
        // BIO_CLOSE makes the BIO own the descriptor; until it exists we must close the descriptor
        // ourselves.
        BIO* b = BIO_new_socket(fd, BIO_CLOSE);
        if (!b) {
            ::close(fd);
            fail(response, "Failed to connect: out of memory\n");
        }
        return b;
    }
    freeaddrinfo(res);
    fail(response, std::string("Failed to ") + stage + ": " + strerror(err) + "\n");
    return nullptr;
}

// Owns conn from the call on: every failure path frees it, and on success it lies beneath the
// returned chain.
BIO* HTTPOpener::startTls(BIO* conn, const std::string& host, HTTPResponse& response) {
    if (!ctx_) {
        BIO_free_all(conn);
        fail(response, tlsError_);
        return nullptr;
    }
    ERR_clear_error();
    BIO* sslb = BIO_new_ssl(ctx_, 1);
    SSL* ssl = nullptr;
    // The two BIOs are not linked yet and have to be freed separately; after the push below,
    // freeing the chain covers both.
    if (!sslb || BIO_get_ssl(sslb, &ssl) <= 0 || !ssl) {
        BIO_free(sslb);
        BIO_free_all(conn);
        fail(response, "TLS layer could not be created: " + tls_errors());
        return nullptr;
    }
    bool named;
    // Server name indication carries host names, not addresses, so an address is only checked
    // against the IP entries of the certificate.
    if (is_ip_literal(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        // Servers with several names pick their certificate by this name.
        named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    BIO* chain = BIO_push(sslb, conn);
    if (!named) {
        BIO_free_all(chain);
        fail(response, "TLS host name " + host + " cannot be checked: " + tls_errors());
        return nullptr;
    }
    if (BIO_do_handshake(chain) <= 0) {
        std::string why;
        // Read before the chain is freed, because ssl belongs to it. It separates a rejected
        // certificate from other handshake failures.
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v) + "\n";
        why += tls_errors();
        BIO_free_all(chain);
        fail(response, "TLS handshake with " + host + " failed: " + why);
        return nullptr;
    }
    return chain;
}

// Removing the entry under the lock gives this thread sole use of the connection, so the check can
// run unlocked. Dead ones are freed and the search goes on until a usable one is found or none is
// left.
BIO* HTTPOpener::takeConnection(const std::string& key) {
    for (;;) {
        BIO* conn = nullptr;
        {
            std::lock_guard<std::mutex> lock(poolMutex_);
            auto it = pool_.find(key);
            if (it == pool_.end()) return nullptr;
            conn = it->second;
            pool_.erase(it);
        }
        if (!socket_readable(conn)) return conn;
        BIO_free_all(conn);
    }
}

BIO* HTTPOpener::openDirect(const HTTPRequest& request, HTTPResponse& response) {
    const std::string port = request.port.empty() ? request.scheme : request.port;
    // A pooled connection already carries its TLS and buffering layers and is returned as it is.
    if (BIO* pooled = takeConnection(request.host + ":" + port)) return pooled;
    BIO* conn = connect(request.host, port, response);
    if (!conn) return nullptr;
    if (request.scheme == "https") {
        conn = startTls(conn, request.host, response);
        if (!conn) return nullptr;
    }
    BIO* chain = http_buffered(conn);
    if (!chain) fail(response, "Failed to connect: out of memory\n");
    return chain;
}

BIO* HTTPOpener::open(const HTTPRequest& request, HTTPResponse& response) { return openDirect(request, response); }

// First step of opening through a proxy. When done is true the result is final, even if null: a
// direct or pooled connection, or a failure. When it is false the caller has to build the tunnel,
// and port holds the target's number.
BIO* HTTPOpener::beginTunnel(const HTTPRequest& request, HTTPResponse& response,
                             const std::vector<std::string>& noProxy, int& port, bool& done) {
    done = true;
    if (request.direct || bypass_proxy(request.host, noProxy)) return openDirect(request, response);
    const std::string portText = request.port.empty() ? request.scheme : request.port;
    port = http_port_number(portText);
    if (port < 0) {
        fail(response, "Unknown port " + portText + "\n");
        return nullptr;
    }
    BIO* pooled = takeConnection(request.host + ":" + portText);
    done = pooled != nullptr;
    return pooled;
}

BIO* HTTPOpener::connectBuffered(const std::string& host, const std::string& port, HTTPResponse& response) {
    BIO* conn = connect(host, port, response);
    if (!conn) return nullptr;
    conn = http_buffered(conn);
    if (!conn) fail(response, "Failed to connect: out of memory\n");
    return conn;
}

// Last step, once the proxy has agreed to the tunnel. For https the buffer is taken off so that
// TLS sits directly on the socket, then a new one goes on top. Bytes still in the old buffer are
// lost, so the proxy's answer must have been read in full. The certificate is checked against the
// target host, not the proxy.
BIO* HTTPOpener::finishTunnel(BIO* conn, const HTTPRequest& request, HTTPResponse& response) {
    if (request.scheme != "https") return conn;
    BIO* socket = BIO_pop(conn);
    BIO_free(conn);
    BIO* tls = startTls(socket, request.host, response);
    if (!tls) return nullptr;
    BIO* chain = http_buffered(tls);
    if (!chain) fail(response, "Failed to connect: out of memory\n");
    return chain;
}

std::string HTTPOpener::describe() const { return "DIRECT"; }

void HTTPOpener::closeConnection(BIO* conn) { BIO_free_all(conn); }

// Pools the connection only if the next answer would start at its next byte. Either side asking to
// close, a version up to 1.0, a body that ran to the end of the stream, or leftover bytes rule
// that out. HEAD skips the body test because no body was read.
void HTTPOpener::releaseConnection(BIO* conn, const HTTPRequest& request, const HTTPResponse& response) {
    auto c = response.headers.find("connection");
    if (request.close || response.version <= 10 || (c != response.headers.end() && c->second == "close") ||
        (request.method != "HEAD" && body_ends_with_stream(response)) || BIO_pending(conn) > 0 || socket_readable(conn)) {
        BIO_free_all(conn);
        return;
    }
    std::lock_guard<std::mutex> lock(poolMutex_);
    pool_.emplace(poolKey(request), conn);
}

size_t HTTPOpener::pooled(const std::string& key) {
    std::lock_guard<std::mutex> lock(poolMutex_);
    return pool_.count(key);
}

// Without a scheme "http" is assumed, and without a port the scheme's name stands in for it.
// "u:p@h:1080" gives user "u", password "p", host "h" and port "1080"; "h" alone gives port
// "http".
ProxySetting parse_proxy_setting(const std::string& value) {
    ProxySetting p;
    std::string rest = value;
    p.scheme = "http";
    size_t mark = rest.find("://");
    if (mark != std::string::npos) {
        p.scheme = rest.substr(0, mark);
        rest = rest.substr(mark + 3);
    }
    size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.resize(slash);
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        p.user = rest.substr(0, at);
        size_t c = p.user.find(':');
        if (c != std::string::npos) {
            p.password = p.user.substr(c + 1);
            p.user.resize(c);
        }
        rest = rest.substr(at + 1);
    }
    p.host = rest;
    p.port = p.scheme;
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        p.host = rest.substr(0, colon);
        p.port = rest.substr(colon + 1);
    }
    return p;
}

// The lower-case variable wins even when it is set but empty. The value " a, ,b" yields "a" and
// "b".
std::vector<std::string> no_proxy_items() {
    const char* value = getenv("no_proxy");
    if (!value) value = getenv("NO_PROXY");
    std::vector<std::string> items;
    if (!value) return items;
    for (std::string item : split_by_char(value, ',')) {
        size_t a = item.find_first_not_of(" \t");
        if (a == std::string::npos) continue;  // an empty item names no host
        size_t b = item.find_last_not_of(" \t");
        items.push_back(item.substr(a, b - a + 1));
    }
    return items;
}

bool bypass_proxy(const std::string& host, const std::vector<std::string>& items) {
    for (const std::string& raw : items) {
        if (raw == "*") return true;
        // An address is one host, not a domain of labels.
        if (is_ip_literal(host)) {
            if (host == raw) return true;
            continue;
        }
        std::string item = raw[0] == '.' ? raw.substr(1) : raw;
        if (item.empty() || host.size() < item.size()) continue;
        if (strcasecmp(host.c_str() + host.size() - item.size(), item.c_str()) != 0) continue;
        // The suffix must start at a label: item "b.c" matches "b.c" and "a.b.c", where index 5 -
        // 3 - 1 = 1 is a dot, but not "xb.c".
        if (host.size() == item.size() || host[host.size() - item.size() - 1] == '.') return true;
    }
    return false;
}

// The caller owns the result. The environment is read here, so later changes to it do not affect
// an existing opener. The same variable serves http and https targets.
HTTPOpener* make_opener(const TLSSettings& tls) {
    const char* value = getenv("http_proxy");
    if (!value) value = getenv("HTTP_PROXY");
    if (!value) return new HTTPOpener(tls);
    ProxySetting p = parse_proxy_setting(value);
    if (p.scheme == "http") return new HTTPProxyOpener(tls, p);
    if (p.scheme == "socks" || p.scheme == "socks5") return new SOCKS5Opener(tls, p);
    static std::once_flag warned;
    std::call_once(warned, [&] {
        logger.warn("A proxy of scheme %s cannot be used: remote inputs connect directly", p.scheme.c_str());
    });
    return new HTTPOpener(tls);
}
