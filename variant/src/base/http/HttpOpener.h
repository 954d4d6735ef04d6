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
    // The route: "DIRECT" here.
    virtual std::string describe() const;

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
    BIO* connect(const std::string& host, const std::string& port, HTTPResponse& response);
    BIO* startTls(BIO* conn, const std::string& host, HTTPResponse& response);
    BIO* takeConnection(const std::string& key);

private:
    bool setupTls(const TLSSettings& tls);

    SSL_CTX* ctx_ = nullptr;
    std::string tlsError_;  // why there is no context
    std::multimap<std::string, BIO*> pool_;
    std::mutex poolMutex_;
};

// The opener chosen while proxies cannot be used yet: a proxy named by the
// environment fails every request that is not direct, rather than letting
// it leave by another route.
class ProxyUnavailableOpener : public HTTPOpener {
public:
    ProxyUnavailableOpener(const TLSSettings& tls, const std::string& scheme, const std::string& host,
                           const std::string& port, const std::string& user);
    BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
    std::string describe() const override;

private:
    std::string scheme_, host_, port_, user_;
};

// The opener for the proxy environment (http_proxy, else HTTP_PROXY).
HTTPOpener* make_opener(const TLSSettings& tls);

#endif
