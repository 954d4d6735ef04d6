#ifndef BASE_HTTP_SOCKS5OPENER_H
#define BASE_HTTP_SOCKS5OPENER_H

#include <string>
#include <vector>

#include "base/http/HttpOpener.h"

// Tunnels through a SOCKS5 proxy, with user/password authentication when a
// user is configured. The target host name goes to the proxy unresolved.
// Requests marked direct and hosts under no_proxy connect directly.
class SOCKS5Opener : public HTTPOpener {
public:
    SOCKS5Opener(const TLSSettings& tls, const ProxySetting& proxy,
                 const std::vector<std::string>& noProxy = no_proxy_items());
    BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
    std::string describe() const override;

private:
    // The tunnel's handshake on a buffered proxy connection; false with the
    // reason in the response.
    bool negotiate(BIO* conn, const std::string& host, int port, HTTPResponse& response);

    ProxySetting proxy_;
    std::vector<std::string> noProxy_;
};

#endif
