// Proxy routes: the proxy environment, no_proxy, the CONNECT opener against
// scripted proxies and squid, the SOCKS5 opener against a byte-level stub
// and microsocks. Passwords never show in a route or a message.

#include "base/http/HttpClient.h"
#include "base/http/HttpProxyOpener.h"
#include "base/http/Socks5Opener.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "TestUtil.h"
#include "base/Logger.h"

using httptest::answer;
using httptest::RawServer;
using httptest::Reply;
using httptest::Request;
using httptest::Server;

namespace {

const char kPassword[] = "Pw-7x!q";

HTTPRequest get(const std::string& url) {
    HTTPRequest r;
    r.parse(url);
    return r;
}

void clearProxyEnvironment() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
}

TEST(HttpProxy, EnvironmentChoosesTheRoute) {
    struct Case {
        const char* httpProxy;  // null: unset
        const char* HTTPProxy;
        const char* route;
    } cases[] = {
        {"alice:Pw-7x!q@proxy:3128", nullptr, "http://alice@proxy:3128"},
        {"http://alice:Pw-7x!q@proxy:3128/ignored/path", nullptr, "http://alice@proxy:3128"},
        {nullptr, "socks5://proxy", "socks5://proxy:socks5"},
        {"socks://bob:Pw-7x!q@10.1.2.3:1080", nullptr, "socks5://bob@10.1.2.3:1080"},
        {"http://first:8080", "socks5://second:1080", "http://first:8080"},
        // Set but empty is still a setting: the fallback is not consulted.
        {"", "http://second:8080", "http://:http"},
        {nullptr, nullptr, "DIRECT"},
    };
    for (const Case& c : cases) {
        clearProxyEnvironment();
        if (c.httpProxy) setenv("http_proxy", c.httpProxy, 1);
        if (c.HTTPProxy) setenv("HTTP_PROXY", c.HTTPProxy, 1);
        HTTPClient client;
        EXPECT_EQ(client.opener().describe(), c.route) << (c.httpProxy ? c.httpProxy : "-");
        EXPECT_EQ(client.opener().describe().find(kPassword), std::string::npos);
    }
    clearProxyEnvironment();
    ProxySetting p = parse_proxy_setting("u:Pw-7x!q@proxy:3128");
    EXPECT_EQ(p.scheme, "http");
    EXPECT_EQ(p.user, "u");
    EXPECT_EQ(p.password, kPassword);
    EXPECT_EQ(p.host, "proxy");
    EXPECT_EQ(p.port, "3128");
}

// A proxy of an unusable scheme is not taken silently.
TEST(HttpProxy, OtherSchemeGoesDirectWithAWarning) {
    clearProxyEnvironment();
    FILE* log = tmpfile();
    Logger::setOutput(log);
    setenv("http_proxy", "https://u:Pw-7x!q@proxy:443", 1);
    HTTPClient client;
    clearProxyEnvironment();
    Logger::setOutput(nullptr);
    rewind(log);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, log)) text += buf;
    fclose(log);
    EXPECT_EQ(client.opener().describe(), "DIRECT");
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    EXPECT_NE(text.find("scheme https cannot be used"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos);
}

