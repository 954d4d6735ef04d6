#ifndef BASE_HTTP_HTTPOPENER_H
#define BASE_HTTP_HTTPOPENER_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/HttpMessage.h"

typedef struct ssl_ctx_st SSL_CTX;

// The TLS settings of a client, certificates and keys in DER form; empty
// strings mean none.
struct TLSSettings {
    std::string ca_cert;
    std::string client_cert;
    std::string private_key;
    std::string dh_params;
    const std::vector<std::string>* extra_cas = nullptr;
};

// Bound on connecting and on every read or write of a connection, in
// milliseconds (60 s unless set); a stalled server then fails the attempt
// instead of hanging the run.
void http_set_timeout_ms(int ms);
int http_timeout_ms();

// Turns the target of a request into a ready connection: a BIO chain with a
// buffering BIO on top, TLS below it for "https", and a socket at the
// bottom. Idle connections wait in a pool keyed by host and port text for
// the next request to the same place.
class HTTPOpener {
public:
    explicit HTTPOpener(const TLSSettings& tls);
    virtual ~HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;

    // A pooled or new connection; null with the reason in the response.
    virtual BIO* open(const HTTPRequest& request, HTTPResponse& response);
    // The route: "DIRECT" here. Never holds a password.
    virtual std::string describe() const;

    // Bound on connecting and on each read or write of this opener's
    // connections, in milliseconds; 0 follows http_timeout_ms().
    void setTimeoutMs(int ms) { timeoutMs_ = ms; }
    int timeoutMs() const;

    // Pools the connection when the request, the answer's version and its
    // "connection" header allow it and the socket is quiet; closes it
    // otherwise.
    void releaseConnection(BIO* conn, const HTTPRequest& request, const HTTPResponse& response);
    static void closeConnection(BIO* conn);
    // Idle connections waiting under a key (tests and diagnostics).
    size_t pooled(const std::string& key);

    static std::string poolKey(const HTTPRequest& request);

protected:
    BIO* openDirect(const HTTPRequest& request, HTTPResponse& response);
    // A plain socket connection; virtual so that tests can send named hosts
    // to loopback servers.
    virtual BIO* connect(const std::string& host, const std::string& port, HTTPResponse& response);
    BIO* startTls(BIO* conn, const std::string& host, HTTPResponse& response);
    BIO* takeConnection(const std::string& key);

    // The first steps of a tunnelled route. Direct requests and bypassed
    // hosts take the direct route, a pooled tunnel is reused, an unknown
    // port fails: then `done` is set and the result is final. Otherwise the
    // target's port number is in `port` and a tunnel is to be built.
    BIO* beginTunnel(const HTTPRequest& request, HTTPResponse& response, const std::vector<std::string>& noProxy,
                     int& port, bool& done);
    // A plain buffered connection to a proxy.
    BIO* connectBuffered(const std::string& host, const std::string& port, HTTPResponse& response);
    // The established tunnel, with TLS to the target for "https", under a
    // fresh buffering BIO.
    BIO* finishTunnel(BIO* conn, const HTTPRequest& request, HTTPResponse& response);

private:
    bool setupTls(const TLSSettings& tls);

    SSL_CTX* ctx_ = nullptr;
    std::string tlsError_;  // why there is no context
    std::multimap<std::string, BIO*> pool_;
    std::mutex poolMutex_;
    int timeoutMs_ = 0;
};

// Status 400, "Failed to open connection" and the detail text.
void http_open_failed(HTTPResponse& response, const std::string& detail);
// The port number of a port text: digits, or a TCP service name; -1 when
// neither.
int http_port_number(const std::string& portText);
// A buffering BIO on top of the chain; null (chain freed) when none can be
// made.
BIO* http_buffered(BIO* chain);

// A proxy named by http_proxy or HTTP_PROXY, split into its parts. Without
// a port the port text is the scheme ("socks5" is then looked up as a
// service name).
struct ProxySetting {
    std::string scheme, host, port, user, password;
};
ProxySetting parse_proxy_setting(const std::string& value);

// The no_proxy (else NO_PROXY) items, blanks trimmed, empty ones dropped.
std::vector<std::string> no_proxy_items();
// True when the host is one of the items or lies inside one of them, label
// by label and without regard to case ("b.c" and ".b.c" match x.b.c but not
// ab.c); "*" matches every host.
bool bypass_proxy(const std::string& host, const std::vector<std::string>& items);

// The opener for the proxy environment (http_proxy, else HTTP_PROXY). A
// proxy of a scheme that cannot be used is ignored with a warning.
HTTPOpener* make_opener(const TLSSettings& tls);

#endif
