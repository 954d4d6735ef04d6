#ifndef TEST_STOREFRONT_H
#define TEST_STOREFRONT_H

// The node front that stands in for both object stores (data/store/
// store_front.js): checks every signature, serves a directory of objects,
// and with a proxy port tunnels CONNECT requests to itself so that the
// driver reaches the stores' named hosts through http_proxy.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HttpTestServer.h"
#include "TestUtil.h"
#include "base/http/HttpOpener.h"

namespace httptest {

// Sends every named host to the front on loopback (TLS still checks the
// named host).
class FrontOpener : public HTTPOpener {
public:
    FrontOpener(const TLSSettings& tls, int port) : HTTPOpener(tls), port_(port) {}

protected:
    BIO* connect(const std::string&, const std::string&, HTTPResponse& response) override {
        return HTTPOpener::connect("127.0.0.1", std::to_string(port_), response);
    }

private:
    int port_;
};

struct StoreFront {
    std::string dir, error;
    int port = 0, proxyPort = 0;
    std::unique_ptr<ChildProcess> child;
    size_t seen = 0;

    // s3 / oss: {id, secret, token?, suffix, region?}, or null for a store
    // the front does not serve.
    StoreFront(const std::string& d, const std::string& cert, const std::string& key, const std::string& objects,
               const nlohmann::json& s3, const nlohmann::json& oss, bool proxy)
        : dir(d) {
        port = freePort();
        proxyPort = proxy ? freePort() : 0;
        nlohmann::json cfg = {{"port", port},       {"proxyPort", proxyPort}, {"cert", cert},
                              {"key", key},         {"objects", objects},     {"log", dir + "/front.log"}};
        if (!s3.is_null()) cfg["s3"] = s3;
        if (!oss.is_null()) cfg["oss"] = oss;
        testutil::writeFile(dir + "/front.json", cfg.dump());
        testutil::writeFile(dir + "/front.log", "");
        child.reset(new ChildProcess({"node", std::string(QUANDREL_TEST_DATA) + "/store/store_front.js",
                                      dir + "/front.json"},
                                     dir + "/front.out"));
        error = child->awaitListening(port);
        if (error.empty() && proxy && !awaitPort(proxyPort, 5000)) error = "the front's proxy port is not listening";
    }

    std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxyPort); }
    std::vector<std::string> log() const { return testutil::lines(testutil::readFile(dir + "/front.log")); }
    // Lines logged since the last call.
    std::vector<std::string> fresh() {
        std::vector<std::string> all = log();
        std::vector<std::string> out(all.begin() + std::min(seen, all.size()), all.end());
        seen = all.size();
        return out;
    }
};

}  // namespace httptest

#endif