TEST(HttpProxy, NoProxyMatchesWholeLabels) {
    struct Case {
        const char* var;
        const char* value;
        const char* host;
        bool direct;
    } cases[] = {
        {"no_proxy", "*", "anything.example", true},
        {"no_proxy", ".internal", "db.internal", true},
        {"no_proxy", ".internal", "DB.Internal", true},
        {"no_proxy", ".internal", "internal", true},
        {"no_proxy", ".internal", "xinternal", false},
        {"no_proxy", "b.c", "b.c", true},
        {"no_proxy", "b.c", "x.b.c", true},
        {"no_proxy", "b.c", "ab.c", false},
        {"no_proxy", "b.c", "b.c.d", false},
        // Empty items name no host; blanks around items do not count.
        {"no_proxy", "a,,b", "elsewhere", false},
        {"no_proxy", "a,", "elsewhere", false},
        {"no_proxy", "a,,b", "b", true},
        {"no_proxy", " a ,\tb.c ", "x.b.c", true},
        {"no_proxy", "127.0.0.1", "127.0.0.1", true},
        {"no_proxy", "0.0.1", "127.0.0.1", false},
        {"no_proxy", ".0.0.1", "127.0.0.1", false},
        {"NO_PROXY", "h.example", "h.example", true},
        {"no_proxy", "", "h.example", false},
    };
    for (const Case& c : cases) {
        clearProxyEnvironment();
        setenv(c.var, c.value, 1);
        EXPECT_EQ(bypass_proxy(c.host, no_proxy_items()), c.direct) << c.var << "=" << c.value << " " << c.host;
    }
    clearProxyEnvironment();
    setenv("no_proxy", "x", 1);
    setenv("NO_PROXY", "y", 1);
    EXPECT_EQ(no_proxy_items(), std::vector<std::string>{"x"});
    clearProxyEnvironment();
}

// Requests for no_proxy hosts and direct requests never touch the proxy.
TEST(HttpProxy, BypassedAndDirectRequestsConnectDirectly) {
    Server target([](const Request&) { return Reply{answer(200, "OK", "direct")}; });
    RawServer proxy([](int) {});
    ProxySetting p = parse_proxy_setting("u:pw@127.0.0.1:" + std::to_string(proxy.port));
    for (int socks = 0; socks < 2; ++socks) {
        HTTPOpener* o = socks ? (HTTPOpener*)new SOCKS5Opener(TLSSettings(), p, {"127.0.0.1"})
                              : (HTTPOpener*)new HTTPProxyOpener(TLSSettings(), p, {"127.0.0.1"});
        HTTPClient client(o);
        HTTPRequest r = get(target.url("/x"));
        HTTPResponse a;
        ASSERT_TRUE(client.request(r, a, no_auth())) << a.content;
        EXPECT_EQ(a.content, "direct");
    }
    HTTPClient client(new HTTPProxyOpener(TLSSettings(), p, {}));
    HTTPRequest r = get(target.url("/x"));
    r.direct = 1;
    HTTPResponse a;
    ASSERT_TRUE(client.request(r, a, no_auth())) << a.content;
    EXPECT_EQ(proxy.connections(), 0);
}

TEST(HttpProxy, ChallengeParsing) {
    struct Case {
        const char* text;
        bool ok;
        const char* schemes;  // joined with '|'
        const char* realm;    // of the first challenge
    } cases[] = {
        {"Basic realm=\"p\"", true, "basic", "p"},
        {"Digest realm=\"p\", qop=\"auth\"", true, "digest", "p"},
        {"Digest realm=\"p\", qop=\"auth\", Basic realm=\"q\"", true, "digest|basic", "p"},
        {"Negotiate, Basic realm=x", true, "negotiate|basic", ""},
        {"  NTLM", true, "ntlm", ""},
        {"Basic realm=\"a\\\"b\", realm=\"second\"", true, "basic", "a\"b"},
        {"Basic REALM = token", true, "basic", "token"},
        {"Basic realm=\"unterminated", false, "", ""},
        {"Basic realm", false, "", ""},
        {"Digest realm=\"p\", NTLM", false, "", ""},
        {"Basic realm=", false, "", ""},
        {"Basic;", false, "", ""},
        {"", false, "", ""},
        {"   ", false, "", ""},
    };
    for (const Case& c : cases) {
        std::vector<AuthChallenge> got;
        ASSERT_EQ(parse_auth_challenges(c.text, got), c.ok) << c.text;
        if (!c.ok) continue;
        std::string schemes;
        for (const auto& ch : got) schemes += (schemes.empty() ? "" : "|") + ch.scheme;
        EXPECT_EQ(schemes, c.schemes) << c.text;
        std::string realm;
        for (const auto& kv : got[0].params)
            if (kv.first == "realm") realm = kv.second;
        EXPECT_EQ(realm, c.realm) << c.text;
    }
    std::string longToken(1024, 'a');
    std::vector<AuthChallenge> got;
    EXPECT_FALSE(parse_auth_challenges(longToken, got));
    EXPECT_TRUE(parse_auth_challenges(longToken.substr(1), got));
}

