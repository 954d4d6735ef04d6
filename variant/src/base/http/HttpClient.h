#ifndef BASE_HTTP_HTTPCLIENT_H
#define BASE_HTTP_HTTPCLIENT_H

#include <memory>
#include <string>
#include <vector>

#include "base/http/HttpMessage.h"
#include "base/http/HttpOpener.h"

// The HTTP/1.1 client of remote inputs: TLS settings, the opener chosen
// from the proxy environment, and the request loop (authentication,
// redirects, back-off on 429). Safe to use from many threads at once with
// distinct requests and responses.
class HTTPClient {
public:
    HTTPClient(const std::string& ca_cert = std::string(), const std::string& client_cert = std::string(),
               const std::string& private_key = std::string(), const std::string& dh_params = std::string(),
               const std::vector<std::string>* extra_cas = nullptr);
    // A client over the given opener (owned), whatever the environment says.
    explicit HTTPClient(HTTPOpener* opener);
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Up to 5 attempts: redirects are followed and 429 answers waited out.
    // True when the last attempt got an answer (whatever its status); false
    // when none came, the response then holding status 400 and the reason.
    bool request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);
    // One request and its answer on one connection.
    bool exchange(HTTPRequest& request, HTTPResponse& response);

    HTTPOpener& opener() { return *opener_; }

private:
    TLSSettings tls_;
    std::unique_ptr<HTTPOpener> opener_;
};

// The client every remote file shares, made on first use and kept until
// the process ends; its route is logged then.
HTTPClient& remote_client();

#endif
