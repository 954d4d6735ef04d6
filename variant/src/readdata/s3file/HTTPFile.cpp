/*
 * Reads a remote object over HTTP as a seekable, read-only handle. Opening sends a HEAD request
 * that fixes the object's size and modification time; fill() then fetches one buffer at a time
 * with ranged GETs, and seek() checks its targets against that size. The position off_ lies just
 * past the buffered bytes, so the reader stands at off_ - avail_. Failures leave an errno value in
 * err_, which close() reports.
 */
#include "readdata/s3file/HTTPFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/Redact.h"
#include "base/http/HttpClient.h"

namespace {

// Tries for one HEAD or one range, made back to back without a pause.
const int kAttempts = 3;

// A URL byte that must never reach a request line: blanks and controls.
bool bad_url_byte(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// Takes the leading digits after blanks and ignores what follows, so "12 x" gives 12. A sign is
// refused, hence no negative results; on failure out keeps its value.
bool parse_int64(const std::string& text, int64_t& out) {
    const char* s = text.c_str();
    while (*s == ' ' || *s == '\t') ++s;
    if (*s < '0' || *s > '9') return false;
    char* end = nullptr;
    // strtoll sets errno only on overflow, so a stale ERANGE would reject a good number.
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno == ERANGE) return false;
    out = v;
    return true;
}

}  // namespace

HTTPFile::HTTPFile(const char* url, const char* mode)
    : BufferIOHandle(false, BUFFER_SIZE), client_(&remote_client()), auth_(&no_auth()) {
    init(url, mode);
}

HTTPFile::HTTPFile(const char* url, const char* mode, HTTPClient* client, HTTPAuth* auth)
    : BufferIOHandle(false, BUFFER_SIZE), client_(client), auth_(auth) {
    init(url, mode);
}

HTTPFile::HTTPFile(HTTPClient* client) : BufferIOHandle(false, BUFFER_SIZE), client_(client), auth_(&no_auth()) {}

// A duplicate inherits the size and time, which saves a second HEAD, but has its own buffer and
// its own copy of the request. Client and auth are shared pointers to the same objects, which must
// outlive both handles.
HTTPFile::HTTPFile(const HTTPFile& other)
    : BufferIOHandle(false, BUFFER_SIZE),
      client_(other.client_),
      auth_(other.auth_),
      request_(other.request_),
      objectSize_(other.objectSize_),
      objectMtime_(other.objectMtime_),
      shown_(other.shown_),
      probe_(other.probe_) {
    mode_ |= MODE_DUP;
}

HTTPFile::~HTTPFile() {}

bool HTTPFile::begin(const char* url, const char* mode) {
    if (!url || !mode) {
        err_ = errno = EINVAL;
        return false;
    }
    shown_ = redact_command_line(url);
    // Mode 'q' probes for existence: head() then keeps quiet about a 404.
    probe_ = mode[0] == 'q';
    if (mode[0] == 'w') {
        err_ = errno = EROFS;
        return false;
    }
    return true;
}

void HTTPFile::init(const char* url, const char* mode) {
    if (err_ || !begin(url, mode)) return;
    for (const char* p = url; *p; ++p) {
        if (bad_url_byte((unsigned char)*p)) {
            err_ = errno = EINVAL;
            return;
        }
    }
    request_.parse(url);
    if ((request_.scheme != "http" && request_.scheme != "https") || request_.host.empty()) {
        err_ = errno = EINVAL;
        return;
    }
    head();
}

// The URL must consist of the given scheme, a host and a path only. The request itself goes out
// over https whatever that scheme is.
void HTTPFile::openObject(const char* url, const char* mode, const char* scheme) {
    if (!begin(url, mode)) return;
    std::string s, host, port, user, password, path, query;
    parse_url(url, s, host, port, user, password, path, query);
    bool ok = s == scheme && !host.empty() && port.empty() && user.empty() && password.empty() && !path.empty() &&
              query.empty();
    // The key goes raw into the request line.
    for (const char* p = url; ok && *p; ++p) ok = !bad_url_byte((unsigned char)*p);
    if (!ok) {
        err_ = errno = ENOENT;
        return;
    }
    request_ = HTTPRequest();
    request_.method = "GET";
    request_.scheme = "https";
    request_.host = host;
    request_.path = path;
    head();
}