// A scripted CONNECT proxy: answers each CONNECT with the next reply.
struct ScriptedProxy {
    std::vector<std::string> replies;
    std::vector<std::string> heads;
    std::mutex mutex;
    RawServer server{[this](int fd) {
        std::string head = RawServer::readHead(fd);
        std::string reply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            reply = heads.size() < replies.size() ? replies[heads.size()] : replies.back();
            heads.push_back(head);
        }
        RawServer::writeBytes(fd, reply);
    }};
    ProxySetting setting(const std::string& password = kPassword) {
        return parse_proxy_setting("u:" + password + "@127.0.0.1:" + std::to_string(server.port));
    }
};

std::string challenge(const std::string& value) {
    return answer(407, "Proxy Authentication Required", "denied", {{"Proxy-Authenticate", value}});
}

TEST(HttpProxy, ConnectChallengesAndRefusals) {
    struct Case {
        std::vector<std::string> replies;
        const char* content;
        int connects;
        int status;
    } cases[] = {
        {{challenge("Digest realm=\"p\", qop=\"auth\"")}, "Unsupported authentication scheme: digest", 1, 407},
        {{challenge("Digest realm=\"p\", NTLM realm=x")}, "Unsupported authentication scheme: digest"
                                                           "Unsupported authentication scheme: ntlm", 1, 407},
        {{challenge("Basic realm=\"p")}, "Failed to parse authentiation challenge: Basic realm=\"p\n", 1, 407},
        {{challenge("Digest realm=\"p\", Basic realm=\"p\""), challenge("Basic realm=\"p\"")},
         "Proxy authentiation failed\n", 2, 407},
        {{answer(407, "Proxy Authentication Required", "no challenge")}, "no challenge", 1, 407},
        {{answer(403, "Forbidden", "not here")}, "not here", 1, 403},
    };
    for (const Case& c : cases) {
        ScriptedProxy proxy;
        proxy.replies = c.replies;
        HTTPClient client(new HTTPProxyOpener(TLSSettings(), proxy.setting(), {}));
        HTTPRequest r = get("http://target.example:8080/x");
        HTTPResponse a;
        EXPECT_FALSE(client.request(r, a, no_auth())) << c.content;
        EXPECT_EQ(a.status, c.status) << c.content;
        EXPECT_EQ(a.content, c.content);
        ASSERT_EQ((int)proxy.heads.size(), c.connects) << c.content;
        EXPECT_EQ(proxy.heads[0].rfind("CONNECT target.example:8080 HTTP/1.1\r\n", 0), 0u) << proxy.heads[0];
        EXPECT_EQ(proxy.heads[0].find("Proxy-Authorization"), std::string::npos);
        if (c.connects == 2) {
            // u:Pw-7x!q in Base64.
            EXPECT_NE(proxy.heads[1].find("Proxy-Authorization: Basic dTpQdy03eCFx\r\n"), std::string::npos)
                << proxy.heads[1];
        }
        EXPECT_EQ(a.content.find(kPassword), std::string::npos);
    }
}

