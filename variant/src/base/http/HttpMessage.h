#ifndef BASE_HTTP_HTTPMESSAGE_H
#define BASE_HTTP_HTTPMESSAGE_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// The message layer of the remote-input client: URL splitting, the request
// and response records, writing a request and reading an answer on a
// connection (an OpenSSL BIO chain). Nothing here throws: every routine
// returns a success flag.

typedef struct bio_st BIO;

struct HTTPRequest {
    std::string method;
    std::string scheme;
    std::string host;
    std::string port;  // empty: the scheme's own
    std::string user;
    std::string password;
    std::string path;   // from the first '/' after the host
    std::string query;  // after '?', without it
    int direct = 0;     // never through a proxy
    int close = 0;      // "Connection: close", never pooled
    std::map<std::string, std::string> headers;
    std::string body;

    // parse_url into the URL fields; the method becomes "GET".
    bool parse(const std::string& url);
};

struct HTTPResponse {
    int version = 0;  // 11, 10 or 9
    int status = 0;   // 0 before an answer, 400 when the client itself failed
    std::string reason;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string content;

    void clear();
};

// Prepares every attempt of a request and follows redirects. The base class
// sends nothing of its own; signers and proxy authentication derive from it.
class HTTPAuth {
public:
    virtual ~HTTPAuth() {}
    virtual void apply(HTTPRequest& request);
    // Follows the "location" header; false, with the request unchanged, when
    // there is none or it would switch from https to plain http.
    virtual bool redirect(HTTPRequest& request, const HTTPResponse& response);
};

// The authenticator of plain remote files: stateless, shared.
HTTPAuth& no_auth();

// Never fails: text without "://" has an empty scheme.
bool parse_url(const std::string& url, std::string& scheme, std::string& host, std::string& port,
               std::string& user, std::string& password, std::string& path, std::string& query);

// False when a write or the flush fails, or when the method, target or a
// header holds a control byte or (method, target) a blank: such bytes would
// end the request line or a header early.
bool write_http_request(BIO* conn, const HTTPRequest& request);
bool read_status_line(BIO* conn, HTTPResponse& response);
bool read_http_headers(BIO* conn, std::map<std::string, std::string>& headers);
// Content-Length, then chunked; neither: the body runs to the end of the
// stream. Statuses 1xx, 204 and 304 have no body.
bool read_http_body(BIO* conn, HTTPResponse& response);
// True when the answer's body ends only with the stream, so the connection
// cannot be reused.
bool body_ends_with_stream(const HTTPResponse& response);
// A status that never carries a body.
bool status_without_body(int status);

// Request and answer of a failed exchange on standard error, credentials
// masked and the target shown through the command-line redaction.
void http_debug_dump(const HTTPRequest& request, const HTTPResponse& response);

// scheme://[host][:port]path[?query] without user information.
std::string request_url(const HTTPRequest& request);

std::string base64_encode(const void* data, size_t n, bool noLineBreaks);
// Decoded byte count (0 or less when nothing decodes); out is resized to the
// length of the text and not shrunk.
int base64_decode(const std::string& text, std::vector<unsigned char>& out);

#endif
