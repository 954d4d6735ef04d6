/*
 * Sends a request over a connection from an opener and repeats it when the answer is a redirect or
 * a 429. The loop lets the authenticator prepare an attempt, runs a single exchange, then decides
 * from the status whether to go round again. An exchange owns the connection it opened until it
 * frees it or gives it back to the opener, which may keep it for a later request.
 */
#include "base/http/HttpClient.h"

#include <chrono>
#include <thread>

#include <openssl/err.h>

#include "base/Logger.h"
#include <unistd.h>

HTTPClient::HTTPClient(const std::string& ca_cert, const std::string& client_cert, const std::string& private_key,
                       const std::string& dh_params, const std::vector<std::string>* extra_cas) {
    tls_.ca_cert = ca_cert;
    tls_.client_cert = client_cert;
    tls_.private_key = private_key;
    tls_.dh_params = dh_params;
    tls_.extra_cas = extra_cas;
    opener_.reset(make_opener(tls_));
}

HTTPClient::HTTPClient(HTTPOpener* opener) : opener_(opener) {}

HTTPClient::~HTTPClient() {}

bool HTTPClient::request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth) {
    request.headers["Connection"] = request.close ? "close" : "keep-alive";
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A redirect may have moved the request to another host.
        request.headers["Host"] = request.host;
        response.headers.clear();
        response.content.clear();
        auth.apply(request);
        if (!exchange(request, response)) return false;
        int s = response.status;
        if (s == 301 || s == 302 || s == 303 || s == 307) {
            if (!auth.redirect(request, response)) return true;
            continue;
        }
        // The wait depends on the process id alone: pid 4237 gives 37 * 10 = 370 ms, and the range
        // is 0 to 990 ms.
        if (s == 429) {
            // Processes of one job spread their retries over a second.
            std::this_thread::sleep_for(std::chrono::milliseconds((getpid() % 100) * 10));
            continue;
        }
        return true;
    }
    // The last attempt also ended in a redirect or a 429. That answer stays in the response, so
    // callers must check the status.
    return true;
}

bool HTTPClient::exchange(HTTPRequest& request, HTTPResponse& response) {
    if (request.scheme != "http" && request.scheme != "https") {
        response.status = 400;
        response.reason = "Unknown scheme " + request.scheme;
        return false;
    }
    response.clear();
    ERR_clear_error();
    BIO* conn = opener_->open(request, response);
    if (!conn) {
        if (response.status == 0) {
            response.status = 400;
            response.reason = "Failed to open connection";
            std::string text;
            unsigned long e;
            while ((e = ERR_get_error()) != 0) {
                char buf[256];
                ERR_error_string_n(e, buf, sizeof buf);
                text += buf;
                text += "\n";
            }
            response.content = text;
        }
        return false;
    }
    // An answer to HEAD may announce a length but carries no body, so reading one would wait for
    // bytes that do not come.
    bool ok = write_http_request(conn, request) && read_status_line(conn, response) &&
              read_http_headers(conn, response.headers) && (request.method == "HEAD" || read_http_body(conn, response));
    if (!ok) {
        // Unread bytes of a broken answer would be taken for the start of the next one, so this
        // connection must not be pooled.
        HTTPOpener::closeConnection(conn);
        return false;
    }
    opener_->releaseConnection(conn, request, response);
    return true;
}

HTTPClient& remote_client() {
    // Never destroyed: worker threads may still be reading at exit.
    static HTTPClient* client = [] {
        HTTPClient* c = new HTTPClient();
        Logger("HTTP").info("Remote input route: %s", c->opener().describe().c_str());
        return c;
    }();
    return *client;
}
