#ifndef BASE_HTTP_HTTPPROXYOPENER_H
#define BASE_HTTP_HTTPPROXYOPENER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/HttpOpener.h"

// Adds a Basic "Authorization" (or, for a proxy, "Proxy-Authorization")
// header from the request's user and password, unless one is already set.
class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy) : proxy_(proxy) {}
    void apply(HTTPRequest& request) override;

private:
    bool proxy_;
};

// One challenge of a "Proxy-Authenticate" header: the scheme lower-cased,
// parameter names lower-cased, the first value of a name kept.
struct AuthChallenge {
    std::string scheme;
    std::vector<std::pair<std::string, std::string>> params;
};
// False when the text is malformed or holds no challenge.
bool parse_auth_challenges(const std::string& text, std::vector<AuthChallenge>& out);

// Tunnels through an HTTP proxy with CONNECT, answering a Basic challenge
// of the proxy with the configured user and password. Requests marked
// direct and hosts under no_proxy connect directly.
class HTTPProxyOpener : public HTTPOpener {
public:
    HTTPProxyOpener(const TLSSettings& tls, const ProxySetting& proxy,
                    const std::vector<std::string>& noProxy = no_proxy_items());
    ~HTTPProxyOpener() override;
    BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
    std::string describe() const override;

private:
    // Sends the CONNECT on a new proxy connection and reads the answer;
    // null when either fails. sentAuth tells whether it carried credentials.
    BIO* sendConnect(HTTPRequest& connect, HTTPResponse& response, bool& sentAuth);
    void installAuth();

    ProxySetting proxy_;
    std::vector<std::string> noProxy_;
    std::atomic<BasicAuth*> proxyAuth_{nullptr};
    // Replaced authenticators stay alive until the opener goes: another
    // thread may still be applying one it loaded just before.
    std::vector<std::unique_ptr<BasicAuth>> retired_;
    std::mutex retiredMutex_;
};

#endif
