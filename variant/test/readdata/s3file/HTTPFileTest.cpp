/*
 * Runs the HTTP file handle against local servers whose replies each test scripts in a lambda,
 * then checks the bytes read, the error codes and the log of requests that arrived. Opening a file
 * sends a HEAD to learn size and date, and reads then fetch windows of 1 MiB with ranged GETs.
 * Tests that need their own client or timeout build HTTPFile directly and look at error(), while
 * the others use IOHandle::open and get null plus errno on failure. The lambdas capture data and
 * other servers by reference, so those must be declared before the server that uses them.
 */
#include "readdata/s3file/HTTPFile.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "TestUtil.h"
#include "readdata/s3file/RemoteBytes.h"
#include "base/http/HttpClient.h"
#include "readdata/IOHandle.h"

using httptest::answer;
using httptest::Reply;
using httptest::Request;
using httptest::Server;
using httptest::serveBytes;

namespace {

using remotetest::pattern;
using remotetest::readAll;

// Flattens a request log to comparable strings, the method alone or the method and its Range
// value, as in "HEAD" or "GET bytes=0-1048575". The header is looked up by its lower-case name.
std::vector<std::string> ranges(const std::vector<Request>& log) {
    std::vector<std::string> v;
    for (const Request& r : log) {
        auto it = r.headers.find("range");
        v.push_back(r.method + (it == r.headers.end() ? "" : " " + it->second));
    }
    return v;
}

// Two full windows of 1048576 bytes plus 402848 more, so reading it through takes three GETs and
// the last one is short.
const size_t kObject = 2500000;

TEST(HTTPFile, ReadsAnObjectInRangedRequestsOnOneConnection) {
    const std::string data = pattern(kObject);
    // The date given here must come back from mtime() as the epoch second 784111777.
    Server s([&](const Request& r) { return serveBytes(r, data, "Sun, 06 Nov 1994 08:49:37 GMT"); });
    std::unique_ptr<IOHandle> f(IOHandle::open(s.url("/obj").c_str(), "r"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), (int64_t)kObject);
    EXPECT_EQ(f->mtime(), 784111777);
    EXPECT_EQ(readAll(f.get()), data);
    // Range ends are inclusive, so the first window ends at 1048575, and the last is cut to the
    // size minus one, 2499999.
    EXPECT_EQ(ranges(s.requests()), (std::vector<std::string>{"HEAD", "GET bytes=0-1048575", "GET bytes=1048576-2097151",
                                                              "GET bytes=2097152-2499999"}));
    EXPECT_EQ(s.connections(), 1);
    // Past the end: no request at all.
    char c;
    EXPECT_EQ(f->read(&c, 1), 0);
    EXPECT_EQ(s.requests().size(), 4u);
    EXPECT_EQ(f->close(), 0);
}

TEST(HTTPFile, SeekSetbufAndDup) {
    const std::string data = pattern(kObject);
    Server s([&](const Request& r) { return serveBytes(r, data); });
    std::unique_ptr<IOHandle> f(IOHandle::open(s.url("/obj").c_str(), "r"));
    ASSERT_TRUE(f);
    char buf[16];
    // The size itself is a valid position where a read gives 0. One byte further, or any place
    // before 0, is refused.
    ASSERT_EQ(f->seek(kObject, 0), (off_t)kObject);
    EXPECT_EQ(f->read(buf, 1), 0);
    EXPECT_EQ(f->seek(kObject + 1, 0), -1);
    EXPECT_EQ(f->error(), EINVAL);
    EXPECT_EQ(f->seek(-1, 0), -1);
    // Whence 2 counts from the end: 2500000 - 10 gives 2499990.
    EXPECT_EQ(f->seek(-10, 2), (off_t)kObject - 10);
    ASSERT_EQ(f->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(kObject - 10));
    // Inside the buffered window a seek costs no request.
    size_t before = s.requests().size();
    // The read above already brought in the last 10 bytes, so 2499995 and the 5 bytes from there
    // are at hand.
    EXPECT_EQ(f->seek(kObject - 5, 0), (off_t)kObject - 5);
    ASSERT_EQ(f->read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), data.substr(kObject - 5));
    EXPECT_EQ(s.requests().size(), before);
    EXPECT_EQ(f->seek(0, 1), (off_t)kObject);

