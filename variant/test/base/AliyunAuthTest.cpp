// OSS request signing: strings to sign and signatures equal to an
// independent signer (data/store/oss_sign.js) at a fixed clock, the date in
// English, and redirects that stay inside the store.

#include "base/AliyunAuth.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestUtil.h"

namespace {

// Given to the signer through the environment. The tables below spell the same suffix out in their
// expected hosts, so a change here has to be made there too.
const char kAliyunSuffix[] = ".oss.example.test";
const AccessKey kAliyunKey = {"LTAIEXAMPLEID", "oss/Secret+Example=Key", ""};
// Kept out of kAliyunKey so that a case has to opt in to a token. Its slashes, dots and equals
// signs must reach the string to sign unescaped.
const std::string kAliyunToken = "CAIS+sts.token//example==";

// The reference signer's string to sign and Authorization for each request
// as it was sent.
std::vector<nlohmann::json> oracle(const std::vector<std::pair<HTTPRequest, AccessKey>>& sent) {
    // The script gets one JSON object per line for the whole batch. The caller matches answers to
    // requests by index, so the order of sent has to be kept.
    std::string input;
    for (const auto& pair : sent) {
        const HTTPRequest& r = pair.first;
        nlohmann::json headers = nlohmann::json::object();
        // The headers are taken after signing, so the script sees the Date, Host and token header
        // that sign() put there. The token is not passed in any other way.
        for (const auto& h : r.headers) headers[h.first] = h.second;
        input += nlohmann::json({{"method", r.method},
                                 {"host", r.host},
                                 {"path", r.path},
                                 {"query", r.query},
                                 {"headers", headers},
                                 {"id", pair.second.id},
                                 {"secret", pair.second.secret}})
                     .dump() +
                 "\n";
    }
    testutil::TempDir dir("qossoracle");
    testutil::writeFile(dir.file("in.jsonl"), input);
    std::vector<nlohmann::json> out;
    // A line that is not JSON makes parse throw, so an error message printed by the script fails
    // the test instead of being taken for an answer.
    for (const std::string& l : testutil::lines(testutil::peer("node " + std::string(QUANDREL_TEST_DATA) +
                                                               "/store/oss_oracle.js < " + dir.file("in.jsonl"))))
        out.push_back(nlohmann::json::parse(l));
    return out;
}

class AliyunAuthTest : public testing::Test {
protected:
    // The final 1 overwrites an inherited value, which would otherwise change the hosts expected
    // below. The variable is not unset afterwards.
    void SetUp() override { setenv("QUANDREL_OSS_ENDPOINT_SUFFIX", kAliyunSuffix, 1); }
};

// Each request is signed at the fixed time and compared with handwritten text, then collected so
// that one run of the reference script can check the whole batch. The Authorization value is
// compared with the script's answer alone.
TEST_F(AliyunAuthTest, SignaturesEqualTheReferenceSigner) {
    const int64_t when = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
    // A host that is just the bucket becomes bucket, ".oss-", region and suffix: b with
    // cn-hangzhou gives b.oss-cn-hangzhou plus the suffix. A host that is already complete keeps
    // its own region, as the eu-west-1 case shows although it passes cn-hangzhou.
    struct Case {
        const char* name;
        std::string method, url, body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool token;
        std::string region;
        // The lines are method, body digest, content type and date, then the x-oss- headers sorted
        // by name, then bucket and path with the query sorted. Without a body the digest and type
        // stay as blank lines, hence the three newlines after GET.
        std::string text;  // expected string to sign
        std::string host;
    } cases[] = {
        {"plain GET", "GET", "https://b/data/x.bam", "", {}, false, "cn-hangzhou",
         "GET\n\n\n" + date + "\n/b/data/x.bam", "b.oss-cn-hangzhou.oss.example.test"},
        {"token line", "GET", "https://b/data/x.bam", "", {}, true, "cn-hangzhou",
         "GET\n\n\n" + date + "\nx-oss-security-token:" + kAliyunToken + "\n/b/data/x.bam",
         "b.oss-cn-hangzhou.oss.example.test"},
        {"empty path", "head", "https://b", "", {}, false, "cn-hangzhou", "HEAD\n\n\n" + date + "\n/b/",
         "b.oss-cn-hangzhou.oss.example.test"},
        {"sorted query", "GET", "https://b/k?b=2&a=1", "", {}, false, "cn-hangzhou",
         "GET\n\n\n" + date + "\n/b/k?a=1&b=2", "b.oss-cn-hangzhou.oss.example.test"},
        {"subresource", "GET", "https://b/k?acl", "", {}, false, "cn-hangzhou", "GET\n\n\n" + date + "\n/b/k?acl=",
         "b.oss-cn-hangzhou.oss.example.test"},
        {"caller's type dropped with an empty body", "GET", "https://b/k", "",
         {{"Content-Type", "text/plain"}, {"Content-MD5", "stale"}, {"Range", "bytes=0-9"}}, false, "cn-hangzhou",
         "GET\n\n\n" + date + "\n/b/k", "b.oss-cn-hangzhou.oss.example.test"},
        {"body digest and type", "PUT", "https://b/k", "hello", {{"Content-Type", "text/plain"}}, false,
         "cn-hangzhou", "PUT\nXUFAKrxLKna5cZ2REBfFkg==\ntext/plain\n" + date + "\n/b/k",
         "b.oss-cn-hangzhou.oss.example.test"},
        {"own headers, values untouched", "GET", "https://b/k", "", {{"x-oss-meta-b", " two  "}, {"x-oss-meta-a", "1"}},
         false, "cn-hangzhou", "GET\n\n\n" + date + "\nx-oss-meta-a:1\nx-oss-meta-b: two  \n/b/k",
         "b.oss-cn-hangzhou.oss.example.test"},
        {"role region", "GET", "https://b/k", "", {}, false, "cn-beijing-internal", "GET\n\n\n" + date + "\n/b/k",
         "b.oss-cn-beijing-internal.oss.example.test"},
        {"complete host", "GET", "https://b.oss-eu-west-1.oss.example.test/k", "", {}, false, "cn-hangzhou",
         "GET\n\n\n" + date + "\n/b/k", "b.oss-eu-west-1.oss.example.test"},
    };
    std::vector<std::pair<HTTPRequest, AccessKey>> sent;
    for (const Case& c : cases) {
        HTTPRequest r;
        r.parse(c.url);
        r.method = c.method;
        r.body = c.body;
        // The caller's headers go in before signing, so the case with a stale Content-MD5 can show
        // that sign() removes it.
        for (const auto& h : c.headers) r.headers[h.first] = h.second;
        AccessKey key = kAliyunKey;
        if (c.token) key.token = kAliyunToken;
        // sign() returns the text it signed and also rewrites r, so the checks that follow and the
        // copy put into sent depend on this call coming first.
        EXPECT_EQ(AliyunAuth::sign(r, "oss", c.region, key, when), c.text) << c.name;
        EXPECT_EQ(r.host, c.host) << c.name;
        EXPECT_EQ(r.headers["Host"], c.host) << c.name;
        EXPECT_EQ(r.headers["Date"], date) << c.name;
        EXPECT_EQ(r.headers.count("X-OSS-Security-Token"), c.token ? 1u : 0u) << c.name;
        // Digest and type go with the body: "hello" has both, while an empty body must have
        // neither, even where the caller supplied them.
        EXPECT_EQ(r.headers.count("Content-MD5"), c.body.empty() ? 0u : 1u) << c.name;
        EXPECT_EQ(r.headers.count("Content-Type"), c.body.empty() ? 0u : 1u) << c.name;
        sent.emplace_back(r, key);
    }
    // Index 2 is the "empty path" case, so moving table rows breaks these two checks. They show
    // that the request itself is changed, not just the signed text.
    EXPECT_EQ(sent[2].first.path, "/");
    EXPECT_EQ(sent[2].first.method, "HEAD");

    // Signed again: the host is completed once, and a token no longer held
    // is not sent.
    HTTPRequest again = sent[1].first;
    // Adding 61 seconds moves both minute and second, 22:13:20 to 22:14:21, so a Date left over
    // from the first signing would be noticed.
    EXPECT_EQ(AliyunAuth::sign(again, "oss", "cn-hangzhou", kAliyunKey, when + 61),
              "GET\n\n\nTue, 14 Nov 2023 22:14:21 GMT\n/b/data/x.bam");
    EXPECT_EQ(again.host, "b.oss-cn-hangzhou.oss.example.test");
    EXPECT_EQ(again.headers.count("X-OSS-Security-Token"), 0u);
    sent.emplace_back(again, kAliyunKey);

    std::vector<nlohmann::json> expected = oracle(sent);
    // An assertion that stops the test, because the loop below indexes expected by the positions
    // of sent.
    ASSERT_EQ(expected.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        HTTPRequest& r = sent[i].first;
        // The ten table cases come first; index 10 is the request signed again, which has no row
        // and is compared with the literal.
        EXPECT_EQ(expected[i]["text"].get<std::string>(),
                  i < sizeof cases / sizeof cases[0] ? cases[i].text : "GET\n\n\nTue, 14 Nov 2023 22:14:21 GMT\n/b/data/x.bam")
            << i;
        EXPECT_EQ(r.headers["Authorization"], expected[i]["authorization"].get<std::string>()) << i;
        // rfind with position 0 can match only at the start, which makes this a test for the
        // prefix.
        EXPECT_EQ(r.headers["Authorization"].rfind("OSS LTAIEXAMPLEID:", 0), 0u) << i;
    }
}

TEST_F(AliyunAuthTest, DatesAndDigestsAreByteExact) {
    // Edges where calendar arithmetic slips by one: the epoch, the last second of a month, the
    // leap day and the last second of a leap year.
    struct {
        int64_t when;
        const char* text;
    } dates[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1675209599, "Tue, 31 Jan 2023 23:59:59 GMT"},
        {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},
    };
    for (const auto& d : dates) EXPECT_EQ(AliyunAuth::httpDate(d.when), d.text);
    // RFC 2202 test case 2, and the MD5 of nothing.
    EXPECT_EQ(hmac_sha1_base64("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
    EXPECT_EQ(md5_base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    // A line break in the digest would end up inside the Content-MD5 header and add a line to the
    // string to sign.
    EXPECT_EQ(md5_base64(std::string(100000, 'x')).find('\n'), std::string::npos);
}

// A redirect never takes the signed request (and its token) to another
// host or to plain http.
TEST_F(AliyunAuthTest, RedirectsStayInsideTheStore) {
    // moved is the expected result of redirect(). Where it is false, scheme, host and path repeat
    // the original request, which must be left as it was. One refused host has the store's suffix
    // in its middle, so finding the suffix somewhere in the name is not enough.
    struct Case {
        const char* location;
        bool moved;
        std::string scheme, host, path;
    } cases[] = {
        {"https://b.oss-cn-shanghai.oss.example.test/k2", true, "https", "b.oss-cn-shanghai.oss.example.test", "/k2"},
        {"/moved", true, "https", "b.oss-cn-hangzhou.oss.example.test", "/moved"},
        {"http://b.oss-cn-shanghai.oss.example.test/k", false, "https", "b.oss-cn-hangzhou.oss.example.test", "/k"},
        {"https://collector.invalid/k", false, "https", "b.oss-cn-hangzhou.oss.example.test", "/k"},
        {"https://oss.example.test.evil.invalid/k", false, "https", "b.oss-cn-hangzhou.oss.example.test", "/k"},
        {"", false, "https", "b.oss-cn-hangzhou.oss.example.test", "/k"},
    };
    for (const Case& c : cases) {
        AliyunAuth auth(nullptr, "oss");
        HTTPRequest r;
        // Parsed anew for each case, since an accepted redirect rewrites the request.
        r.parse("https://b.oss-cn-hangzhou.oss.example.test/k");
        HTTPResponse a;
        a.status = 302;
        // The empty case sends no location header at all, rather than an empty one.
        if (*c.location) a.headers["location"] = c.location;
        EXPECT_EQ(auth.redirect(r, a), c.moved) << c.location;
        EXPECT_EQ(r.scheme, c.scheme) << c.location;
        EXPECT_EQ(r.host, c.host) << c.location;
        EXPECT_EQ(r.path, c.path) << c.location;
    }
}

}  // namespace
