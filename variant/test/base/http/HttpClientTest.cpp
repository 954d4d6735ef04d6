#include "base/http/HttpClient.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "TestUtil.h"

using httptest::answer;
using httptest::Reply;
using httptest::Request;
using httptest::Server;

namespace http_client_test {
namespace {

HTTPRequest get(const std::string& url, const std::string& method = "GET") {
    HTTPRequest r;
    r.parse(url);
    r.method = method;
    return r;
}

TEST(HttpClient, RedirectsAreFollowedAtMostFiveTimes) {
    Server s([](const Request&) { return Reply{answer(302, "Found", "", {{"Location", "/again"}})}; });
    HTTPClient client;
    HTTPRequest r = get(s.url("/start"));
    HTTPResponse a;
    EXPECT_TRUE(client.request(r, a, no_auth()));
    EXPECT_EQ(a.status, 302);
    auto log = s.requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].target, "/start");
    EXPECT_EQ(log[4].target, "/again");
    // One kept-alive connection serves the whole chain.
    EXPECT_EQ(s.connections(), 1);
}

TEST(HttpClient, RedirectToAnotherServerRefreshesHost) {
    Server target([](const Request& r) { return Reply{answer(200, "OK", "moved:" + r.target)}; });
    Server first([&](const Request&) {
        return Reply{answer(302, "Found", "", {{"Location", "http://localhost:" + std::to_string(target.port) + "/new"}})};
    });
    HTTPClient client;
    HTTPRequest r = get(first.url("/old"));
    HTTPResponse a;
    ASSERT_TRUE(client.request(r, a, no_auth()));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content, "moved:/new");
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].headers["host"], "localhost");
}

TEST(HttpClient, BackOffOn429ButNotOn503) {
    std::atomic<int> calls{0};
    Server s([&](const Request& r) {
        if (r.target == "/busy") return Reply{answer(503, "Unavailable", "later")};
        return Reply{++calls < 3 ? answer(429, "Too Many", "") : answer(200, "OK", "done")};
    });
    HTTPClient client;
    HTTPRequest r = get(s.url("/limited"));
    HTTPResponse a;
    ASSERT_TRUE(client.request(r, a, no_auth()));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content, "done");
    EXPECT_EQ(calls.load(), 3);

    HTTPRequest b = get(s.url("/busy"));
    ASSERT_TRUE(client.request(b, a, no_auth()));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.content, "later");
    EXPECT_EQ(s.requests().size(), 4u);
}

// Which answers let the connection go back to the pool.
TEST(HttpClient, KeepAliveRules) {
    struct Case {
        std::string reply;
        bool pooled;
        const char* what;
    } cases[] = {
        {answer(200, "OK", "x"), true, "plain keep-alive"},
        {answer(200, "OK", "x", {{"Connection", "Close"}}), true, "Close is not close"},
        {answer(200, "OK", "x", {{"Connection", "close"}}), false, "close"},
        {answer(200, "OK", "x", {{"Connection", "keep-alive"}}, true, "HTTP/1.0"), false, "HTTP/1.0"},
        {answer(200, "OK", "x", {}, false), false, "body ends with the stream"},
    };
    for (const Case& c : cases) {
        std::string bytes = c.reply;
        bool closeAfter = !c.pooled;
        Server s([&](const Request&) { return Reply{bytes, closeAfter}; });
        HTTPClient client;
        HTTPRequest r = get(s.url("/k"));
        HTTPResponse a;
        ASSERT_TRUE(client.request(r, a, no_auth())) << c.what;
        EXPECT_EQ(a.content, "x") << c.what;
        EXPECT_EQ(client.opener().pooled("127.0.0.1:" + std::to_string(s.port)), c.pooled ? 1u : 0u) << c.what;
        HTTPRequest again = get(s.url("/k"));
        ASSERT_TRUE(client.request(again, a, no_auth())) << c.what;
        EXPECT_EQ(s.connections(), c.pooled ? 1 : 2) << c.what;
    }
}

TEST(HttpClient, HeadAnswerHasNoBody) {
    Server s([](const Request& r) {
        if (r.method == "HEAD") return Reply{answer(200, "OK", "", {{"Content-Length", "12345"}}, false)};
        return Reply{answer(200, "OK", "after head")};
    });
    HTTPClient client;
    HTTPRequest h = get(s.url("/o"), "HEAD");
    HTTPResponse a;
    ASSERT_TRUE(client.request(h, a, no_auth()));
    EXPECT_EQ(a.headers["content-length"], "12345");
    EXPECT_EQ(a.content, "");
    HTTPRequest g = get(s.url("/o"));
    ASSERT_TRUE(client.request(g, a, no_auth()));
    EXPECT_EQ(a.content, "after head");
    EXPECT_EQ(s.connections(), 1);
}

