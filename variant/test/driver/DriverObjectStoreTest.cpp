// Inputs named by s3:// and oss:// URLs, read from the node front that
// checks every signature, reached through its CONNECT port as the proxy:
// reads, reference, known sites and intervals give what the local files
// give, with keys from the environment, the profile files or the metadata
// services; keys and tokens reach no message, log or output.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "HttpTestServer.h"
#include "StoreFront.h"
#include "TestUtil.h"

using httptest::answer;
using httptest::Reply;
using httptest::Request;

namespace {

using testutil::peer;
using testutil::readFile;
using testutil::TempDir;

const std::string kData = QUANDREL_SHARED_DATA;
const char kS3Suffix[] = ".s3.example.test";
const char kOssSuffix[] = ".oss.example.test";
const char kS3Id[] = "AKIDDRIVERTEST", kS3Secret[] = "s3Drv/Secret+Key0", kS3Token[] = "s3DrvSessionToken77";
const char kOssId[] = "LTAIDRIVERTEST", kOssSecret[] = "ossDrv/Secret+Key1", kOssToken[] = "ossDrvStsToken88";

std::string withoutPg(const std::string& header) {
    std::string out;
    for (const std::string& l : testutil::lines(header))
        if (l.rfind("@PG", 0) != 0) out += l + "\n";
    return out;
}

// Both metadata services on one stub: role lists, role keys (counted) and
// the region answers.
struct MetadataStub {
    int keyRequests = 0;
    std::mutex m;
    httptest::Server server{[this](const Request& r) {
        std::lock_guard<std::mutex> lock(m);
        if (r.target == "/latest/meta-data/iam/security-credentials/" ||
            r.target == "/latest/meta-data/ram/security-credentials/")
            return Reply{answer(200, "OK", "role-d")};
        if (r.target == "/latest/meta-data/iam/security-credentials/role-d") {
            ++keyRequests;
            return Reply{answer(200, "OK",
                                std::string("{\"Code\":\"Success\",\"AccessKeyId\":\"") + kS3Id +
                                    "\",\"SecretAccessKey\":\"" + kS3Secret + "\",\"Token\":\"" + kS3Token +
                                    "\",\"Expiration\":\"2099-01-01T00:00:00Z\"}")};
        }
        if (r.target == "/latest/meta-data/ram/security-credentials/role-d") {
            ++keyRequests;
            return Reply{answer(200, "OK",
                                std::string("{\"Code\":\"Success\",\"AccessKeyId\":\"") + kOssId +
                                    "\",\"AccessKeySecret\":\"" + kOssSecret + "\",\"SecurityToken\":\"" + kOssToken +
                                    "\",\"Expiration\":\"2099-01-01T00:00:00Z\"}")};
        }
        if (r.target == "/latest/meta-data/placement/availability-zone") return Reply{answer(200, "OK", "us-east-1a")};
        if (r.target == "/latest/meta-data/region-id") return Reply{answer(200, "OK", "cn-hangzhou")};
        return Reply{answer(404, "Not Found", "")};
    }};
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port); }
    int counted() {
        std::lock_guard<std::mutex> lock(m);
        return keyRequests;
    }
};

