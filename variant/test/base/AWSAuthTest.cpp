// Request signing: signatures equal to the aws4 package's at a fixed clock,
// the redirect rules, and signed requests through HTTPClient::request to a
// TLS front that checks every signature with aws4 and redirects as the
// store does.

#include "base/AWSAuth.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "HttpTestServer.h"
#include "StoreFront.h"
#include "TestUtil.h"
#include "base/Logger.h"
#include "base/http/HttpClient.h"

namespace {

const std::string kScripts = std::string(QUANDREL_TEST_DATA) + "/store";
// Begins with the dot that joins it to a region. The certificate names and expected hosts below
// spell the same suffix out, so they have to change together.
const char kSuffix[] = ".example.test";
// Holds no session token; a test that wants one copies the key and sets kToken on the copy.
const AccessKey kKey = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const std::string kToken = "FwoGZXIvYXdzEXAMPLETOKEN//////////wEaDNzH+example=";

// Quotes a string for JSON, escaping quotes, backslashes and tabs. Other control characters pass
// through unchanged, so input must not hold them; a raw newline would also split the
// one-object-per-line input of oracle().
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // One signed header value below contains tabs, and JSON does not allow a raw tab inside a
        // string.
        if (c == '\t') {
            out += "\\t";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The aws4 package's Authorization for each signed request, given only the
// headers the request signed.
std::vector<std::string> oracle(const std::vector<std::pair<HTTPRequest, AccessKey>>& signedRequests,
                                const std::string& region) {
    // One JSON object per line goes in and one Authorization per line is expected back in the same
    // order, so a single node process serves the whole batch and the caller can compare by index.
    std::string input;
    for (const auto& pair : signedRequests) {
        const HTTPRequest& r = pair.first;
        const AccessKey& key = pair.second;
        std::string headers;
        for (const auto& h : r.headers) {
            std::string lower = to_lower(h.first);
            // Range, Connection and the Authorization to be checked are held back. The signer
            // leaves them out of SignedHeaders, and handing them over would make the two
            // signatures cover different headers.
            if (lower != "host" && lower != "content-type" && lower.compare(0, 6, "x-amz-") != 0) continue;
            // aws4 knows its own headers only by these spellings.
            headers += (headers.empty() ? "" : ",") + jsonString(lower) + ":" + jsonString(h.second);
        }
        input += "{\"host\":" + jsonString(r.host) + ",\"method\":" + jsonString(r.method) +
                 ",\"path\":" + jsonString(r.path) + ",\"headers\":{" + headers + "},\"service\":\"s3\",\"region\":" +
                 jsonString(region) + ",\"id\":" + jsonString(key.id) + ",\"secret\":" + jsonString(key.secret) +
                 ",\"token\":" + jsonString(key.token) + "}\n";
    }
    // Lives until the return value is built, by which time the command has read its input file.
    testutil::TempDir dir("qaws4");
    testutil::writeFile(dir.file("in.jsonl"), input);
    return testutil::lines(testutil::peer("node " + kScripts + "/aws4_oracle.js < " + dir.file("in.jsonl")));
}

// Cuts out the list between "SignedHeaders=", 14 characters long, and the next comma:
// "SignedHeaders=host;x-amz-date,Signature=..." gives "host;x-amz-date". The label has to be
// present.
std::string signedHeaders(const std::string& authorization) {
    size_t a = authorization.find("SignedHeaders=") + 14;
    return authorization.substr(a, authorization.find(',', a) - a);
}

class AWSAuthTest : public testing::Test {
protected:
    // Set before each test's body, so that bare bucket names are completed under kSuffix. The last
    // argument makes it replace a value already in the environment.
    void SetUp() override { setenv("QUANDREL_S3_ENDPOINT_SUFFIX", kSuffix, 1); }
};

TEST_F(AWSAuthTest, SignaturesEqualTheReferenceSigner) {
    const int64_t when = 1700000000;  // 2023-11-14T22:13:20Z
    // One request to sign, the clock to sign it at and the header list expected in the result.
    // Checks further down pick requests by index, so a new case belongs at the end.
    struct Case {
        const char* name;
        std::string method, host, path;
        std::vector<std::pair<std::string, std::string>> headers;
        bool token;
        const char* signedHeaders;
        int64_t when;
    } cases[] = {
        {"plain GET", "GET", "b", "/k/D1.bam", {}, false, "host;x-amz-content-sha256;x-amz-date", when},
        {"token", "GET", "b", "/k", {}, true, "host;x-amz-content-sha256;x-amz-date;x-amz-security-token", when},
        {"content type, range unsigned", "head", "b", "/k",
         {{"Content-Type", "application/octet-stream"}, {"Range", "bytes=0-9"}, {"Connection", "keep-alive"}}, false,
         "content-type;host;x-amz-content-sha256;x-amz-date", when},
        {"blanks trimmed", "GET", "b", "/k", {{"x-amz-meta-note", " \t a b\t "}}, false,
         "host;x-amz-content-sha256;x-amz-date;x-amz-meta-note", when},
        {"complete host", "GET", "b.s3.eu-west-1.example.test", "/k", {}, false,
         "host;x-amz-content-sha256;x-amz-date", when},
        {"last second of a month", "GET", "b", "/k", {}, false, "host;x-amz-content-sha256;x-amz-date",
         1675209599},  // 2023-01-31T23:59:59Z
    };
    std::vector<HTTPRequest> requests;
    for (const Case& c : cases) {
        HTTPRequest r;
        r.parse("https://" + c.host + c.path);
        r.method = c.method;
        for (const auto& h : c.headers) r.headers[h.first] = h.second;
        AccessKey key = kKey;
        if (c.token) key.token = kToken;
        AWSAuth::sign(r, "s3", "eu-west-1", key, c.when);
        EXPECT_EQ(signedHeaders(r.headers["Authorization"]), c.signedHeaders) << c.name;
        // 26 is the length of ".s3.eu-west-1.example.test". find() gives the first occurrence, so
        // this also catches a suffix added twice: the correct host has 27 characters and a match
        // at 1, while a doubled one has 53 and would need a match at 27.
        EXPECT_EQ(r.host.find(".s3.eu-west-1.example.test"), r.host.size() - 26) << c.name << " " << r.host;
        requests.push_back(r);
    }
    EXPECT_EQ(requests[0].headers["X-Amz-Content-SHA256"],
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(requests[0].host, "b.s3.eu-west-1.example.test");
    // The case was given "head" in lower case; signing writes the upper-case method back into the
    // request.
    EXPECT_EQ(requests[2].method, "HEAD");
    // The timestamp and the day in the credential scope must come from the same clock value. One
    // second later both would read 1 February.
    EXPECT_EQ(requests[5].headers["X-Amz-Date"], "20230131T235959Z");
    EXPECT_NE(requests[5].headers["Authorization"].find("Credential=AKIDEXAMPLE/20230131/eu-west-1/s3/aws4_request,"),
              std::string::npos);

    // Signing an attempt again completes nothing twice and replaces the
    // earlier signature.
    HTTPRequest twice = requests[1];
    AccessKey withToken = kKey;
    withToken.token = kToken;
    // A clock one second later changes the date that is signed, so a signature left over from the
    // first attempt would not match the oracle's below.
    AWSAuth::sign(twice, "s3", "eu-west-1", withToken, when + 1);
    EXPECT_EQ(twice.host, "b.s3.eu-west-1.example.test");
    requests.push_back(twice);

    std::vector<std::pair<HTTPRequest, AccessKey>> batch;
    for (const HTTPRequest& r : requests) {
        AccessKey key = kKey;
        // The key is rebuilt from the request itself, because the re-signed copy at the end of the
        // list has no entry in cases.
        if (r.headers.count("X-Amz-Security-Token")) key.token = kToken;
        batch.emplace_back(r, key);
    }
    std::vector<std::string> expected = oracle(batch, "eu-west-1");
    // Fatal on purpose: if the script fails or prints too little, the loop below would index past
    // the end of expected.
    ASSERT_EQ(expected.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].headers["Authorization"], expected[i]) << i;
}

TEST_F(AWSAuthTest, HelpersAreByteExact) {
    // A list is hashed as its items joined by a newline, with none after the last.
    EXPECT_EQ(to_hex(sha256_digest(std::vector<std::string>{"a", "b"})), to_hex(sha256_digest("a\nb")));
    // RFC 4231 test case 2.
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Only ASCII letters change case. Bytes above 0x7f stay as they are, so the result does not
    // hang on a locale.
    EXPECT_EQ(to_upper("hEaD-\xe9"), "HEAD-\xe9");
    EXPECT_EQ(to_lower("X-Amz-\xc9"), "x-amz-\xc9");
    // Only blanks and tabs at the two ends go. The double blank inside stays, and so do newlines,
    // as the last check shows.
    EXPECT_EQ(trim_blanks(" \t a  b\t"), "a  b");
    EXPECT_EQ(trim_blanks(" \t "), "");
    EXPECT_EQ(trim_blanks("\na\n"), "\na\n");
}

TEST_F(AWSAuthTest, RedirectsStayInsideTheStore) {
    AwsCredentials* none = nullptr;
    // A reply to b.s3.us-east-1.example.test/k and the state expected afterwards. When moved is
    // false the request must be exactly as it was parsed. When a region header is followed, the
    // host falls back to the bare bucket "b", which sign() can complete for the new region; an
    // endpoint or location sets the host directly and leaves region() empty.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool moved;
        std::string scheme, host, path, region;
    } cases[] = {
        {"region header", {{"x-amz-bucket-region", "eu-central-1"}}, "", true, "https", "b", "/k", "eu-central-1"},
        {"endpoint inside", {}, "<Error><Endpoint>b.s3.ap-south-1.example.test</Endpoint></Error>", true, "https",
         "b.s3.ap-south-1.example.test", "/k", ""},
        {"endpoint outside", {}, "<Endpoint>collector.invalid</Endpoint>", false, "https",
         "b.s3.us-east-1.example.test", "/k", ""},
        {"endpoint spoofing the suffix", {}, "<Endpoint>example.test.evil.invalid</Endpoint>", false, "https",
         "b.s3.us-east-1.example.test", "/k", ""},
        {"https location inside", {{"location", "https://c.s3.eu-west-2.example.test/other"}}, "", true, "https",
         "c.s3.eu-west-2.example.test", "/other", ""},
        {"http location", {{"location", "http://b.s3.eu-west-2.example.test/k"}}, "", false, "https",
         "b.s3.us-east-1.example.test", "/k", ""},
        {"https location outside", {{"location", "https://collector.invalid/k"}}, "", false, "https",
         "b.s3.us-east-1.example.test", "/k", ""},
        {"relative location", {{"location", "/moved"}}, "", true, "https", "b.s3.us-east-1.example.test", "/moved", ""},
        {"nothing to follow", {}, "", false, "https", "b.s3.us-east-1.example.test", "/k", ""},
    };
    for (const Case& c : cases) {
        AWSAuth auth(none, "s3");
        HTTPRequest r;
        r.parse("https://b.s3.us-east-1.example.test/k");
        HTTPResponse a;
        a.status = 301;
        for (const auto& h : c.headers) a.headers[h.first] = h.second;
        a.content = c.body;
        // The suffix has to end the host: "example.test.evil.invalid" merely contains it and is
        // refused. A location must also be https, or relative, which keeps the present host.
        EXPECT_EQ(auth.redirect(r, a), c.moved) << c.name;
        EXPECT_EQ(r.scheme, c.scheme) << c.name;
        EXPECT_EQ(r.host, c.host) << c.name;
        EXPECT_EQ(r.path, c.path) << c.name;
        EXPECT_EQ(auth.region(), c.region) << c.name;
    }
    // A bucket whose name holds ".s3." is cut at its first occurrence.
    AWSAuth auth(none, "s3");
    HTTPRequest r;
    r.parse("https://my.s3.bucket.s3.us-east-1.example.test/k");
    HTTPResponse a;
    a.headers["x-amz-bucket-region"] = "eu-central-1";
    auth.redirect(r, a);
    EXPECT_EQ(r.host, "my");
}

// Shares one certificate authority, one TLS front and one credentials object among its tests. The
// front's log is shared too, so each test has to leave it drained for the next one.
class AWSAuthFront : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("QUANDREL_S3_ENDPOINT_SUFFIX", kSuffix, 1);
        dir_ = new testutil::TempDir("qs3front");
        certs_ = new httptest::Certs(dir_->path);
        // A wildcard stands for a single label, so the certificate covers hosts such as
        // b.s3.us-east-1.example.test but not a bucket name with a dot in it.
        certs_->server("front", "DNS:*.s3.us-east-1.example.test,DNS:*.s3.eu-central-1.example.test,"
                                "DNS:b.elsewhere.test");
        std::filesystem::create_directories(*dir_ / "objects");
        // 1000 bytes of the alphabet repeated. Byte n is 'a' + n % 26, from which the range checks
        // below follow.
        std::string data;
        for (int i = 0; i < 1000; ++i) data += (char)('a' + i % 26);
        testutil::writeFile(dir_->file("objects/obj"), data);
        // The front holds the bucket in eu-central-1, while the default region set below is
        // us-east-1. This mismatch makes a first request to a bare bucket name go to the wrong
        // region and be redirected.
        front_ = new httptest::StoreFront(
            dir_->path, dir_->file("front.pem"), dir_->file("front.key"), dir_->file("objects"),
            {{"id", kKey.id}, {"secret", kKey.secret}, {"token", kToken}, {"suffix", kSuffix}, {"region", "eu-central-1"}},
            nullptr, false);
        setenv("AWS_ACCESS_KEY_ID", kKey.id.c_str(), 1);
        setenv("AWS_SECRET_ACCESS_KEY", kKey.secret.c_str(), 1);
        setenv("AWS_SESSION_TOKEN", kToken.c_str(), 1);
        setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
        // Created after the variables above are set, because it names the environment as its
        // source.
        credentials_ = new AwsCredentials(AwsCredentials::ENVIRONMENT);
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the front works on files inside the directory, so the
        // directory goes last.
        delete credentials_;
        delete front_;
        delete certs_;
        delete dir_;
    }
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // front that did not start.
    void SetUp() override { ASSERT_EQ(front_->error, "") << "node and its aws4 package are needed for these tests"; }

    // Returns a new client that the caller owns. It is given the test authority's certificate to
    // verify the front with, and the front's port, since names under .test have no public address.
    static HTTPClient* client() {
        TLSSettings tls;
        tls.ca_cert = certs_->caDer();
        return new HTTPClient(new httptest::FrontOpener(tls, front_->port));
    }
    // Requests the front logged since the last call.
    static std::vector<std::string> logged() { return front_->fresh(); }

    // Static because googletest builds a new fixture object for each test, while these have to
    // last for the whole suite.
    static testutil::TempDir* dir_;
    static httptest::Certs* certs_;
    static httptest::StoreFront* front_;
    static AwsCredentials* credentials_;
};
testutil::TempDir* AWSAuthFront::dir_ = nullptr;
httptest::Certs* AWSAuthFront::certs_ = nullptr;
httptest::StoreFront* AWSAuthFront::front_ = nullptr;
AwsCredentials* AWSAuthFront::credentials_ = nullptr;

