/*
 * Builds a CONNECT request for the proxy, sends it on a new proxy connection and hands the
 * established tunnel to the base class for any TLS to the target. A 407 answer is run through a
 * small cursor-based parser, and if Basic is among its challenges an authenticator is installed
 * and the CONNECT is sent once more. The authenticator stays in an atomic pointer shared by the
 * threads using the opener, so later tunnels carry credentials in their first CONNECT. Each failed
 * step closes the connection it holds and leaves the outcome in the response.
 */
#include "base/http/HttpProxyOpener.h"

#include <cctype>
#include <cstring>

namespace {

const char kSeparators[] = "\"(),/:;<=>?@[\\]{} \t";
const size_t kMaxToken = 1023;

// The terminating NUL counts as a separator too, so a NUL byte inside the header text ends a
// token.
bool is_separator(char c) { return strchr(kSeparators, c) != nullptr || c == '\0'; }

std::string lower(std::string s) {
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// A cursor over one header value. It keeps only a reference to the text, which must therefore
// outlive the reader.
class ChallengeReader {
public:
    explicit ChallengeReader(const std::string& t) : t_(t) {}

    // Each turn reads one scheme and its parameters. For `Basic realm="a b", Digest nonce=1`,
    // params() stores realm, then meets Digest with no "=" after it and returns that name through
    // next, so the following turn starts with the scheme already known. On false, out may still
    // hold the challenges read before the error.
    bool read(std::vector<AuthChallenge>& out) {
        out.clear();
        skipBlanks();
        std::string next;
        bool haveNext = false;
        while (haveNext || pos_ < t_.size()) {
            AuthChallenge c;
            if (haveNext) {
                c.scheme = next;
                haveNext = false;
            } else if (!token(c.scheme)) {
                return false;
            }
            c.scheme = lower(c.scheme);
            // A blank after the scheme leads to parameters, and a comma ends a challenge that has
            // none. The end of the text is fine as well, but any other separator, as in "Basic=",
            // makes the text malformed.
            if (pos_ < t_.size() && isBlank(t_[pos_])) {
                skipBlanks();
                if (!params(c, next, haveNext)) return false;
            } else if (pos_ < t_.size()) {
                if (t_[pos_] != ',') return false;
                ++pos_;
                skipBlanks();
            }
            out.push_back(c);
        }
        return !out.empty();
    }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\t'; }
    void skipBlanks() {
        while (pos_ < t_.size() && isBlank(t_[pos_])) ++pos_;
    }
    // Stops at the separator without consuming it, so the caller decides what it means: "realm=x"
    // gives "realm" and leaves the cursor on "=". An empty token or one over 1023 characters
    // fails.
    bool token(std::string& out) {
        size_t start = pos_;
        while (pos_ < t_.size() && !is_separator(t_[pos_])) ++pos_;
        out = t_.substr(start, pos_ - start);
        return !out.empty() && out.size() <= kMaxToken;
    }
    bool quoted(std::string& out) {
        ++pos_;  // the opening quote
        out.clear();
        while (pos_ < t_.size() && t_[pos_] != '"') {
            // A backslash is dropped and the character after it taken literally, so an escaped
            // quote does not end the string. A backslash at the very end of the text has nothing
            // to escape and fails.
            if (t_[pos_] == '\\') {
                if (++pos_ >= t_.size()) return false;
            }
            out += t_[pos_++];
            if (out.size() > kMaxToken) return false;
        }
        if (pos_ >= t_.size()) return false;
        ++pos_;
        return true;
    }
    // Name=value pairs up to the end, or up to a name without "=", which is
    // the next challenge's scheme.
    bool params(AuthChallenge& c, std::string& next, bool& haveNext) {
        while (pos_ < t_.size()) {
            if (t_[pos_] == ',') {  // an empty list element
                ++pos_;
                skipBlanks();
                continue;
            }
            std::string name;
            if (!token(name)) return false;
            // Remembered because telling a parameter from a scheme means looking past the blanks.
            // read() needs the cursor back on the blank, since that is what makes it call params()
            // for the new challenge.
            const size_t afterName = pos_;
            skipBlanks();
            if (pos_ >= t_.size()) return false;
            if (t_[pos_] != '=') {
                // The next challenge's scheme: what follows it is read anew.
                pos_ = afterName;
                next = name;
                haveNext = true;
                return true;
            }
            ++pos_;
            skipBlanks();
            std::string value;
            if (pos_ < t_.size() && t_[pos_] == '"') {
                if (!quoted(value)) return false;
            } else if (!token(value)) {
                return false;
            }
            name = lower(name);
            bool seen = false;
            for (const auto& p : c.params) seen = seen || p.first == name;
            if (!seen) c.params.emplace_back(name, value);
            skipBlanks();
            // The comma between pairs is optional: "a=1 b=2" reads the same as "a=1, b=2".
            if (pos_ < t_.size() && t_[pos_] == ',') ++pos_;
            skipBlanks();
        }
        return true;
    }

    const std::string& t_;
    size_t pos_ = 0;
};

}  // namespace

bool parse_auth_challenges(const std::string& text, std::vector<AuthChallenge>& out) {
    return ChallengeReader(text).read(out);
}

// Joins user and password with a colon before encoding, so "u" and "p" travel as "Basic dTpw". A
// header already present wins, which is why sendConnect() erases the old one before each attempt.
void BasicAuth::apply(HTTPRequest& request) {
    const char* name = proxy_ ? "Proxy-Authorization" : "Authorization";
    if (request.headers.count(name)) return;
    const std::string pair = request.user + ":" + request.password;
    request.headers[name] = "Basic " + base64_encode(pair.data(), pair.size(), true);
}

HTTPProxyOpener::HTTPProxyOpener(const TLSSettings& tls, const ProxySetting& proxy,
                                 const std::vector<std::string>& noProxy)
    : HTTPOpener(tls), proxy_(proxy), noProxy_(noProxy) {}

// Frees the current authenticator; the replaced ones go with retired_. No thread may still be
// inside open() by then.
HTTPProxyOpener::~HTTPProxyOpener() { delete proxyAuth_.load(); }

std::string HTTPProxyOpener::describe() const {
    std::string d = "http://";
    if (!proxy_.user.empty()) d += proxy_.user + "@";
    d += proxy_.host;
    if (!proxy_.port.empty()) d += ":" + proxy_.port;
    return d;
}

// The exchange is atomic, so when two threads install at once each gets a different old pointer
// and none is retired twice or lost. The mutex only guards the list.
void HTTPProxyOpener::installAuth() {
    BasicAuth* old = proxyAuth_.exchange(new BasicAuth(true));
    if (old) {
        std::lock_guard<std::mutex> lock(retiredMutex_);
        retired_.emplace_back(old);
    }
}

BIO* HTTPProxyOpener::sendConnect(HTTPRequest& connect, HTTPResponse& response, bool& sentAuth) {
    BIO* conn = connectBuffered(proxy_.host, proxy_.port, response);
    if (!conn) return nullptr;
    connect.headers.erase("Proxy-Authorization");
    // Loaded once, so that the header and sentAuth agree even if another thread installs an
    // authenticator in between.
    BasicAuth* auth = proxyAuth_.load();
    if (auth) auth->apply(connect);
    sentAuth = auth != nullptr;
    // Cleared only after connecting, so the reason for a failed connection survives, while a retry
    // does not mix the first answer's headers with the second's.
    response.clear();
    // A tunnel's 2xx answer has no body: the tunnel begins right after it.
    if (!write_http_request(conn, connect) || !read_status_line(conn, response) ||
        !read_http_headers(conn, response.headers) ||
        ((response.status < 200 || response.status > 299) && !read_http_body(conn, response))) {
        HTTPOpener::closeConnection(conn);
        return nullptr;
    }
    return conn;
}

// Sends at most two CONNECTs, each on its own connection. When the proxy refuses, its status stays
// in the response for the caller.
BIO* HTTPProxyOpener::open(const HTTPRequest& request, HTTPResponse& response) {
    int port = 0;
    bool done = false;
    BIO* first = beginTunnel(request, response, noProxy_, port, done);
    if (done) return first;

    HTTPRequest connect;
    connect.method = "CONNECT";
    connect.scheme = "http";
    connect.host = proxy_.host;
    connect.port = proxy_.port;
    // These are the proxy's credentials, not the target's: BasicAuth reads them from the request
    // it is applied to.
    connect.user = proxy_.user;
    connect.password = proxy_.password;
    connect.path = request.host + ":" + std::to_string(port);
    connect.headers["Host"] = request.host;

    bool sentAuth = false;
    BIO* conn = sendConnect(connect, response, sentAuth);
    if (!conn) return nullptr;
    if (response.status == 407) {
        HTTPOpener::closeConnection(conn);
        auto h = response.headers.find("proxy-authenticate");
        if (h == response.headers.end()) return nullptr;
        std::vector<AuthChallenge> challenges;
        if (!parse_auth_challenges(h->second, challenges)) {
            response.content = "Failed to parse authentiation challenge: " + h->second + "\n";
            return nullptr;
        }
        // The refused CONNECT already carried the configured credentials, and a retry would only
        // send the same ones again.
        if (sentAuth) {
            response.content = "Proxy authentiation failed\n";
            return nullptr;
        }
        // Another thread may have answered the same challenge since this
        // CONNECT left: its credentials are tried rather than refused.
        if (!proxyAuth_.load()) {
            // Drops the proxy's page so that the unsupported schemes can be listed in its place.
            // Basic is accepted wherever it stands in the list.
            response.content.clear();
            bool basic = false;
            for (const AuthChallenge& c : challenges) {
                if (c.scheme == "basic") {
                    basic = true;
                    break;
                }
                response.content += "Unsupported authentication scheme: " + c.scheme;
            }
            if (!basic) return nullptr;
            installAuth();
        }
        conn = sendConnect(connect, response, sentAuth);
        if (!conn) return nullptr;
        if (response.status == 407) {
            // The credentials just sent were refused: say so rather than
            // leave the proxy's page as the only reason.
            HTTPOpener::closeConnection(conn);
            response.content = "Proxy authentiation failed\n";
            return nullptr;
        }
    }
    if (response.status != 200) {
        HTTPOpener::closeConnection(conn);
        return nullptr;
    }
    // What the proxy said about the CONNECT must not be taken for part of the target's answer.
    response.headers.clear();
    response.content.clear();
    return finishTunnel(conn, request, response);
}