class DriverObjectStore : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("qobjstore");
        certs_ = new httptest::Certs(dir_->path);
        certs_->server("front", std::string("DNS:*.s3.us-east-1") + kS3Suffix + ",DNS:*.s3.eu-central-1" + kS3Suffix +
                                    ",DNS:*.oss-cn-hangzhou" + kOssSuffix + ",DNS:*.oss-cn-hangzhou-internal" +
                                    kOssSuffix);
        std::filesystem::create_directories(*dir_ / "objects");
        std::filesystem::create_directory_symlink(kData + "/D1", dir_->file("objects/dir"));
        std::filesystem::create_directory_symlink(kData + "/ref", dir_->file("objects/ref"));
        front_ = new httptest::StoreFront(
            dir_->path, dir_->file("front.pem"), dir_->file("front.key"), dir_->file("objects"),
            {{"id", kS3Id}, {"secret", kS3Secret}, {"suffix", kS3Suffix}, {"region", "eu-central-1"}},
            {{"id", kOssId}, {"secret", kOssSecret}, {"suffix", kOssSuffix}}, true);
        expected_ = new std::string(peer("samtools view " + kData + "/D1/D1.bam"));
    }
    static void TearDownTestSuite() {
        delete expected_;
        delete front_;
        delete certs_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_EQ(front_->error, "") << "node and its aws4 package are needed for these tests";
        home_.reset(new TempDir("qobjhome"));
        for (const char* v : {"no_proxy", "NO_PROXY", "HTTP_PROXY", "AWS_PROFILE", "AWS_CONFIG_FILE",
                              "AWS_SHARED_CREDENTIALS_FILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                              "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION", "ALI_PROFILE"})
            unsetenv(v);
        setenv("HOME", home_->path.c_str(), 1);
        setenv("http_proxy", front_->proxyUrl().c_str(), 1);
        setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
        setenv("QUANDREL_S3_ENDPOINT_SUFFIX", kS3Suffix, 1);
        setenv("QUANDREL_OSS_ENDPOINT_SUFFIX", kOssSuffix, 1);
        // No metadata service unless a test starts the stub.
        noService(nullptr);
        front_->fresh();
    }
    void TearDown() override {
        for (const char* v : {"http_proxy", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"})
            unsetenv(v);
    }
    static void noService(const MetadataStub* stub) {
        const std::string host = stub ? stub->host() : "127.0.0.1:" + std::to_string(httptest::freePort());
        setenv("QUANDREL_AWS_METADATA_HOST", host.c_str(), 1);
        setenv("QUANDREL_ALI_METADATA_HOST", host.c_str(), 1);
    }
    void writeHome(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(home_->file(name)).parent_path());
        testutil::writeFile(home_->file(name), text);
    }
    // Every request the front logged since the last call was signed right.
    static void expectAllSigned(const std::string& what) {
        for (const std::string& l : front_->fresh())
            if (l.rfind("CONNECT ", 0) != 0) EXPECT_EQ(l.substr(l.size() - 3), " ok") << what << ": " << l;
    }
    // No key or token in the texts.
    static void expectNoSecrets(const std::vector<std::string>& texts) {
        for (const std::string& t : texts)
            for (const char* secret : {kS3Secret, kS3Token, kOssSecret, kOssToken})
                EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t.substr(0, 2000);
    }

    static TempDir* dir_;
    static httptest::Certs* certs_;
    static httptest::StoreFront* front_;
    static std::string* expected_;
    std::unique_ptr<TempDir> home_;
};
TempDir* DriverObjectStore::dir_ = nullptr;
httptest::Certs* DriverObjectStore::certs_ = nullptr;
httptest::StoreFront* DriverObjectStore::front_ = nullptr;
std::string* DriverObjectStore::expected_ = nullptr;

TEST_F(DriverObjectStore, BamFromBothStoresWithEverySourceOfKeys) {
    TempDir work("qobjbam");
    auto r = testutil::runDriver("-t 2 -i " + kData + "/D1/D1.bam --algo ReadWriter local.bam", work.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string localHeader = withoutPg(peer("samtools view -H " + work / "local.bam"));
    struct Case {
        const char* name;
        std::string url;
        std::function<void()> setUp;
        bool stub;
        std::string host;  // where the data requests went
    } cases[] = {
        {"s3, environment keys", "s3://b/dir/D1.bam",
         [] {
             setenv("AWS_ACCESS_KEY_ID", kS3Id, 1);
             setenv("AWS_SECRET_ACCESS_KEY", kS3Secret, 1);
             setenv("AWS_SESSION_TOKEN", kS3Token, 1);
         },
         false, std::string("b.s3.eu-central-1") + kS3Suffix},
        {"s3, profile files", "s3://b/dir/D1.bam",
         [this] {
             writeHome(".aws/config", "[profile lab]\nregion = eu-central-1\n");
             writeHome(".aws/credentials", std::string("[lab]\naws_access_key_id = ") + kS3Id +
                                                 "\naws_secret_access_key = " + kS3Secret + "\n");
             setenv("AWS_PROFILE", "lab", 1);
         },
         false, std::string("b.s3.eu-central-1") + kS3Suffix},
        {"s3, metadata keys", "s3://b/dir/D1.bam", [] {}, true,
         std::string("b.s3.eu-central-1") + kS3Suffix},
        {"oss, AK profile", "oss://b/dir/D1.bam",
         [this] {
             writeHome(".aliyun/config.json",
                         nlohmann::json({{"current", "lab"},
                                         {"profiles",
                                          {{{"name", "lab"},
                                            {"mode", "AK"},
                                            {"access_key_id", kOssId},
                                            {"access_key_secret", kOssSecret},
                                            {"region_id", "cn-hangzhou"}}}}})
                             .dump());
         },
         false, std::string("b.oss-cn-hangzhou") + kOssSuffix},
        {"oss, StsToken profile by ALI_PROFILE", "oss://b/dir/D1.bam",
         [this] {
             writeHome(".aliyun/config.json",
                         nlohmann::json({{"current", "other"},
                                         {"profiles",
                                          {{"sts",
                                            {{"name", "sts"},
                                             {"mode", "StsToken"},
                                             {"access_key_id", kOssId},
                                             {"access_key_secret", kOssSecret},
                                             {"sts_token", kOssToken},
                                             {"region_id", "cn-hangzhou"}}}}}})
                             .dump());
             setenv("ALI_PROFILE", "sts", 1);
         },
         false, std::string("b.oss-cn-hangzhou") + kOssSuffix},
        {"oss, ECS role keys", "oss://b/dir/D1.bam", [] {}, true,
         std::string("b.oss-cn-hangzhou-internal") + kOssSuffix},
    };
    for (Case& c : cases) {
        SetUp();
        c.setUp();
        std::unique_ptr<MetadataStub> stub;
        if (c.stub) {
            stub.reset(new MetadataStub);
            noService(stub.get());
        }
        std::string first;
        for (int t : {1, 2, 8}) {
            const std::string out = "out" + std::to_string(t) + ".bam";
            r = testutil::runDriver("-t " + std::to_string(t) + " -i " + c.url + " --algo ReadWriter " + out,
                                    work.path);
            ASSERT_EQ(r.status, 0) << c.name << " " << t << ": " << r.err;
            // One samtools pass gives the header and the records.
            const std::string all = peer("samtools view -h --no-PG " + work / out);
            std::string header, records;
            for (size_t at = 0; at < all.size();) {
                size_t end = all.find('\n', at);
                end = end == std::string::npos ? all.size() : end + 1;
                (all[at] == '@' ? header : records).append(all, at, end - at);
                at = end;
            }
            EXPECT_EQ(records, *expected_) << c.name << " " << t;
            EXPECT_EQ(withoutPg(header), localHeader) << c.name;
            // The same bytes but for the command line in @PG.
            const std::string text = withoutPg(all);
            if (first.empty()) first = text;
            EXPECT_TRUE(text == first) << c.name << ": -t " << t << " differs from -t 1";
            expectNoSecrets({r.err, header});
            std::vector<std::string> log = front_->fresh();
            size_t data = 0, connects = 0;
            for (const std::string& l : log) {
                if (l.rfind("CONNECT ", 0) == 0) {
                    ++connects;
                    continue;
                }
                EXPECT_EQ(l.substr(l.size() - 3), " ok") << c.name << ": " << l;
                if (l.find(" " + c.host + " ") != std::string::npos) ++data;
            }
            EXPECT_GT(connects, 0u) << c.name;
            // The object and its index, 1 MiB a request.
            EXPECT_GE(data, 6u) << c.name;
            // One key fetch a run, however many requests.
            if (stub) EXPECT_EQ(stub->counted(), t == 1 ? 1 : t == 2 ? 2 : 3) << c.name;
        }
        if (c.stub) noService(nullptr);
        for (const char* v : {"AWS_PROFILE", "ALI_PROFILE"}) unsetenv(v);
        std::filesystem::remove_all(home_->path + "/.aws");
        std::filesystem::remove_all(home_->path + "/.aliyun");
    }
}

TEST_F(DriverObjectStore, ReferenceKnownSitesAndBedFromTheStores) {
    setenv("AWS_ACCESS_KEY_ID", kS3Id, 1);
    setenv("AWS_SECRET_ACCESS_KEY", kS3Secret, 1);
    writeHome(".aliyun/config.json", std::string("{\"current\":\"p\",\"profiles\":[{\"name\":\"p\",\"mode\":\"AK\",") +
                                         "\"access_key_id\":\"" + kOssId + "\",\"access_key_secret\":\"" +
                                         kOssSecret + "\",\"region_id\":\"cn-hangzhou\"}]}");
    TempDir work("qobjqcal");
    auto r = testutil::runDriver("-t 8 -r " + kData + "/ref/ref.fa.gz -i " + kData + "/D1/D1.bam --interval " + kData +
                                     "/D1/confident.bed --algo QualCal -k " + kData +
                                     "/D1/known_sites.vcf.gz local.table",
                                 work.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = readFile(work / "local.table");
    ASSERT_FALSE(expected.empty());
    for (int t : {1, 8}) {
        const std::string out = "remote" + std::to_string(t) + ".table";
        r = testutil::runDriver("-t " + std::to_string(t) +
                                    " -r oss://b/ref/ref.fa.gz -i s3://b/dir/D1.bam --interval oss://b/dir/confident.bed"
                                    " --algo QualCal -k s3://b/dir/known_sites.vcf.gz " + out,
                                work.path);
        ASSERT_EQ(r.status, 0) << t << ": " << r.err;
        EXPECT_EQ(readFile(work / out), expected) << t;
        expectNoSecrets({r.err, readFile(work / out)});
    }
    // The indexes came from the stores too.
    const std::string log = readFile(front_->dir + "/front.log");
    for (const std::string& index : {std::string("b.oss-cn-hangzhou") + kOssSuffix + " /ref/ref.fa.gz.fai",
                                     std::string("b.oss-cn-hangzhou") + kOssSuffix + " /ref/ref.fa.gz.gzi",
                                     std::string("b.s3.eu-central-1") + kS3Suffix + " /dir/known_sites.vcf.gz.tbi",
                                     std::string("b.s3.eu-central-1") + kS3Suffix + " /dir/D1.bam.bai"})
        EXPECT_NE(log.find(index), std::string::npos) << index;
    expectAllSigned("QualCal");
}

// Without credentials the run stops with the record's message and writes
// nothing; malformed URLs are refused before any request.
TEST_F(DriverObjectStore, MissingCredentialsAndMalformedUrls) {
    TempDir work("qobjnokey");
    struct Case {
        std::string url, message;
    } cases[] = {
        {"s3://b/dir/D1.bam", "No aws credential configured"},
        {"oss://b/dir/D1.bam", "No aliyun credential configured"},
    };
    for (const Case& c : cases) {
        auto r = testutil::runDriver("-t 2 -i " + c.url + " --algo ReadWriter out.bam", work.path);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::exists(work / "out.bam")) << c.url;
    }
    setenv("AWS_ACCESS_KEY_ID", kS3Id, 1);
    setenv("AWS_SECRET_ACCESS_KEY", kS3Secret, 1);
    setenv("AWS_SESSION_TOKEN", kS3Token, 1);
    writeHome(".aliyun/config.json", std::string("{\"current\":\"p\",\"profiles\":[{\"name\":\"p\",\"mode\":\"StsToken\",") +
                                         "\"access_key_id\":\"" + kOssId + "\",\"access_key_secret\":\"" +
                                         kOssSecret + "\",\"sts_token\":\"" + kOssToken +
                                         "\",\"region_id\":\"cn-hangzhou\"}]}");
    front_->fresh();
    for (const std::string url : {"s3://b", "s3://b/dir/D1.bam?versionId=1", "s3://b:443/dir/D1.bam",
                                  "s3://user@b/dir/D1.bam", "oss://b", "oss://b:443/dir/D1.bam",
                                  "oss://b/dir/D1.bam?acl", "'oss://b/dir/D1 .bam'"}) {
        auto r = testutil::runDriver("-i " + url + " --algo ReadWriter out.bam", work.path);
        EXPECT_NE(r.status, 0) << url;
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << url << ": " << r.err;
        EXPECT_FALSE(testutil::exists(work / "out.bam")) << url;
        expectNoSecrets({r.err});
    }
    EXPECT_EQ(front_->fresh(), std::vector<std::string>());
    // A missing object: the dump shows the request with its credentials hidden.
    auto r = testutil::runDriver("-i oss://b/dir/none.bam --algo ReadWriter out.bam", work.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    expectNoSecrets({r.err});
    EXPECT_EQ(r.err.find("OSS " + std::string(kOssId) + ":"), std::string::npos) << r.err;
}

}  // namespace