// A CONNECT proxy that challenges every CONNECT without u's credentials
// and tunnels the others to 127.0.0.1:target.
struct AuthingProxy {
    explicit AuthingProxy(int target) : target_(target) {}
    ProxySetting setting() const {
        return parse_proxy_setting("u:Pw-7x!q@127.0.0.1:" + std::to_string(server.port));
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }
    std::atomic<int> challenged{0};

private:
    int target_;
    std::vector<std::string> heads_;
    std::mutex mutex_;

public:
    RawServer server{[this](int fd) {
        std::string head = RawServer::readHead(fd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            heads_.push_back(head);
        }
        if (head.find("Proxy-Authorization: Basic dTpQdy03eCFx\r\n") == std::string::npos) {
            ++challenged;
            RawServer::writeBytes(fd, challenge("Basic realm=\"p\""));
            return;
        }
        RawServer::writeBytes(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        int up = RawServer::dial(target_);
        RawServer::relay(fd, up);
        ::close(up);
    }};
};

// After a Basic challenge every later CONNECT carries the credentials from
// its first try; the service name "https" is sent as its number.
TEST(HttpProxy, CredentialsAreSentFromTheFirstTryOnceAsked) {
    Server target([](const Request& r) {
        return Reply{answer(200, "OK", "via:" + r.target, {{"Connection", "close"}}), true};
    });
    AuthingProxy proxy(target.port);
    HTTPClient client(new HTTPProxyOpener(TLSSettings(), proxy.setting(), {}));
    for (int i = 0; i < 3; ++i) {
        HTTPRequest r = get(target.url("/f" + std::to_string(i)));
        HTTPResponse a;
        ASSERT_TRUE(client.request(r, a, no_auth())) << i << ": " << a.content;
        EXPECT_EQ(a.content, "via:/f" + std::to_string(i));
    }
    std::vector<std::string> heads = proxy.received();
    ASSERT_EQ(proxy.challenged.load(), 1);
    ASSERT_EQ(heads.size(), 4u);  // challenged, then one tunnel per closed connection
    for (size_t i = 1; i < heads.size(); ++i)
        EXPECT_NE(heads[i].find("Proxy-Authorization"), std::string::npos) << i;
    EXPECT_EQ(heads[0].rfind("CONNECT 127.0.0.1:" + std::to_string(target.port) + " HTTP/1.1\r\n", 0), 0u);

    HTTPClient named(new HTTPProxyOpener(TLSSettings(), parse_proxy_setting("127.0.0.1:" + std::to_string(proxy.server.port)), {}));
    HTTPRequest bad = get("https://h.example/x");
    bad.port = "no-such-service";
    HTTPResponse a;
    EXPECT_FALSE(named.request(bad, a, no_auth()));
    EXPECT_EQ(a.content, "Unknown port no-such-service\n");
}

// Threads that meet the first challenge together each get through; the
// authenticators they install stay valid while others still use them.
TEST(HttpProxy, ConcurrentTunnelsShareTheCredentials) {
    Server target([](const Request& r) {
        return Reply{answer(200, "OK", "via:" + r.target, {{"Connection", "close"}}), true};
    });
    AuthingProxy proxy(target.port);
    HTTPClient client(new HTTPProxyOpener(TLSSettings(), proxy.setting(), {}));
    const int kThreads = 6, kEach = 4;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
                HTTPRequest r = get(target.url(path));
                HTTPResponse a;
                if (client.request(r, a, no_auth()) && a.content == "via:" + path) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
    EXPECT_GE(proxy.challenged.load(), 1);
    EXPECT_LE(proxy.challenged.load(), kThreads);
}

// The SOCKS5 stub: scripted answers to greeting, login and connect; what
// the client sent is recorded. A successful connect relays to `target`.
struct SocksStub {
    std::string greetReply = std::string("\x05\x00", 2);
    std::string authReply = std::string("\x01\x00", 2);
    std::string connectReply;  // empty: success with a bound IPv4 address
    int target = 0;
    std::string greeting, login, request;
    RawServer server{[this](int fd) {
        greeting = RawServer::readBytes(fd, 2);
        if (greeting.size() < 2) return;
        greeting += RawServer::readBytes(fd, (unsigned char)greeting[1]);
        RawServer::writeBytes(fd, greetReply);
        if (greetReply.size() == 2 && greetReply[0] == 5 && greetReply[1] == 2) {
            login = RawServer::readBytes(fd, 2);
            if (login.size() < 2) return;
            login += RawServer::readBytes(fd, (unsigned char)login[1]);
            std::string plen = RawServer::readBytes(fd, 1);
            login += plen + RawServer::readBytes(fd, plen.empty() ? 0 : (unsigned char)plen[0]);
            RawServer::writeBytes(fd, authReply);
            if (authReply != std::string("\x01\x00", 2)) return;
        } else if (greetReply != std::string("\x05\x00", 2)) {
            return;
        }
        request = RawServer::readBytes(fd, 4);
        if (request.size() < 4) return;
        int type = request[3];
        if (type == 1) request += RawServer::readBytes(fd, 4);
        if (type == 4) request += RawServer::readBytes(fd, 16);
        if (type == 3) {
            std::string n = RawServer::readBytes(fd, 1);
            request += n + RawServer::readBytes(fd, n.empty() ? 0 : (unsigned char)n[0]);
        }
        request += RawServer::readBytes(fd, 2);
        RawServer::writeBytes(fd, connectReply.empty() ? std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)
                                                       : connectReply);
        if (!connectReply.empty() && connectReply[1] != 0) return;
        int up = RawServer::dial(target);
        RawServer::relay(fd, up);
        ::close(up);
    }};
};

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += (char)c;
    return s;
}