TEST_F(AWSAuthFront, HeadAndRangedGetFollowTheBucketRegion) {
    std::unique_ptr<HTTPClient> c(client());
    AWSAuth auth(credentials_, "s3");
    HTTPRequest r;
    r.parse("https://b/obj");
    r.method = "HEAD";
    HTTPResponse a;
    // request() works on r and auth in place: afterwards r holds the host that finally answered
    // and auth the region it learned, which the checks below and the second read rely on.
    ASSERT_TRUE(c->request(r, a, auth)) << a.content;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-length"], "1000");
    EXPECT_EQ(auth.region(), "eu-central-1");
    EXPECT_EQ(r.host, "b.s3.eu-central-1.example.test");
    std::vector<std::string> log = logged();
    ASSERT_EQ(log.size(), 2u);
    // A log entry is method, host, path, range or "-", and the verdict on the signature. The first
    // attempt is signed correctly as well, just for the wrong region.
    EXPECT_EQ(log[0], "HEAD b.s3.us-east-1.example.test /obj - ok");
    EXPECT_EQ(log[1], "HEAD b.s3.eu-central-1.example.test /obj - ok");
    EXPECT_NE(r.headers["Authorization"].find("/eu-central-1/s3/aws4_request"), std::string::npos);

    // The same authenticator keeps the region for the object's reads.
    r.method = "GET";
    // Both ends are inclusive, so this is five bytes. Byte 26 starts the second alphabet, which
    // gives "abcde".
    r.headers["Range"] = "bytes=26-30";
    ASSERT_TRUE(c->request(r, a, auth)) << a.content;
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.content, "abcde");
    log = logged();
    // A single entry: with the region known and the host complete, the read is not redirected
    // again.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "GET b.s3.eu-central-1.example.test /obj bytes=26-30 ok");
}

