/*
 * Turns request records into HTTP/1.1 bytes on a BIO and parses the answer back into a response
 * record. An answer has to be read in order from one connection: status line, headers, then body,
 * because the body reader picks its framing from the status and the lower-cased headers already
 * stored. Line reads and body reads share the same BIO, so what one leaves unread the next one
 * sees. URL splitting, the default redirect rule, a masked debug dump and Base64 helpers stand
 * beside this and keep no state between calls.
 */
#include "base/http/HttpMessage.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "base/Redact.h"

namespace {

const int kLineMax = 1023;
const int kPiece = 1024;

// One line into buf (at most 1022 bytes, '\n' kept); the count, or 0 or less
// at end of stream or on error.
int read_line(BIO* conn, char* buf) {
    int n = BIO_gets(conn, buf, kLineMax);
    if (n <= 0) buf[0] = 0;
    return n;
}

// Removes a run of CR and LF bytes, so both "\r\n" and a bare "\n" end a line; n is lowered to
// match and becomes 0 for a blank line.
void strip_line_end(char* buf, int& n) {
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n')) buf[--n] = 0;
}

// With blankToo set, spaces and tabs are refused as well, as the request line is split at blanks.
// Without it a tab passes, since header values may hold one. The unsigned char keeps bytes from
// 0x80 up out of the control range.
bool has_control(const std::string& s, bool blankToo) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            if (c == '\t' && !blankToo) continue;
            return true;
        }
        if (blankToo && c == ' ') return true;
    }
    return false;
}

// Appends exactly n bytes to out. A body of 2.5 MiB is read in slices of 1048576, 1048576 and
// 524288 bytes. A negative n is refused and 0 succeeds without reading.
bool read_fixed_body(BIO* conn, long long n, std::string& out) {
    if (n < 0) return false;
    // Straight into the result, a slice at a time: large reads pass the
    // buffering BIO and take whole TLS records, while a length the stream
    // never delivers grows the result only as bytes arrive.
    const long long kSlice = 1 << 20;
    while (n > 0) {
        const size_t old = out.size();
        const size_t slice = (size_t)(n < kSlice ? n : kSlice);
        out.resize(old + slice);
        size_t got = 0;
        while (got < slice) {
            int r = BIO_read(conn, &out[old + got], (int)(slice - got));
            if (r <= 0) {
                // Drop the part of the slice that was not filled, so that out ends with the last
                // byte received.
                out.resize(old + got);
                return false;
            }
            got += (size_t)r;
        }
        n -= (long long)slice;
    }
    return true;
}

// Takes a clean end of the stream (0) as the end of the body and a negative result as a failure;
// what arrived before the failure stays in out.
bool read_to_end(BIO* conn, std::string& out) {
    char piece[kPiece];
    for (;;) {
        int r = BIO_read(conn, piece, kPiece);
        if (r == 0) return true;
        if (r < 0) return false;
        out.append(piece, r);
    }
}

bool read_chunked_body(BIO* conn, std::string& out) {
    char line[kLineMax];
    for (;;) {
        if (read_line(conn, line) <= 0) return true;
        // Chunk extensions after ';' stop the hex digits.
        unsigned long long size = strtoull(line, nullptr, 16);
        // A size above the range of long long turns negative in the cast and is refused there; a
        // number too big for strtoull becomes its maximum, which casts to -1.
        if (!read_fixed_body(conn, (long long)size, out)) return false;
        // The line end after the chunk's data is not counted in its size. It must be consumed, or
        // the next size line would read as empty and give 0.
        if (read_line(conn, line) <= 0) return false;
        if (size == 0) return true;
    }
}

// Ignores case because request header names keep the spelling their caller gave them.
bool is_credential_header(const std::string& name) {
    static const char* const names[] = {"Authorization", "Proxy-Authorization", "X-Amz-Security-Token",
                                        "X-OSS-Security-Token"};
    for (const char* n : names)
        if (strcasecmp(name.c_str(), n) == 0) return true;
    return false;
}

}  // namespace