TEST(HttpProxy, Socks5Handshakes) {
    Server target([](const Request& r) { return Reply{answer(200, "OK", "socks:" + r.target)}; });
    const std::string port2 = bytes({target.port >> 8, target.port & 0xff});
    struct Case {
        const char* name;
        std::string user, host;
        std::string greet, auth, reply;
        std::string content;  // empty: success
        std::string sentLogin, sentRequest;
    } cases[] = {
        {"no auth, IPv4 target", "", "127.0.0.1", bytes({5, 0}), "", "", "", "",
         bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port2},
        {"name target", "", "localhost", bytes({5, 0}), "", "", "", "", bytes({5, 1, 0, 3, 9}) + "localhost" + port2},
        {"IPv6 target", "", "::1", bytes({5, 0}), "", "", "", "",
         bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + port2},
        {"login", "u", "127.0.0.1", bytes({5, 2}), bytes({1, 0}), "", "", bytes({1, 1}) + "u" + bytes({7}) + kPassword,
         ""},
        {"login asked without a user", "", "127.0.0.1", bytes({5, 2}), bytes({1, 0}), "", "", bytes({1, 0, 0}), ""},
        {"bound name of 9", "", "127.0.0.1", bytes({5, 0}), "",
         bytes({5, 0, 0, 3, 9}) + "abcdefghi" + bytes({0, 80}), "", "", ""},
        {"bound IPv6", "", "127.0.0.1", bytes({5, 0}), "", bytes({5, 0, 0, 4}) + std::string(18, '\0'), "", "", ""},
        {"no acceptable method", "", "127.0.0.1", bytes({5, 0xff}), "", "", "Auth methods not supported\n", "", ""},
        {"greeting version", "", "127.0.0.1", bytes({0xff, 0}), "", "", "Unknown SOCKS version -1\n", "", ""},
        {"login refused", "u", "127.0.0.1", bytes({5, 2}), bytes({1, 1}), "", "Basic auth failed\n", "", ""},
        {"login version", "u", "127.0.0.1", bytes({5, 2}), bytes({2, 0}), "", "Unknown basic auth version 2\n", "",
         ""},
        {"reply version", "", "127.0.0.1", bytes({5, 0}), "", bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
         "Unknown SOCKS version 4\n", "", ""},
        {"reserved byte", "", "127.0.0.1", bytes({5, 0}), "", bytes({5, 0, 1, 1, 0, 0, 0, 0, 0, 0}),
         "SOCKS protocol error\n", "", ""},
        {"code 9", "", "127.0.0.1", bytes({5, 0}), "", bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}), "SOCKS protocol error\n",
         "", ""},
    };
    const char* codes[] = {"General SOCKS server failure", "Connection not allowed by ruleset", "Network unreachable",
                           "Host unreachable", "Connection refused", "TTL expired", "Command not supported",
                           "Address type not supported"};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (int code = 1; code <= 8; ++code)
        all.push_back({codes[code - 1], "", "127.0.0.1", bytes({5, 0}), "", bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}),
                       std::string(codes[code - 1]) + "\n", "", ""});
    for (const Case& c : all) {
        SocksStub stub;
        stub.greetReply = c.greet;
        if (!c.auth.empty()) stub.authReply = c.auth;
        stub.connectReply = c.reply;
        stub.target = target.port;
        ProxySetting p = parse_proxy_setting("socks5://127.0.0.1:" + std::to_string(stub.server.port));
        if (!c.user.empty()) {
            p.user = c.user;
            p.password = kPassword;
        }
        HTTPClient client(new SOCKS5Opener(TLSSettings(), p, {}));
        HTTPRequest r = get("http://" + (c.host == "::1" ? std::string("x") : c.host) + ":" +
                            std::to_string(target.port) + "/s");
        if (c.host == "::1") r.host = "::1";
        HTTPResponse a;
        bool ok = client.request(r, a, no_auth());
        if (c.content.empty()) {
            EXPECT_TRUE(ok) << c.name << ": " << a.content;
            EXPECT_EQ(a.content, "socks:/s") << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(a.status, 400) << c.name;
            EXPECT_EQ(a.reason, "Failed to open connection") << c.name;
            EXPECT_EQ(a.content, c.content) << c.name;
        }
        EXPECT_EQ(stub.greeting, c.user.empty() ? bytes({5, 1, 0}) : bytes({5, 2, 0, 2})) << c.name;
        if (!c.sentLogin.empty()) EXPECT_EQ(stub.login, c.sentLogin) << c.name;
        if (!c.sentRequest.empty()) EXPECT_EQ(stub.request, c.sentRequest) << c.name;
    }
}

