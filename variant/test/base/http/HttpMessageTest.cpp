#include "base/http/HttpMessage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include "base/StringUtil.h"

namespace {

// A read-only stream over the given bytes.
struct ReadBio {
    std::string data;
    BIO* bio;
    explicit ReadBio(const std::string& d) : data(d), bio(BIO_new_mem_buf(data.data(), (int)data.size())) {}
    ~ReadBio() { BIO_free(bio); }
};

std::string written(const HTTPRequest& r, bool* ok) {
    BIO* mem = BIO_new(BIO_s_mem());
    *ok = write_http_request(mem, r);
    char* p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    std::string s(p, n > 0 ? (size_t)n : 0);
    BIO_free(mem);
    return s;
}

TEST(HttpMessage, UrlSplits) {
    struct Case {
        const char* url;
        const char *scheme, *user, *password, *host, *port, *path, *query;
    } cases[] = {
        {"https://alice:s3cr3t@h:8443/a/b?x=1&y=2", "https", "alice", "s3cr3t", "h", "8443", "/a/b", "x=1&y=2"},
        {"http://h", "http", "", "", "h", "", "", ""},
        {"h/p", "", "", "", "h", "", "/p", ""},
        {"http://h/a@b", "http", "", "", "h", "", "/a@b", ""},
        {"http://bob@h:80/", "http", "bob", "", "h", "80", "/", ""},
        {"http://h/p#frag?q", "http", "", "", "h", "", "/p#frag", "q"},
        {"http://h/a?b?c", "http", "", "", "h", "", "/a", "b?c"},
    };
    for (const Case& c : cases) {
        std::string s, h, po, u, pw, pa, q;
        EXPECT_TRUE(parse_url(c.url, s, h, po, u, pw, pa, q));
        EXPECT_EQ(s, c.scheme) << c.url;
        EXPECT_EQ(u, c.user) << c.url;
        EXPECT_EQ(pw, c.password) << c.url;
        EXPECT_EQ(h, c.host) << c.url;
        EXPECT_EQ(po, c.port) << c.url;
        EXPECT_EQ(pa, c.path) << c.url;
        EXPECT_EQ(q, c.query) << c.url;
    }
    HTTPRequest r;
    r.method = "HEAD";
    r.headers["X"] = "1";
    EXPECT_TRUE(r.parse("http://h:1/k"));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.port, "1");
}

