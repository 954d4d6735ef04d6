#ifndef READDATA_S3FILE_HTTPFILE_H
#define READDATA_S3FILE_HTTPFILE_H

#include <cstdint>
#include <string>

#include "base/http/HttpMessage.h"
#include "readdata/BufferIOHandle.h"

class HTTPClient;

// A remote object read through ranged GET requests: a HEAD at open learns
// its size and time, every refill of the 1 MiB buffer is one GET on a
// kept-alive connection of the shared client. Read-only; failures at open
// leave an errno value (ENOENT for 404, EACCES for 403, EINVAL for a
// malformed URL, EIO otherwise) for IOHandle::open to report.
class HTTPFile : public BufferIOHandle {
public:
    static const size_t BUFFER_SIZE = 1 << 20;

    HTTPFile(const char* url, const char* mode);
    // The same on another client and authenticator (object stores, tests);
    // neither is owned.
    HTTPFile(const char* url, const char* mode, HTTPClient* client, HTTPAuth* auth);
    ~HTTPFile() override;

    IOHandle* dup(const char* path = nullptr) override;
    int close() override;
    int setbuf(size_t n) override;
    off_t seek(off_t offset, int whence) override;
    int flush() override;
    int64_t size() override;
    int64_t mtime() override;
    int fill() override;

    // Seconds since the epoch of an HTTP date in any of its three forms,
    // read as UTC; -1 when none parses.
    static int64_t parse_http_date(const std::string& text);
    // The URL as messages show it, credentials hidden.
    const std::string& shownUrl() const { return shown_; }

protected:
    HTTPFile(const HTTPFile& other);
    // Nothing opened yet: object-store files open with openObject once
    // their authenticator exists.
    explicit HTTPFile(HTTPClient* client);
    // The checks every URL form shares (arguments, read-only mode); false,
    // with the error set, when the open ends here.
    bool begin(const char* url, const char* mode);
    void init(const char* url, const char* mode);
    // scheme://bucket/key of an object store: read over https from the
    // bucket's host, which the authenticator completes. Any other form
    // (no key, a port, a login, a query, a blank or control byte) gives
    // ENOENT with no request made.
    void openObject(const char* url, const char* mode, const char* scheme);
    void head();
    // Checks a GET answer against the range asked for.
    bool acceptRange(const HTTPResponse& response, int64_t start, int64_t end) const;

    HTTPClient* client_;
    HTTPAuth* auth_;
    HTTPRequest request_;
    int64_t objectSize_ = -1;
    int64_t objectMtime_ = -1;
    std::string shown_;
    bool probe_ = false;  // mode "q": a missing object is an answer, not a fault
};

#endif