// The status has to go back to 0: the client takes 0 after a failed open to mean that no reason
// was recorded yet.
void HTTPResponse::clear() {
    version = 0;
    status = 0;
    reason.clear();
    headers.clear();
    content.clear();
}

// Touches the URL fields and the method; headers, body and the direct and close flags keep their
// earlier values.
bool HTTPRequest::parse(const std::string& url) {
    bool ok = parse_url(url, scheme, host, port, user, password, path, query);
    method = "GET";
    return ok;
}

void HTTPAuth::apply(HTTPRequest&) {}

// A location without "://" replaces the path alone and keeps scheme, host and port. An absolute
// one replaces all four: https with "h:8443/x" gives host "h", port "8443" and path "/x".
bool HTTPAuth::redirect(HTTPRequest& request, const HTTPResponse& response) {
    auto it = response.headers.find("location");
    if (it == response.headers.end() || it->second.empty()) return false;
    const std::string& loc = it->second;
    size_t mark = loc.find("://");
    if (mark == std::string::npos) {
        request.path = loc;
        return true;
    }
    std::string scheme = loc.substr(0, mark);
    // This test comes before the first assignment, so a refused redirect leaves the request as it
    // was.
    if (request.scheme == "https" && scheme != "https") return false;
    std::string rest = loc.substr(mark + 3);
    size_t slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    // A location without a path names the server's root.
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = authority.find(':');
    request.scheme = scheme;
    request.host = colon == std::string::npos ? authority : authority.substr(0, colon);
    // An empty port makes the connection code fall back to the scheme's own, instead of keeping
    // the port of the previous server.
    request.port = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
    request.path = path;
    return true;
}

HTTPAuth& no_auth() {
    static HTTPAuth instance;
    return instance;
}

// Cuts from the outside in: scheme, path, user information, port, then query. For "u:p@h:80/a?x=1"
// the result is an empty scheme, user "u", password "p", host "h", port "80", path "/a" and query
// "x=1".
bool parse_url(const std::string& url, std::string& scheme, std::string& host, std::string& port,
               std::string& user, std::string& password, std::string& path, std::string& query) {
    scheme.clear();
    host.clear();
    port.clear();
    user.clear();
    password.clear();
    path.clear();
    query.clear();
    std::string authority;
    size_t mark = url.find("://");
    if (mark == std::string::npos) {
        authority = url;
    } else {
        scheme = url.substr(0, mark);
        authority = url.substr(mark + 3);
    }
    // The path goes first, so that an '@' or ':' inside it cannot be mistaken for user information
    // or a port.
    size_t slash = authority.find('/');
    if (slash != std::string::npos) {
        path = authority.substr(slash);
        authority.resize(slash);
    }
    size_t at = authority.find('@');
    if (at != std::string::npos) {
        user = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t c = user.find(':');
        if (c != std::string::npos) {
            password = user.substr(c + 1);
            user.resize(c);
        }
    }
    size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        port = authority.substr(colon + 1);
        host = authority.substr(0, colon);
    } else {
        host = authority;
    }
    size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
    return true;
}

// The whole head is built and checked before the first write, so a refused request puts no byte on
// the connection. No length header is added for the body; the caller has to supply it in the
// headers.
bool write_http_request(BIO* conn, const HTTPRequest& request) {
    if (request.method.empty() || has_control(request.method, true) || has_control(request.path, true) ||
        has_control(request.query, true))
        return false;
    std::string head;
    head.reserve(256);
    head += request.method;
    head += ' ';
    // An empty target is not a valid request line: ask for the root.
    head += request.path.empty() ? "/" : request.path;
    if (!request.query.empty()) {
        head += '?';
        head += request.query;
    }
    head += " HTTP/1.1\r\n";
    for (const auto& h : request.headers) {
        if (h.first.empty() || has_control(h.first, true) || h.first.find(':') != std::string::npos ||
            has_control(h.second, false))
            return false;
        head += h.first;
        head += ": ";
        head += h.second;
        head += "\r\n";
    }
    head += "\r\n";
    if (BIO_write(conn, head.data(), (int)head.size()) != (int)head.size()) return false;
    if (!request.body.empty() &&
        BIO_write(conn, request.body.data(), (int)request.body.size()) != (int)request.body.size())
        return false;
    // The buffering BIO may still hold the request; without the flush we would wait for an answer
    // to something not yet sent.
    return BIO_flush(conn) > 0;
}