TEST(HttpMessage, RequestBytesAndHeaderOrder) {
    HTTPRequest r;
    r.method = "GET";
    r.path = "/k";
    r.headers["Host"] = "h";
    r.headers["Connection"] = "keep-alive";
    bool ok = false;
    EXPECT_EQ(written(r, &ok), "GET /k HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(ok);

    r.query = "a=1";
    r.body = "xyz";
    r.headers["Range"] = "bytes=0-9";
    EXPECT_EQ(written(r, &ok), "GET /k?a=1 HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\nRange: bytes=0-9\r\n\r\nxyz");

    HTTPRequest root;
    root.method = "GET";
    EXPECT_EQ(written(root, &ok), "GET / HTTP/1.1\r\n\r\n");

    // Bytes that would end the request line or a header early are refused.
    const char* badPaths[] = {"/a b", "/a\r\nX: y", "/a\tb", "/\x7f"};
    for (const char* p : badPaths) {
        HTTPRequest bad = root;
        bad.path = p;
        written(bad, &ok);
        EXPECT_FALSE(ok) << p;
    }
    HTTPRequest badHeader = root;
    badHeader.headers["X"] = "v\r\nInjected: 1";
    written(badHeader, &ok);
    EXPECT_FALSE(ok);
}

TEST(HttpMessage, StatusLines) {
    struct Case {
        const char* line;
        bool ok;
        int version, status;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", true, 11, 200, "OK"},
        {"HTTP/1.0 404 Not Found\n", true, 10, 404, "Not Found"},
        {"HTTP/0.9 206 \r\n", true, 9, 206, ""},
        {"HTTP/1.1 302 Found here\r\r\n", true, 11, 302, "Found here"},
        {"HTTP/1.1 200\r\n", false, 0, 0, ""},
        {"HTTP/2 200 OK\r\n", false, 0, 0, ""},
        {"HTTP/1.2 200 OK\r\n", false, 0, 0, ""},
        {"ICY 200 OK\r\n", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        ReadBio in(c.line);
        HTTPResponse r;
        EXPECT_EQ(read_status_line(in.bio, r), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(r.version, c.version) << c.line;
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_EQ(r.reason, c.reason) << c.line;
    }
}

TEST(HttpMessage, HeaderBlocks) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::pair<std::string, std::string>> expect;
    } cases[] = {
        {"Set-Cookie: a\r\nset-cookie: b\r\n\r\n", true, {{"set-cookie", "a,b"}}},
        {"X-Long: one\r\n\ttwo\r\n  three\r\nY: z\r\n\r\nBODY", true, {{"x-long", "one\ttwo  three"}, {"y", "z"}}},
        {"\tfolded first\r\n\r\n", false, {}},
        {"NoColon\r\n\r\n", false, {}},
        {"A:   \t v  \r\nB:\r\n\r\n", true, {{"a", "v  "}, {"b", ""}}},
        // The stream may end without an empty line.
        {"A: 1\r\n", true, {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        ReadBio in(c.text);
        std::map<std::string, std::string> h;
        EXPECT_EQ(read_http_headers(in.bio, h), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(h, (std::map<std::string, std::string>(c.expect.begin(), c.expect.end()))) << c.text;
    }
}

TEST(HttpMessage, Bodies) {
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* stream;
        bool ok;
        const char* body;
    } cases[] = {
        {200, {{"content-length", "5"}}, "helloEXTRA", true, "hello"},
        {200, {{"content-length", "6"}}, "hello", false, "hello"},
        {200, {{"content-length", "0"}}, "x", true, ""},
        {200, {{"content-length", "-1"}}, "x", false, ""},
        {200, {{"transfer-encoding", "chunked"}}, "5\r\nhello\r\n0\r\n\r\n", true, "hello"},
        {200, {{"transfer-encoding", "chunked"}}, "5;name=v\r\nhello\r\n6 ; x\r\n world\r\n0\r\n\r\n", true,
         "hello world"},
        {200, {{"transfer-encoding", "chunked"}}, "5\r\nhello\r\n0\r\n", false, "hello"},
        {200, {{"transfer-encoding", "chunked"}}, "5\r\nhello\r\n", true, "hello"},
        {200, {{"transfer-encoding", "chunked"}}, "5\r\nhel", false, "hel"},
        // Neither length nor chunking: the body runs to the end of the stream.
        {200, {}, "all of it\r\nand more", true, "all of it\r\nand more"},
        {200, {{"transfer-encoding", "gzip"}}, "raw", true, "raw"},
        // Answers that never carry a body.
        {204, {}, "next answer", true, ""},
        {304, {}, "next answer", true, ""},
        {101, {}, "next answer", true, ""},
    };
    for (const Case& c : cases) {
        ReadBio in(c.stream);
        HTTPResponse r;
        r.status = c.status;
        r.headers.insert(c.headers.begin(), c.headers.end());
        EXPECT_EQ(read_http_body(in.bio, r), c.ok) << c.stream;
        EXPECT_EQ(r.content, c.body) << c.stream;
    }
    HTTPResponse closeDelimited;
    closeDelimited.status = 200;
    EXPECT_TRUE(body_ends_with_stream(closeDelimited));
    closeDelimited.status = 204;
    EXPECT_FALSE(body_ends_with_stream(closeDelimited));
}

TEST(HttpMessage, StringRoutines) {
    struct Split {
        const char* text;
        std::vector<std::string> pieces;
    } splits[] = {{"", {""}}, {"a,b", {"a", "b"}}, {"a,", {"a", ""}}, {",a", {"", "a"}}, {",,", {"", "", ""}}};
    for (const Split& s : splits) EXPECT_EQ(split_by_char(s.text, ','), s.pieces) << s.text;

    struct Join {
        std::vector<std::string> items;
        const char* text;
    } joins[] = {{{}, ""}, {{"", "a"}, "a"}, {{"a", "", "b"}, "a,,b"}, {{"a", "b", ""}, "a,b,"}, {{"", ""}, ""}};
    for (const Join& j : joins) EXPECT_EQ(join_strings(j.items, ','), j.text);

    struct KV {
        const char* text;
        std::map<std::string, std::string> map;
    } kvs[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}}},
        {"flag&x=a=b", {{"flag", ""}, {"x", "a=b"}}},
        {"&a=1&", {{"", ""}, {"a", "1"}}},
        {"", {}},
    };
    for (const KV& k : kvs) {
        std::map<std::string, std::string> m;
        parse_key_values(k.text, m, '&', '=');
        EXPECT_EQ(m, k.map) << k.text;
    }
    std::map<std::string, std::string> kept{{"a", "old"}};
    parse_key_values("a=new", kept, '&', '=');
    EXPECT_EQ(kept["a"], "old");
}