    // A small buffer is raised to 1 MiB; the position is kept.
    ASSERT_EQ(f->seek(100, 0), 100);
    ASSERT_EQ(f->read(buf, 4), 4);
    // The read at 100 had buffered well past 104, yet the next read asks the server again: setbuf
    // drops the buffered bytes and keeps only the position.
    EXPECT_EQ(f->setbuf(4096), 0);
    EXPECT_EQ(f->seek(0, 1), 104);
    ASSERT_EQ(f->read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), data.substr(104, 4));
    // 104 + 1048576 - 1 = 1048679, a full 1 MiB window in spite of the 4096 asked for.
    EXPECT_EQ(ranges(s.requests()).back(), "GET bytes=104-1048679");
    EXPECT_EQ(f->setbuf(0), 0);

    // A copy starts at 0 with an empty buffer and asks for no new HEAD.
    const size_t heads = s.requests().size();
    // The original stands at 108 here, so a copy that shared its position would not report 0.
    std::unique_ptr<IOHandle> d(f->dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), (int64_t)kObject);
    EXPECT_EQ(d->seek(0, 1), 0);
    EXPECT_EQ(s.requests().size(), heads);
    ASSERT_EQ(d->read(buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), data.substr(0, 8));
    EXPECT_EQ(ranges(s.requests()).back(), "GET bytes=0-1048575");

    EXPECT_EQ(f->write("x", 1), -1);
    EXPECT_EQ(f->flush(), -1);
    EXPECT_EQ(f->error(), EBADF);
}