// Borrows request_ for the HEAD and puts the method back, so that fill() can reuse it. Only status
// 200 counts as success.
void HTTPFile::head() {
    std::string method = request_.method;
    request_.method = "HEAD";
    request_.headers.erase("Range");
    HTTPResponse response;
    bool ok = false;
    for (int attempt = 0; attempt < kAttempts && !ok; ++attempt) {
        response.clear();
        ok = client_->request(request_, response, *auth_) && response.status == 200;
    }
    request_.method = method;
    int64_t size = -1;
    if (ok) {
        auto cl = response.headers.find("content-length");
        // Without a length the object would read as empty: refuse it.
        if (cl == response.headers.end() || !parse_int64(cl->second, size) || size < 0) {
            ok = false;
            response.content = "no usable content-length in the answer to HEAD\n";
        }
    }
    if (!ok) {
        if (!probe_ || response.status != 404) {
            fprintf(stderr, "Cannot open %s:\n", shown_.c_str());
            http_debug_dump(request_, response);
        }
        // A 200 without a usable length ends up as EIO too.
        if (response.status == 404)
            err_ = ENOENT;
        else if (response.status == 403)
            err_ = EACCES;
        else
            err_ = EIO;
        // Set after the printing, which may change errno.
        errno = err_;
        return;
    }
    objectSize_ = size;
    auto lm = response.headers.find("last-modified");
    objectMtime_ = lm == response.headers.end() ? -1 : parse_http_date(lm->second);
}

// Tries the three HTTP date forms in turn and reads the fields as UTC: "Thu, 01 Jan 1970 00:01:00
// GMT" gives 60. Returns -1 when none fits.
int64_t HTTPFile::parse_http_date(const std::string& text) {
    static const char* const forms[] = {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%Y %H:%M:%S %Z", "%a %b %e %H:%M:%S %Y"};
    for (const char* form : forms) {
        struct tm tmv;
        memset(&tmv, 0, sizeof tmv);
        const char* end = strptime(text.c_str(), form, &tmv);
        if (!end) continue;
        return (int64_t)timegm(&tmv);
    }
    return -1;
}

bool HTTPFile::acceptRange(const HTTPResponse& response, int64_t start, int64_t end) const {
    const int64_t got = (int64_t)response.content.size();
    // Refusing a larger body keeps the copy in fill() within the buffer.
    if (got == 0 || got > end - start) return false;
    if (response.status == 200)
        // A server that ignores Range sends the whole object: usable only
        // when that is what was asked for.
        return start == 0 && got == objectSize_;
    if (response.status != 206) return false;
    auto cr = response.headers.find("content-range");
    if (cr == response.headers.end()) return false;
    long long first = -1, last = -1;
    if (sscanf(cr->second.c_str(), "bytes %lld-%lld", &first, &last) != 2) return false;
    // The header's last byte is inclusive while end is exclusive. For 100 to 200, "bytes
    // 100-149/500" with 50 bytes passes: short answers are accepted.
    return first == start && last - first + 1 == got;
}

int HTTPFile::fill() {
    // Only a failed open blocks reading; an error set later, such as by a refused seek, does not.
    if (err_ && objectSize_ < 0) return -1;
    const int64_t start = off_;
    int64_t end = start + (int64_t)bufsize_;
    if (end > objectSize_) end = objectSize_;
    cur_ = 0;
    avail_ = 0;
    // At the end of the object, success with avail_ at 0 means no more data.
    if (start >= end) return 0;
    char range[64];
    snprintf(range, sizeof range, "bytes=%lld-%lld", (long long)start, (long long)end - 1);
    request_.headers["Range"] = range;
    HTTPResponse response;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        response.clear();
        if (client_->request(request_, response, *auth_) && acceptRange(response, start, end)) {
            memcpy(buf_, response.content.data(), response.content.size());
            avail_ = response.content.size();
            // Advances by what arrived, so after a short answer the next call asks for the rest.
            off_ += (off_t)avail_;
            return 0;
        }
    }
    fprintf(stderr, "Cannot read %s at offset %lld:\n", shown_.c_str(), (long long)start);
    http_debug_dump(request_, response);
    err_ = EIO;
    return -1;
}

IOHandle* HTTPFile::dup(const char*) { return new HTTPFile(*this); }

int HTTPFile::close() { return err_ ? -1 : 0; }

int HTTPFile::setbuf(size_t n) {
    // Each refill costs a request, so small sizes are raised; 0 is passed on as it is.
    if (n > 0 && n < BUFFER_SIZE) n = BUFFER_SIZE;
    // Unread buffered bytes are dropped, not skipped: keep the position.
    off_ -= (off_t)avail_;
    return BufferIOHandle::setbuf(n);
}

off_t HTTPFile::seek(off_t offset, int whence) {
    const off_t current = off_ - (off_t)avail_;
    // A mere position query leaves the buffer alone. With off_ 400 and 150 bytes unread it returns
    // 250.
    if (whence == 1 && offset == 0) return current;
    off_t target;
    switch (whence) {
    case 0: target = offset; break;
    case 1: target = current + offset; break;
    case 2: target = (off_t)objectSize_ + offset; break;
    default: err_ = EINVAL; return -1;
    }
    // The end itself is a valid target; a refused one leaves the position as it was.
    if (target < 0 || target > (off_t)objectSize_) {
        err_ = EINVAL;
        return -1;
    }
    seek_in_buffer(target);
    return target;
}

int HTTPFile::flush() {
    err_ = EBADF;
    return -1;
}

int64_t HTTPFile::size() { return objectSize_; }

int64_t HTTPFile::mtime() { return objectMtime_; }