TEST(HttpMessage, Base64) {
    EXPECT_EQ(base64_encode("abc", 3, true), "YWJj");
    EXPECT_EQ(base64_encode("abc", 3, false), "YWJj\n");
    EXPECT_EQ(base64_encode("ab", 2, true), "YWI=");
    EXPECT_EQ(base64_encode("", 0, false), "");
    std::string long60(60, 'x');
    std::string wrapped = base64_encode(long60.data(), long60.size(), false);
    ASSERT_EQ(wrapped.size(), 64u + 1 + 16 + 1);
    EXPECT_EQ(wrapped[64], '\n');
    EXPECT_EQ(wrapped.back(), '\n');
    EXPECT_EQ(base64_encode(long60.data(), long60.size(), true).find('\n'), std::string::npos);

    std::vector<unsigned char> out;
    EXPECT_EQ(base64_decode("YWJj", out), 3);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 3), "abc");
    std::vector<unsigned char> back;
    int n = base64_decode(wrapped, back);
    ASSERT_EQ(n, 60);
    EXPECT_EQ(std::string(back.begin(), back.begin() + n), long60);
    EXPECT_LE(base64_decode("", out), 0);
}

TEST(HttpMessage, RedirectFollowsLocation) {
    struct Case {
        const char* from;
        const char* location;
        bool followed;
        const char *scheme, *host, *port, *path;
    } cases[] = {
        {"http://h/p", "http://other:8080/new/path", true, "http", "other", "8080", "/new/path"},
        {"http://h:81/p", "/moved", true, "http", "h", "81", "/moved"},
        {"http://h/p", "https://s/x?y=1", true, "https", "s", "", "/x?y=1"},
        {"http://h/p", "http://bare", true, "http", "bare", "", "/"},
        // Never from TLS down to plain text.
        {"https://h/p", "http://h/p", false, "https", "h", "", "/p"},
    };
    for (const Case& c : cases) {
        HTTPRequest r;
        r.parse(c.from);
        HTTPResponse a;
        a.headers["location"] = c.location;
        EXPECT_EQ(no_auth().redirect(r, a), c.followed) << c.location;
        EXPECT_EQ(r.scheme, c.scheme) << c.location;
        EXPECT_EQ(r.host, c.host) << c.location;
        EXPECT_EQ(r.port, c.port) << c.location;
        EXPECT_EQ(r.path, c.path) << c.location;
    }
    HTTPRequest r;
    r.parse("http://h/p");
    EXPECT_FALSE(no_auth().redirect(r, HTTPResponse()));
    EXPECT_EQ(r.path, "/p");
}

TEST(HttpMessage, DebugDumpHidesCredentials) {
    HTTPRequest r;
    r.parse("https://user:topsecret@h/obj?X-Amz-Signature=sigvalue&part=1");
    r.headers["Authorization"] = "Basic dXNlcjp0b3BzZWNyZXQ=";
    HTTPResponse a;
    a.status = 403;
    a.reason = "Forbidden";
    a.content = std::string(5000, 'z');
    testing::internal::CaptureStderr();
    http_debug_dump(r, a);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    EXPECT_EQ(text.find("sigvalue"), std::string::npos) << text;
    EXPECT_EQ(text.find("dXNlcjp0b3BzZWNyZXQ="), std::string::npos) << text;
    EXPECT_NE(text.find("Response 403 Forbidden"), std::string::npos) << text;
    EXPECT_NE(text.find("part=1"), std::string::npos) << text;
    EXPECT_LT(text.size(), 3000u);
}

}  // namespace