// The three date layouts of HTTP name one instant here and must give the same second. Text that is
// no date, or empty, gives -1.
TEST(HTTPFile, HttpDates) {
    struct Case {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"", -1},
        {"yesterday", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(HTTPFile::parse_http_date(c.text), c.seconds) << c.text;
}

TEST(HTTPFile, RedirectToAnotherPortAndPath) {
    const std::string data = pattern(5000);
    Server target([&](const Request& r) { return serveBytes(r, data); });
    // The Location is built from the target's URL when the request comes in, so the target has to
    // be running by then and must outlive this server.
    Server first([&](const Request&) {
        return Reply{answer(302, "Found", "", {{"Location", target.url("/new/path")}})};
    });
    std::unique_ptr<IOHandle> f(IOHandle::open(first.url("/old").c_str(), "r"));
    ASSERT_TRUE(f);
    EXPECT_EQ(readAll(f.get()), data);
    // Once moved, the file keeps asking the new place.
    EXPECT_EQ(first.requests().size(), 1u);
    for (const Request& r : target.requests()) EXPECT_EQ(r.target, "/new/path");
}

// Answers a careful client must not take as data, and unusual ones it must.
TEST(HTTPFile, AnswersToRangedRequests) {
    // 3000 bytes fit in one window, so a 200 with the whole body still answers the range asked
    // for. For the big object a 200 carries more than the window, and is refused.
    const std::string small = pattern(3000);
    const std::string big = pattern(kObject);
    // One GET behaviour: get makes the reply, data is the object the HEAD describes, and ok says
    // whether reading must yield that object.
    struct Case {
        const char* what;
        std::function<Reply(const Request&)> get;
        const std::string* data;
        bool ok;
    } cases[] = {
        {"empty 206",
         [&](const Request& r) {
             // The header promises one byte and the body has none. Passing on those 0 bytes would
             // look like the end of the file at offset 0.
             return Reply{answer(206, "Partial", "", {{"Content-Range", "bytes 0-0/" + std::to_string(big.size())}})};
         },
         &big, false},
        {"200 ignoring Range on a large object", [&](const Request&) { return Reply{answer(200, "OK", big)}; }, &big,
         false},
        {"200 with the whole small object", [&](const Request&) { return Reply{answer(200, "OK", small)}; }, &small,
         true},
        {"206 at the wrong offset",
         [&](const Request&) {
             // Body and header agree on 100 bytes, but the client asked from 0. Taking them would
             // put bytes at the wrong offset.
             return Reply{answer(206, "Partial", small.substr(0, 100), {{"Content-Range", "bytes 7-106/3000"}})};
         },
         &small, false},
        {"206 without Content-Range", [&](const Request&) { return Reply{answer(206, "Partial", small)}; }, &small,
         false},
        {"close-delimited 206",
         [&](const Request&) {
             // With no Content-Length, closing the connection is what ends the body.
             return Reply{answer(206, "Partial", small, {{"Content-Range", "bytes 0-2999/3000"}}, false), true};
         },
         &small, true},
        {"chunked 206 with extensions and folded headers",
         [&](const Request&) {
             // Chunk sizes are hexadecimal: 3e8 is 1000 and 7d0 is 2000, together the 3000 bytes.
             // What follows the semicolon must be skipped.
             std::string body = "3e8;ext=1\r\n" + small.substr(0, 1000) + "\r\n7d0 ; x=\"y\"\r\n" + small.substr(1000) +
                                "\r\n0\r\n\r\n";
             // A header line that begins with a space continues the one before it, so " two"
             // belongs to X-Note.
             return Reply{answer(206, "Partial", body,
                                 {{"Content-Range", "bytes 0-2999/3000"}, {"X-Note", "one"}, {" two", ""},
                                  {"Transfer-Encoding", "chunked"}},
                                 false)};
         },
         &small, true},
    };
    for (const Case& c : cases) {
        const std::string& data = *c.data;
        Server s([&](const Request& r) {
            // The HEAD is answered normally, so opening succeeds and the case's reply is first met
            // by read().
            if (r.method == "HEAD") return serveBytes(r, data);
            return c.get(r);
        });
        std::unique_ptr<IOHandle> f(IOHandle::open(s.url("/o").c_str(), "r"));
        ASSERT_TRUE(f) << c.what;
        std::string got;
        char buf[4096];
        ssize_t n;
        testing::internal::CaptureStderr();
        while ((n = f->read(buf, sizeof buf)) > 0) got.append(buf, n);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.ok) {
            // n holds the result of the last read: 0 for a proper end of file, -1 for a failure.
            EXPECT_EQ(n, 0) << c.what << err;
            EXPECT_EQ(got, data) << c.what;
        } else {
            EXPECT_EQ(n, -1) << c.what;
            EXPECT_EQ(f->error(), EIO) << c.what;
            // One HEAD and three GETs: a bad answer is tried three times before read() gives up.
            EXPECT_EQ(s.requests().size(), 4u) << c.what;
            EXPECT_NE(err.find("Cannot read http://127.0.0.1:"), std::string::npos) << c.what << err;
        }
    }
}

TEST(HTTPFile, OpenFailuresNameTheUrlWithoutSecrets) {
    struct Case {
        const char* path;
        int status;
        int err;
        // Error statuses are tried three times. A 200 without a length is final after one request,
        // since the size stays unknown.
        size_t requests;
    } cases[] = {
        {"/missing", 404, ENOENT, 3},
        {"/forbidden", 403, EACCES, 3},
        {"/broken", 500, EIO, 3},
        {"/nolength", 200, EIO, 1},
    };
    for (const Case& c : cases) {
        int status = c.status;
        // The last argument leaves out the Content-Length for status 200 alone.
        Server s([&](const Request&) { return Reply{answer(status, "Status", "", {}, status != 200)}; });
        std::string url = s.url(c.path);
        url.insert(url.find("127."), "user:secret@");
        url += "?X-Amz-Signature=abcdef0123&x=1";
        testing::internal::CaptureStderr();
        errno = 0;
        IOHandle* f = IOHandle::open(url.c_str(), "r");
        // Saved at once, because fetching the captured output may change errno.
        int e = errno;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f, nullptr) << c.path;
        delete f;
        EXPECT_EQ(e, c.err) << c.path;
        EXPECT_EQ(s.requests().size(), c.requests) << c.path;
        EXPECT_NE(err.find("Cannot open http://REDACTED@127.0.0.1:"), std::string::npos) << err;
        EXPECT_EQ(err.find("secret"), std::string::npos) << err;
        EXPECT_EQ(err.find("abcdef0123"), std::string::npos) << err;
        // The URL's credentials are never sent by a plain file.
        for (const Request& r : s.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u);
    }
}