// Values that a one-byte length cannot carry are refused before any byte
// goes to the proxy.
TEST(HttpProxy, Socks5RefusesOverlongFields) {
    SocksStub stub;
    struct Case {
        size_t user, password, host;
        const char* content;
    } cases[] = {
        {300, 1, 1, "SOCKS5 user name longer than 255 bytes\n"},
        {1, 256, 1, "SOCKS5 password longer than 255 bytes\n"},
        {1, 1, 256, "SOCKS5 host name longer than 255 bytes\n"},
    };
    for (const Case& c : cases) {
        ProxySetting p = parse_proxy_setting("socks5://127.0.0.1:" + std::to_string(stub.server.port));
        p.user.assign(c.user, 'u');
        p.password.assign(c.password, 'p');
        HTTPClient client(new SOCKS5Opener(TLSSettings(), p, {}));
        HTTPRequest r = get("http://h/x");
        r.host.assign(c.host, 'h');
        HTTPResponse a;
        EXPECT_FALSE(client.request(r, a, no_auth()));
        EXPECT_EQ(a.content, c.content);
    }
    EXPECT_EQ(stub.server.connections(), 0);
}

// squid and microsocks in front of a TLS server with the test CA.
class HttpProxyPeers : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testutil::TempDir("qproxy");
        chmod(dir_->path.c_str(), 0755);
        certs_ = new httptest::Certs(dir_->path);
        certs_->server("srv", "IP:127.0.0.1,DNS:localhost");
        ctx_ = certs_->context("srv");
        server_ = new Server([](const Request& r) { return Reply{answer(200, "OK", "tls:" + r.target)}; }, ctx_);
        squid_ = new httptest::Squid(*dir_ / "squid", kPassword);
        socks_ = new httptest::Microsocks(dir_->path, kPassword);
    }
    static void TearDownTestSuite() {
        delete socks_;
        delete squid_;
        delete server_;
        SSL_CTX_free(ctx_);
        delete certs_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_EQ(squid_->error, "") << "squid is needed for these tests";
        ASSERT_EQ(socks_->error, "") << "microsocks is needed for these tests";
    }
    static TLSSettings tls() {
        static std::string ca = certs_->caDer();
        TLSSettings t;
        t.ca_cert = ca;
        return t;
    }
    static std::vector<std::string> connects() {
        std::vector<std::string> out;
        for (const std::string& l : squid_->accessLog())
            if (l.find(" CONNECT ") != std::string::npos) out.push_back(l);
        return out;
    }

    static testutil::TempDir* dir_;
    static httptest::Certs* certs_;
    static SSL_CTX* ctx_;
    static Server* server_;
    static httptest::Squid* squid_;
    static httptest::Microsocks* socks_;
};
testutil::TempDir* HttpProxyPeers::dir_ = nullptr;
httptest::Certs* HttpProxyPeers::certs_ = nullptr;
SSL_CTX* HttpProxyPeers::ctx_ = nullptr;
Server* HttpProxyPeers::server_ = nullptr;
httptest::Squid* HttpProxyPeers::squid_ = nullptr;
httptest::Microsocks* HttpProxyPeers::socks_ = nullptr;