// "HTTP/1.1 200 OK" gives version 11, status 200 and reason "OK". A second blank is required,
// though the reason after it may be empty. A status that is not a number becomes 0 through atoi.
bool read_status_line(BIO* conn, HTTPResponse& response) {
    char line[kLineMax];
    int n = read_line(conn, line);
    if (n <= 0) return false;
    strip_line_end(line, n);
    if (strncmp(line, "HTTP/", 5) != 0) return false;
    const char* sp = strchr(line, ' ');
    if (!sp) return false;
    std::string version(line + 5, sp - line - 5);
    if (version == "1.1")
        response.version = 11;
    else if (version == "1.0")
        response.version = 10;
    else if (version == "0.9")
        response.version = 9;
    else
        return false;
    const char* sp2 = strchr(sp + 1, ' ');
    if (!sp2) return false;
    response.status = atoi(std::string(sp + 1, sp2 - sp - 1).c_str());
    response.reason = sp2 + 1;
    return true;
}

// Adds to the map it is given, so start with an empty one: a name already present gets the new
// value joined on. Two lines "A: x" and "a: y" become "a" with the value "x,y".
bool read_http_headers(BIO* conn, std::map<std::string, std::string>& headers) {
    char line[kLineMax];
    std::map<std::string, std::string>::iterator last = headers.end();
    for (;;) {
        int n = read_line(conn, line);
        if (n <= 0) return true;
        strip_line_end(line, n);
        if (n == 0) return true;
        if (line[0] == ' ' || line[0] == '\t') {
            // A continuation line needs a header before it. The iterator stays valid because
            // inserting into a std::map does not move its other entries.
            if (last == headers.end()) return false;
            last->second.append(line, n);
            continue;
        }
        const char* colon = strchr(line, ':');
        if (!colon) return false;
        std::string name(line, colon - line);
        // Later lookups such as "content-length" use lower-case names, while servers may send any
        // case.
        for (char& c : name) c = (char)tolower((unsigned char)c);
        const char* v = colon + 1;
        while (*v == ' ' || *v == '\t') ++v;
        auto it = headers.find(name);
        if (it == headers.end()) {
            last = headers.emplace(name, v).first;
        } else {
            it->second += ',';
            it->second += v;
            last = it;
        }
    }
}

bool status_without_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Has to mirror the choices of read_http_body. If the two disagreed, a connection already at its
// end could be offered for reuse, or a usable one dropped. A transfer encoding other than exactly
// "chunked" counts as running to the end in both.
bool body_ends_with_stream(const HTTPResponse& response) {
    if (status_without_body(response.status)) return false;
    if (response.headers.count("content-length")) return false;
    auto te = response.headers.find("transfer-encoding");
    return te == response.headers.end() || te->second != "chunked";
}

// Knows nothing of the request's method, so the caller must skip it for HEAD.
bool read_http_body(BIO* conn, HTTPResponse& response) {
    if (status_without_body(response.status)) return true;
    auto cl = response.headers.find("content-length");
    if (cl != response.headers.end()) {
        char* end = nullptr;
        long long n = strtoll(cl->second.c_str(), &end, 10);
        // No digits at all is an error rather than a length of 0. A negative number parses here
        // and is refused by read_fixed_body.
        if (end == cl->second.c_str()) return false;
        if (!read_fixed_body(conn, n, response.content)) return false;
    }
    auto te = response.headers.find("transfer-encoding");
    if (te != response.headers.end() && te->second == "chunked") return read_chunked_body(conn, response.content);
    if (cl == response.headers.end()) return read_to_end(conn, response.content);
    return true;
}