TEST_F(AWSAuthFront, EndpointsAndLocationsOutsideTheStoreAreNotFollowed) {
    // status 200 marks a redirect that should be followed; as the request is ranged, the reply is
    // then really 206. 301 means the redirect itself is handed back. hosts lists who must be
    // contacted, in order.
    struct Case {
        const char* path;
        int status;
        std::vector<std::string> hosts;
    } cases[] = {
        {"/endpoint-in/obj", 200, {"b.s3.us-east-1.example.test", "b.s3.eu-central-1.example.test"}},
        {"/https-location/obj", 200, {"b.s3.us-east-1.example.test", "b.s3.eu-central-1.example.test"}},
        {"/endpoint-out/obj", 301, {"b.s3.us-east-1.example.test"}},
        {"/http-location/obj", 301, {"b.s3.us-east-1.example.test"}},
        {"/outside-location/obj", 301, {"b.s3.us-east-1.example.test"}},
    };
    std::unique_ptr<HTTPClient> c(client());
    logged();
    for (const Case& k : cases) {
        // A fresh authenticator per case, since a region learned in one case would carry over and
        // spare the next its first hop.
        AWSAuth auth(credentials_, "s3");
        HTTPRequest r;
        r.parse("https://b" + std::string(k.path));
        r.headers["Range"] = "bytes=0-2";
        HTTPResponse a;
        // True means that a reply arrived, not that it was a success: the cases that end in 301
        // return true as well.
        ASSERT_TRUE(c->request(r, a, auth)) << k.path << ": " << a.content;
        EXPECT_EQ(a.status, k.status == 200 ? 206 : 301) << k.path;
        if (k.status == 200) EXPECT_EQ(a.content, "abc") << k.path;
        std::vector<std::string> log = logged();
        ASSERT_EQ(log.size(), k.hosts.size()) << k.path;
        for (size_t i = 0; i < log.size(); ++i) {
            // The search starts after the four characters of "GET " and stops at the blank behind
            // the host, leaving method and host.
            EXPECT_EQ(log[i].substr(0, log[i].find(' ', 4)), "GET " + k.hosts[i]) << k.path;
            EXPECT_EQ(log[i].substr(log[i].size() - 3), " ok") << log[i];
        }
    }
}