TEST_F(HttpProxyPeers, SquidAsksThenTunnelsAndTheTunnelIsKept) {
    const std::string proxy = "http://u:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(squid_->port);
    const size_t before = connects().size();
    {
        HTTPClient client(new HTTPProxyOpener(tls(), parse_proxy_setting(proxy), {}));
        for (int i = 0; i < 3; ++i) {
            HTTPRequest r = get(server_->url("/q" + std::to_string(i)));
            HTTPResponse a;
            ASSERT_TRUE(client.request(r, a, no_auth())) << a.reason << " " << a.content;
            EXPECT_EQ(a.content, "tls:/q" + std::to_string(i));
        }
    }
    // squid logs a tunnel once it closes, with the client.
    std::vector<std::string> log;
    for (int i = 0; i < 100 && (log = connects()).size() < before + 2; ++i) usleep(50000);
    ASSERT_EQ(log.size(), before + 2) << testutil::readFile(*dir_ / "squid/logs/access.log");
    EXPECT_NE(log[before].find("TCP_DENIED/407"), std::string::npos) << log[before];
    EXPECT_NE(log[before + 1].find("TCP_TUNNEL/200"), std::string::npos) << log[before + 1];
    EXPECT_NE(log[before + 1].find(" u "), std::string::npos) << log[before + 1];
}

TEST_F(HttpProxyPeers, SquidRefusesAWrongPassword) {
    HTTPClient client(new HTTPProxyOpener(
        tls(), parse_proxy_setting("u:wrong-pw@127.0.0.1:" + std::to_string(squid_->port)), {}));
    HTTPRequest r = get(server_->url("/w"));
    HTTPResponse a;
    EXPECT_FALSE(client.request(r, a, no_auth()));
    EXPECT_EQ(a.status, 407);
    EXPECT_EQ(a.content, "Proxy authentiation failed\n");
}

TEST_F(HttpProxyPeers, MicrosocksTunnelsAndRefusesAWrongPassword) {
    HTTPClient good(new SOCKS5Opener(tls(), parse_proxy_setting("socks5://u:" + std::string(kPassword) +
                                                                "@127.0.0.1:" + std::to_string(socks_->port)),
                                     {}));
    for (int i = 0; i < 2; ++i) {
        HTTPRequest r = get(server_->url("/s"));
        HTTPResponse a;
        ASSERT_TRUE(good.request(r, a, no_auth())) << a.content;
        EXPECT_EQ(a.content, "tls:/s");
    }
    HTTPClient bad(new SOCKS5Opener(
        tls(), parse_proxy_setting("socks5://u:nope@127.0.0.1:" + std::to_string(socks_->port)), {}));
    HTTPRequest r = get(server_->url("/s"));
    HTTPResponse a;
    EXPECT_FALSE(bad.request(r, a, no_auth()));
    EXPECT_EQ(a.content, "Basic auth failed\n");
}

}  // namespace