TEST(HTTPFile, RefusedBeforeAnyRequest) {
    // This server would answer any request with a 200, so the empty log at the end shows the
    // refusals came before the network.
    Server s([](const Request&) { return Reply{answer(200, "OK", "x")}; });
    struct Case {
        std::string url;
        const char* mode;
        int err;
    } cases[] = {
        {s.url("/a b"), "r", EINVAL},
        {s.url("/a\r\nX-Injected: 1"), "r", EINVAL},
        {s.url("/a\tb"), "r", EINVAL},
        {"http:///nohost", "r", EINVAL},
        {s.url("/o"), "w", EROFS},
        {s.url("/o"), "wb", EROFS},
    };
    for (const Case& c : cases) {
        errno = 0;
        IOHandle* f = IOHandle::open(c.url.c_str(), c.mode);
        EXPECT_EQ(f, nullptr) << c.url;
        delete f;
        EXPECT_EQ(errno, c.err) << c.url;
    }
    EXPECT_TRUE(s.requests().empty());
}

TEST(HTTPFile, StalledServerFailsTheRead) {
    const std::string data = pattern(5000);
    Server s([&](const Request& r) {
        Reply reply = serveBytes(r, data);
        // The HEAD is answered at once so the constructor succeeds, and the first read meets the
        // delay.
        if (r.method == "GET") reply.stallMs = 3000;
        return reply;
    });
    // Set before the client exists, so its connections are opened with the short limit in force.
    http_set_timeout_ms(200);
    HTTPClient client;
    HTTPFile f(s.url("/o").c_str(), "r", &client, &no_auth());
    ASSERT_EQ(f.error(), 0);
    char buf[16];
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(f.read(buf, sizeof buf), -1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    testing::internal::GetCapturedStderr();
    // The limit is not tied to this test's client, so it is replaced before later tests run.
    http_set_timeout_ms(0);
    EXPECT_EQ(f.error(), EIO);
    // The bound lies below one 3000 ms stall, so waiting for the reply would fail here, while
    // several tries of 200 ms still fit.
    EXPECT_LT(seconds, 2.5);
}

TEST(HTTPFile, HttpsNeverRedirectsToPlainHttp) {
    testutil::TempDir dir("qhttpsfile");
    httptest::Certs certs(dir.path);
    // The certificate must name the address that the server's URLs use, or the handshake fails.
    certs.server("ip", "IP:127.0.0.1");
    SSL_CTX* ctx = certs.context("ip");
    ASSERT_TRUE(ctx);
    const std::string data = pattern(5000);
    {
        Server plain([&](const Request& r) { return serveBytes(r, data); });
        Server secure([&](const Request& r) {
            if (r.target == "/down") return Reply{answer(302, "Found", "", {{"Location", plain.url("/o")}})};
            return serveBytes(r, data);
        }, ctx);
        HTTPClient client(certs.caDer());
        // Shows first that the certificate and client work, so the failure of the next file comes
        // from its redirect.
        HTTPFile good(secure.url("/o").c_str(), "r", &client, &no_auth());
        ASSERT_EQ(good.error(), 0);
        EXPECT_EQ(readAll(&good), data);
        testing::internal::CaptureStderr();
        HTTPFile down(secure.url("/down").c_str(), "r", &client, &no_auth());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(down.error(), EIO);
        // The plain server would have served the object, so an empty log means the client stopped
        // at the Location.
        EXPECT_TRUE(plain.requests().empty());
    }
    // Both servers ended with the inner scope, so the secure one no longer uses the context.
    SSL_CTX_free(ctx);
}

}  // namespace