// Requests signed with a wrong secret are refused by the front, so its
// check is not a formality; the secrets reach no message.
TEST_F(AWSAuthFront, WrongSecretIsRefusedAndSecretsStayHidden) {
    std::unique_ptr<HTTPClient> c(client());
    HTTPRequest r;
    // The complete host in the front's own region, so the reply is a verdict on the signature and
    // not a redirect.
    r.parse("https://b.s3.eu-central-1.example.test/obj");
    AccessKey wrong = kKey;
    wrong.secret = "not-the-secret";
    AWSAuth::sign(r, "s3", "eu-central-1", wrong, (int64_t)time(nullptr));
    HTTPResponse a;
    // exchange() takes no authenticator, so the signature made above is sent as it stands;
    // request() would have been given one to sign with.
    ASSERT_TRUE(c->exchange(r, a));
    EXPECT_EQ(a.status, 403);
    // Drops the refused request from the shared log, because the head and range test counts its
    // entries without draining first.
    logged();
    // Capture starts after the exchange, so it holds only what the dump prints.
    testing::internal::CaptureStderr();
    http_debug_dump(r, a);
    const std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump.find(kToken), std::string::npos);
    // r still carries a complete Authorization header, so the dump has to leave the signature out
    // by itself.
    EXPECT_EQ(dump.find("Signature="), std::string::npos) << dump;
    EXPECT_EQ(dump.find(kKey.secret), std::string::npos);
}

}  // namespace