std::string request_url(const HTTPRequest& request) {
    std::string url = request.scheme + "://" + request.host;
    if (!request.port.empty()) url += ":" + request.port;
    url += request.path;
    if (!request.query.empty()) url += "?" + request.query;
    return url;
}

// Builds the text in full before one write. A body of 5000 bytes is cut to its first 2048,
// followed by "... (5000 bytes)".
void http_debug_dump(const HTTPRequest& request, const HTTPResponse& response) {
    // The body of a failed answer may be a whole object: show its start.
    const size_t kShown = 2048;
    std::string text;
    text += "Request " + request.method + "\n";
    text += "URL: " + redact_command_line(request_url(request)) + "\n";
    text += "HOST: " + request.host + "\n";
    text += "PATH: " + request.path + "\n";
    for (const auto& h : request.headers)
        text += h.first + ": " + (is_credential_header(h.first) ? std::string("REDACTED") : h.second) + "\n";
    text += "Response " + std::to_string(response.status) + " " + response.reason + "\n";
    for (const auto& h : response.headers) text += h.first + ": " + h.second + "\n";
    text += "\n";
    if (response.content.size() > kShown)
        text += response.content.substr(0, kShown) + "... (" + std::to_string(response.content.size()) + " bytes)\n";
    else
        text += response.content;
    // Control bytes of a binary body would garble the terminal.
    for (char& c : text)
        if ((unsigned char)c < 0x20 && c != '\n' && c != '\t') c = '.';
    fputs(text.c_str(), stderr);
}

std::string base64_encode(const void* data, size_t n, bool noLineBreaks) {
    if (n == 0) return std::string();
    if (noLineBreaks) {
        // One line needs no BIO chain: signers encode short MACs per request.
        std::string s(4 * ((n + 2) / 3), '\0');
        const unsigned char* p = (const unsigned char*)data;
        size_t done = 0, at = 0;
        // Each slice but the last is a multiple of 3 bytes, so '=' padding can occur only at the
        // very end. A full slice encodes to 1073741824 characters, which still fits the int that
        // EVP_EncodeBlock returns.
        const size_t slice = (size_t)3 << 28;  // a multiple of 3 within int
        while (done < n) {
            size_t k = n - done < slice ? n - done : slice;
            // Four input bytes reserve 4 * ((4 + 2) / 3) = 8 characters. The NUL that EncodeBlock
            // adds is overwritten by the next slice, or lands on the string's own terminator.
            at += (size_t)EVP_EncodeBlock((unsigned char*)&s[at], p + done, (int)k);
            done += k;
        }
        s.resize(at);
        return s;
    }
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return std::string();
    }
    if (noLineBreaks) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    const char* p = (const char*)data;
    size_t left = n;
    while (left > 0) {
        int k = left > (1u << 30) ? (1 << 30) : (int)left;
        if (BIO_write(chain, p, k) != k) break;
        p += k;
        left -= k;
    }
    (void)BIO_flush(chain);
    char* out = nullptr;
    // The flush above writes the last partial group and its padding, so it must come before this.
    // The pointer refers to memory owned by the BIO, hence the copy before the chain is freed.
    long len = BIO_get_mem_data(mem, &out);
    std::string s(out, len > 0 ? (size_t)len : 0);
    BIO_free_all(chain);
    return s;
}

// Decoded data is shorter than its text, so a buffer of the text's length is enough. Use the
// returned count, not out.size(), as the length of the data.
int base64_decode(const std::string& text, std::vector<unsigned char>& out) {
    out.resize(text.size());
    if (text.empty()) return 0;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(text.data(), (int)text.size());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return -1;
    }
    // The Base64 filter expects text in lines ended by a newline; text without one is decoded only
    // when this flag is set.
    if (text.find('\n') == std::string::npos) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    int n = BIO_read(chain, out.data(), (int)out.size());
    BIO_free_all(chain);
    return n;
}
