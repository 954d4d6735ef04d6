// Remote inputs read through proxies named by the environment: squid (HTTP
// CONNECT with Basic authentication) and microsocks (SOCKS5 with a login)
// in front of nginx over TLS. The records equal the local file's; the
// proxy password shows nowhere.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HttpTestServer.h"
#include "TestUtil.h"

namespace {

using testutil::peer;
using testutil::TempDir;

const std::string kData = QUANDREL_SHARED_DATA;
const char kPassword[] = "Pr0xy-pw_93";

class DriverRemoteProxy : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("qremoteproxy");
        chmod(dir_->path.c_str(), 0755);
        certs_ = new httptest::Certs(dir_->path);
        certs_->server("nginx", "IP:127.0.0.1,DNS:localhost");
        std::filesystem::create_directories(*dir_ / "www");
        chmod((*dir_ / "www").c_str(), 0755);
        std::filesystem::create_directory_symlink(kData + "/D1", dir_->file("www/D1"));
        nginx_ = new httptest::Nginx(*dir_ / "nginx", *dir_ / "www", *dir_ / "nginx.pem", *dir_ / "nginx.key");
        squid_ = new httptest::Squid(*dir_ / "squid", kPassword);
        socks_ = new httptest::Microsocks(dir_->path, kPassword);
        setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
        expected_ = new std::string(peer("samtools view " + kData + "/D1/D1.bam"));
    }
    static void TearDownTestSuite() {
        delete expected_;
        delete socks_;
        delete squid_;
        delete nginx_;
        delete certs_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_EQ(nginx_->error, "") << "nginx is needed for these tests";
        ASSERT_EQ(squid_->error, "") << "squid is needed for these tests";
        ASSERT_EQ(socks_->error, "") << "microsocks is needed for these tests";
        for (const char* v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
    }
    void TearDown() override {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
    }

    // ReadWriter over the remote D1.bam; the output's records are checked
    // against the local file's.
    static testutil::DriverRun copy(int threads, const std::string& work, bool check = true) {
        auto r = testutil::runDriver("-t " + std::to_string(threads) + " -i " + nginx_->url("/D1/D1.bam") +
                                         " --algo ReadWriter out.bam",
                                     work);
        if (check && r.status == 0) EXPECT_EQ(peer("samtools view " + work + "/out.bam"), *expected_);
        return r;
    }
    static std::vector<std::string> squidConnects() {
        std::vector<std::string> out;
        for (const std::string& l : squid_->accessLog())
            if (l.find(" CONNECT ") != std::string::npos) out.push_back(l);
        return out;
    }

    static TempDir* dir_;
    static httptest::Certs* certs_;
    static httptest::Nginx* nginx_;
    static httptest::Squid* squid_;
    static httptest::Microsocks* socks_;
    static std::string* expected_;
};
TempDir* DriverRemoteProxy::dir_ = nullptr;
httptest::Certs* DriverRemoteProxy::certs_ = nullptr;
httptest::Nginx* DriverRemoteProxy::nginx_ = nullptr;
httptest::Squid* DriverRemoteProxy::squid_ = nullptr;
httptest::Microsocks* DriverRemoteProxy::socks_ = nullptr;
std::string* DriverRemoteProxy::expected_ = nullptr;

TEST_F(DriverRemoteProxy, ReadsThroughSquidWithOneTunnelPerThread) {
    TempDir work("qproxysquid");
    const std::string port = std::to_string(squid_->port);
    setenv("http_proxy", ("http://u:" + std::string(kPassword) + "@127.0.0.1:" + port).c_str(), 1);
    const size_t before = squidConnects().size();
    const int threads = 8;
    auto r = copy(threads, work.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The log hides the user information of URLs too.
    EXPECT_NE(r.err.find("Remote input route: http://REDACTED@127.0.0.1:" + port), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    EXPECT_EQ(peer("samtools view -H " + work / "out.bam").find(kPassword), std::string::npos);
    // squid logs a tunnel when it closes; the driver has ended, so all have.
    std::vector<std::string> log;
    for (int i = 0; i < 100; ++i, usleep(50000)) {
        log = squidConnects();
        if (log.size() > before && log.back().find("TCP_TUNNEL") != std::string::npos) break;
    }
    int denied = 0, tunnels = 0;
    for (size_t i = before; i < log.size(); ++i) {
        denied += log[i].find("TCP_DENIED/407") != std::string::npos;
        tunnels += log[i].find("TCP_TUNNEL/200") != std::string::npos;
    }
    EXPECT_EQ(denied, 1);
    EXPECT_GE(tunnels, 1);
    EXPECT_LE(tunnels, threads + 1);
}

TEST_F(DriverRemoteProxy, ReadsThroughSocks5NamedByTheFallbackVariable) {
    TempDir work("qproxysocks");
    const std::string port = std::to_string(socks_->port);
    setenv("HTTP_PROXY", ("socks5://u:" + std::string(kPassword) + "@127.0.0.1:" + port).c_str(), 1);
    auto r = copy(4, work.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Remote input route: socks5://REDACTED@127.0.0.1:" + port), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
}

TEST_F(DriverRemoteProxy, NoProxyHostsGoDirect) {
    TempDir work("qproxybypass");
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(httptest::freePort())).c_str(), 1);
    setenv("no_proxy", "localhost, 127.0.0.1", 1);
    auto r = copy(2, work.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Without the exception the dead proxy fails the run.
    unsetenv("no_proxy");
    r = copy(2, work.path, false);
    EXPECT_NE(r.status, 0);
}

TEST_F(DriverRemoteProxy, WrongProxyPasswordsFailTheRunWithoutShowingThem) {
    TempDir work("qproxybad");
    struct Case {
        std::string proxy, message;
    } cases[] = {
        {"http://u:Wr0ng-pw_1@127.0.0.1:" + std::to_string(squid_->port), "Proxy authentiation failed"},
        {"socks5://u:Wr0ng-pw_1@127.0.0.1:" + std::to_string(socks_->port), "Basic auth failed"},
    };
    for (const Case& c : cases) {
        setenv("http_proxy", c.proxy.c_str(), 1);
        auto r = copy(2, work.path, false);
        EXPECT_NE(r.status, 0) << c.proxy;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Wr0ng-pw_1"), std::string::npos) << r.err;
    }
}

}  // namespace
