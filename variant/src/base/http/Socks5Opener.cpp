/*
 * Opens a tunnel by speaking the SOCKS5 handshake over a buffered connection to the proxy. The
 * opener first lets the base class settle direct and pooled routes, then checks the lengths the
 * protocol can carry, connects and negotiates. Messages are built as byte strings, sent whole, and
 * answered by replies of known length. Once the handshake succeeds, the same connection goes to
 * the base class, which adds TLS to the target where needed.
 */
#include "base/http/Socks5Opener.h"

#include <cstdio>

#include <arpa/inet.h>

#include <openssl/bio.h>

namespace {

// Indexed by the reply code minus one, so the order matters: code 1 is the first text and code 8
// the last.
const char* const kReplyTexts[] = {
    "General SOCKS server failure", "Connection not allowed by ruleset", "Network unreachable", "Host unreachable",
    "Connection refused",           "TTL expired",                       "Command not supported",
    "Address type not supported",
};

// Fails the response with the message unless it is empty (a failed read or
// write has none of its own).
bool refuse(HTTPResponse& response, const std::string& message) {
    if (!message.empty()) http_open_failed(response, message);
    return false;
}

// The flush is needed because the connection has a buffering BIO on top: without it the bytes
// could stay there while receive() waits for an answer to them.
bool send(BIO* conn, const std::string& bytes) {
    return BIO_write(conn, bytes.data(), (int)bytes.size()) == (int)bytes.size() && BIO_flush(conn) > 0;
}

// One read may return fewer bytes than asked for, so it loops until n have arrived. A closed
// connection or an error part way fails.
bool receive(BIO* conn, unsigned char* out, int n) {
    int got = 0;
    while (got < n) {
        int r = BIO_read(conn, out + got, n - got);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

// The byte is printed as signed, so 0xFF shows as -1. The longest text here is 32 characters, well
// within the buffer.
std::string version_text(const char* what, unsigned char b) {
    char buf[64];
    snprintf(buf, sizeof buf, "Unknown %s version %d\n", what, (int)(signed char)b);
    return buf;
}

}  // namespace

SOCKS5Opener::SOCKS5Opener(const TLSSettings& tls, const ProxySetting& proxy, const std::vector<std::string>& noProxy)
    : HTTPOpener(tls), proxy_(proxy), noProxy_(noProxy) {}

std::string SOCKS5Opener::describe() const {
    std::string d = "socks5://";
    if (!proxy_.user.empty()) d += proxy_.user + "@";
    d += proxy_.host;
    if (!proxy_.port.empty()) d += ":" + proxy_.port;
    return d;
}

// Runs in a fixed order: method offer, password exchange if the proxy picks it, connect request,
// reply. The user, password and host must be at most 255 bytes each, which open() checks
// beforehand.
bool SOCKS5Opener::negotiate(BIO* conn, const std::string& host, int port, HTTPResponse& response) {
    unsigned char reply[4];
    // The explicit lengths keep the zero bytes, at which a plain C string would end. Password
    // authentication (2) is offered beside none (0) only when a user is configured.
    if (!send(conn, proxy_.user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4)) ||
        !receive(conn, reply, 2))
        return refuse(response, "");
    if (reply[0] != 5) return refuse(response, version_text("SOCKS", reply[0]));
    if (reply[1] == 2) {
        // This exchange has its own version number, 1. User "ab" with password "c" is sent as 01
        // 02 61 62 01 63.
        std::string auth = "\x01";
        auth += (char)proxy_.user.size();
        auth += proxy_.user;
        auth += (char)proxy_.password.size();
        auth += proxy_.password;
        if (!send(conn, auth) || !receive(conn, reply, 2)) return refuse(response, "");
        if (reply[0] != 1) return refuse(response, version_text("basic auth", reply[0]));
        if (reply[1] != 0) return refuse(response, "Basic auth failed\n");
    } else if (reply[1] != 0) {
        return refuse(response, "Auth methods not supported\n");
    }

    std::string req("\x05\x01\x00", 3);
    unsigned char addr[16];
    // Address literals go as 4 or 16 raw bytes; anything else is sent as a name behind its length
    // byte.
    if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
        req += '\x01';
        req.append((const char*)addr, 4);
    } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
        req += '\x04';
        req.append((const char*)addr, 16);
    } else {
        req += '\x03';
        req += (char)host.size();
        req += host;
    }
    // High byte first: port 443 goes as 01 BB.
    req += (char)((port >> 8) & 0xff);
    req += (char)(port & 0xff);
    if (!send(conn, req) || !receive(conn, reply, 4)) return refuse(response, "");
    if (reply[0] != 5) return refuse(response, version_text("SOCKS", reply[0]));
    if (reply[1] != 0) {
        if (reply[1] <= 8) return refuse(response, std::string(kReplyTexts[reply[1] - 1]) + "\n");
        return refuse(response, "SOCKS protocol error\n");
    }
    if (reply[2] != 0) return refuse(response, "SOCKS protocol error\n");
    // The proxy's bound address and port are read and dropped, since left unread they would be
    // taken for the target's first bytes. IPv4 takes 4 + 2 = 6 bytes, IPv6 16 + 2 = 18, and a name
    // at most 255 + 2 = 257, which fits.
    unsigned char bound[258];
    int more = 0;
    if (reply[3] == 1) {
        more = 6;
    } else if (reply[3] == 4) {
        more = 18;
    } else if (reply[3] == 3) {
        if (!receive(conn, bound, 1)) return refuse(response, "");
        more = bound[0] + 2;
    }
    if (more > 0 && !receive(conn, bound, more)) return refuse(response, "");
    return true;
}

BIO* SOCKS5Opener::open(const HTTPRequest& request, HTTPResponse& response) {
    int port = 0;
    bool done = false;
    BIO* first = beginTunnel(request, response, noProxy_, port, done);
    if (done) return first;
    // Each travels behind a one-byte length: a longer value would be cut
    // and sent as something else.
    const struct {
        const char* what;
        const std::string& value;
    } sized[] = {{"user name", proxy_.user}, {"password", proxy_.password}, {"host name", request.host}};
    // Checked before connecting, so an oversized value costs no proxy connection.
    for (const auto& v : sized) {
        if (v.value.size() > 255) {
            http_open_failed(response, std::string("SOCKS5 ") + v.what + " longer than 255 bytes\n");
            return nullptr;
        }
    }
    BIO* conn = connectBuffered(proxy_.host, proxy_.port, response);
    if (!conn) return nullptr;
    if (!negotiate(conn, request.host, port, response)) {
        closeConnection(conn);
        return nullptr;
    }
    return finishTunnel(conn, request, response);
}