TEST(HttpClient, RequestHeadersAndFailures) {
    Server s([](const Request&) { return Reply{answer(200, "OK", "")}; });
    HTTPClient client;
    HTTPRequest r = get(s.url("/x"));
    r.close = 1;
    HTTPResponse a;
    ASSERT_TRUE(client.request(r, a, no_auth()));
    auto log = s.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].headers["connection"], "close");
    EXPECT_EQ(log[0].headers["host"], "127.0.0.1");
    EXPECT_EQ(log[0].version, "HTTP/1.1");

    HTTPRequest ftp = get("ftp://h/x");
    EXPECT_FALSE(client.request(ftp, a, no_auth()));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.reason, "Unknown scheme ftp");

    // A port nobody listens on.
    HTTPRequest refused = get("http://127.0.0.1:1/x");
    EXPECT_FALSE(client.request(refused, a, no_auth()));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.reason, "Failed to open connection");
    EXPECT_EQ(a.content.rfind("Failed to connect: ", 0), 0u) << a.content;
}

TEST(HttpClient, StalledAnswerTimesOut) {
    Server s([](const Request&) { return Reply{answer(200, "OK", "late"), false, 3000}; });
    http_set_timeout_ms(300);
    HTTPClient client;
    HTTPRequest r = get(s.url("/slow"));
    HTTPResponse a;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = client.request(r, a, no_auth());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    http_set_timeout_ms(0);
    EXPECT_FALSE(ok);
    EXPECT_LT(seconds, 2.5);
}

class HttpClientTls : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testutil::TempDir("qhttps");
        certs_ = new httptest::Certs(dir_->path);
        certs_->server("ip", "IP:127.0.0.1");
        certs_->server("local", "DNS:localhost");
        certs_->server("other", "DNS:other.test,IP:10.9.9.9");
        certs_->server("self", "IP:127.0.0.1,DNS:localhost", true);
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete dir_;
    }
    static testutil::TempDir* dir_;
    static httptest::Certs* certs_;
};
testutil::TempDir* HttpClientTls::dir_ = nullptr;
httptest::Certs* HttpClientTls::certs_ = nullptr;

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// One port, two certificates: the name the client sends picks "local".
int pick_by_name(SSL* ssl, int*, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name && std::string(name) == "localhost") SSL_set_SSL_CTX(ssl, (SSL_CTX*)arg);
    return SSL_TLSEXT_ERR_OK;
}

TEST_F(HttpClientTls, VerifiesChainAndNameAndSendsServerName) {
    std::unique_ptr<SSL_CTX, CtxFree> ip(certs_->context("ip")), local(certs_->context("local"));
    ASSERT_TRUE(ip && local);
    SSL_CTX_set_tlsext_servername_callback(ip.get(), pick_by_name);
    SSL_CTX_set_tlsext_servername_arg(ip.get(), local.get());
    Server s([](const Request& r) { return Reply{answer(200, "OK", "secure " + r.headers.at("host"))}; }, ip.get());
    HTTPClient client(certs_->caDer());
    for (const char* host : {"127.0.0.1", "localhost"}) {
        HTTPRequest r = get(s.url("/x", host));
        HTTPResponse a;
        ASSERT_TRUE(client.request(r, a, no_auth())) << host << ": " << a.content;
        EXPECT_EQ(a.content, std::string("secure ") + host);
    }
    EXPECT_EQ(s.serverNames(), (std::vector<std::string>{"", "localhost"}));

    // Without the test CA in the trust the same server is refused.
    HTTPClient untrusting;
    HTTPRequest r = get(s.url("/x"));
    HTTPResponse a;
    EXPECT_FALSE(untrusting.request(r, a, no_auth()));
    EXPECT_NE(a.content.find("certificate verify failed"), std::string::npos) << a.content;
}

TEST_F(HttpClientTls, UntrustedOrMisnamedCertificatesFail) {
    struct Case {
        const char* stem;
        const char* host;
    } cases[] = {{"other", "127.0.0.1"}, {"other", "localhost"}, {"self", "127.0.0.1"}, {"ip", "localhost"}};
    HTTPClient client(certs_->caDer());
    for (const Case& c : cases) {
        std::unique_ptr<SSL_CTX, CtxFree> ctx(certs_->context(c.stem));
        ASSERT_TRUE(ctx);
        Server s([](const Request&) { return Reply{answer(200, "OK", "should not be read")}; }, ctx.get());
        HTTPRequest r = get(s.url("/x", c.host));
        HTTPResponse a;
        EXPECT_FALSE(client.request(r, a, no_auth())) << c.stem << " " << c.host;
        EXPECT_EQ(a.status, 400);
        EXPECT_NE(a.content.find("TLS handshake with " + std::string(c.host) + " failed"), std::string::npos)
            << a.content;
        EXPECT_TRUE(s.requests().empty());
    }
}

TEST_F(HttpClientTls, BrokenTlsSettingsDisableHttps) {
    // A CA that does not parse leaves no half-made context behind.
    HTTPClient client("not a certificate");
    std::unique_ptr<SSL_CTX, CtxFree> ctx(certs_->context("ip"));
    Server s([](const Request&) { return Reply{answer(200, "OK", "x")}; }, ctx.get());
    HTTPRequest r = get(s.url("/x"));
    HTTPResponse a;
    EXPECT_FALSE(client.request(r, a, no_auth()));
    EXPECT_NE(a.content.find("TLS set-up failed"), std::string::npos) << a.content;
}

}  // namespace
}  // namespace http_client_test
