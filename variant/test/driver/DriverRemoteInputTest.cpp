// Inputs named by https:// and http:// URLs, served by nginx over loopback
// with a test CA: reads, reference, known sites and intervals give what the
// local files give; credentials in URLs reach no message or output.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HttpTestServer.h"
#include "TestUtil.h"
#include "readdata/BAMHandle.h"
#include "readdata/IOHandle.h"

namespace {

using testutil::peer;
using testutil::readFile;
using testutil::TempDir;

const std::string kData = QUANDREL_SHARED_DATA;

std::string withoutPg(const std::string& header) {
    std::string out;
    for (const std::string& l : testutil::lines(header))
        if (l.rfind("@PG", 0) != 0) out += l + "\n";
    return out;
}

class DriverRemoteInput : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("qremote");
        chmod(dir_->path.c_str(), 0755);
        certs_ = new httptest::Certs(dir_->path);
        certs_->server("nginx", "IP:127.0.0.1,DNS:localhost");
        // nginx's workers run as another user: serve through a readable root.
        std::filesystem::create_directories(*dir_ / "www");
        chmod((*dir_ / "www").c_str(), 0755);
        for (const char* d : {"D1", "ref"}) std::filesystem::create_directory_symlink(kData + "/" + d, dir_->file("www/" + std::string(d)));
        nginx_ = new httptest::Nginx(*dir_ / "nginx", *dir_ / "www", *dir_ / "nginx.pem", *dir_ / "nginx.key");
        // The driver and samtools (through its web client) trust the test CA.
        setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
        setenv("CURL_CA_BUNDLE", (*dir_ / "ca.pem").c_str(), 1);
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete certs_;
        delete dir_;
    }
    void SetUp() override { ASSERT_EQ(nginx_->error, "") << "nginx is needed for these tests"; }

    static std::string url(const std::string& path) { return nginx_->url(path); }
    // Requests nginx logged for a path: "connection method uri status range".
    // Only lines after the first `skip` count (earlier tests share the server).
    static std::vector<std::string> logged(const std::string& uri, size_t skip = 0) {
        std::vector<std::string> out, all = nginx_->accessLog();
        for (size_t i = skip; i < all.size(); ++i)
            if (all[i].find(" " + uri + " ") != std::string::npos) out.push_back(all[i]);
        return out;
    }
    // nginx writes a log line after it has sent the response, so the client
    // can be ahead of the log: wait (bounded) until `want` lines are there.
    static std::vector<std::string> loggedAtLeast(const std::string& uri, size_t skip, size_t want) {
        std::vector<std::string> out = logged(uri, skip);
        for (int i = 0; i < 100 && out.size() < want; ++i) {
            usleep(50000);
            out = logged(uri, skip);
        }
        return out;
    }

    static TempDir* dir_;
    static httptest::Certs* certs_;
    static httptest::Nginx* nginx_;
};
TempDir* DriverRemoteInput::dir_ = nullptr;
httptest::Certs* DriverRemoteInput::certs_ = nullptr;
httptest::Nginx* DriverRemoteInput::nginx_ = nullptr;

TEST_F(DriverRemoteInput, BamByUrlGivesTheLocalRecords) {
    const std::string local = kData + "/D1/D1.bam";
    const std::string remote = url("/D1/D1.bam");
    const std::string expected = peer("samtools view " + local);
    // htslib's own web client reads the same bytes from the same server.
    EXPECT_EQ(peer("samtools view " + testutil::shellQuote(remote)), expected);
    TempDir work("qremotebam");
    auto r = testutil::runDriver("-t 2 -i " + local + " --algo ReadWriter local.bam", work.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string localHeader = withoutPg(peer("samtools view -H " + work / "local.bam"));
    for (int t : {1, 2, 8}) {
        const std::string out = "remote" + std::to_string(t) + ".bam";
        r = testutil::runDriver("-t " + std::to_string(t) + " -i " + remote + " --algo ReadWriter " + out, work.path);
        ASSERT_EQ(r.status, 0) << t << ": " << r.err;
        EXPECT_EQ(peer("samtools view " + work / out), expected) << t;
        EXPECT_EQ(withoutPg(peer("samtools view -H " + work / out)), localHeader) << t;
    }
}

TEST_F(DriverRemoteInput, ReferenceKnownSitesAndBedByUrl) {
    TempDir work("qremoteqcal");
    const std::string localArgs = " -r " + kData + "/ref/ref.fa.gz -i " + kData + "/D1/D1.bam --interval " + kData +
                                  "/D1/confident.bed --algo QualCal -k " + kData + "/D1/known_sites.vcf.gz ";
    const std::string remoteArgs = " -r " + url("/ref/ref.fa.gz") + " -i " + url("/D1/D1.bam") + " --interval " +
                                   url("/D1/confident.bed") + " --algo QualCal -k " +
                                   url("/D1/known_sites.vcf.gz") + " ";
    auto r = testutil::runDriver("-t 8" + localArgs + "local.table", work.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = readFile(work / "local.table");
    ASSERT_FALSE(expected.empty());
    for (int t : {1, 8}) {
        const std::string out = "remote" + std::to_string(t) + ".table";
        r = testutil::runDriver("-t " + std::to_string(t) + remoteArgs + out, work.path);
        ASSERT_EQ(r.status, 0) << t << ": " << r.err;
        EXPECT_EQ(readFile(work / out), expected) << t;
    }
    // The indexes were read from the server too.
    for (const char* index : {"/ref/ref.fa.gz.fai", "/ref/ref.fa.gz.gzi", "/D1/known_sites.vcf.gz.tbi", "/D1/D1.bam.bai"})
        EXPECT_FALSE(logged(index).empty()) << index;
}

TEST_F(DriverRemoteInput, SequentialReadingKeepsOneConnection) {
    const std::string local = readFile(kData + "/D1/D1.bam");
    const size_t before = nginx_->accessLog().size();
    std::unique_ptr<IOHandle> h(IOHandle::open(url("/D1/D1.bam").c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), (int64_t)local.size());
    std::string got;
    char buf[1 << 16];
    ssize_t n;
    while ((n = h->read(buf, sizeof buf)) > 0) got.append(buf, n);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(got == local);
    std::set<std::string> connections;
    size_t gets = 0;
    const size_t wantGets = (local.size() + (1 << 20) - 1) >> 20;
    for (const std::string& l : loggedAtLeast("/D1/D1.bam", before, wantGets + 1)) {
        connections.insert(l.substr(0, l.find(' ')));
        if (l.find(" GET ") != std::string::npos) ++gets;
    }
    EXPECT_EQ(gets, wantGets);
    EXPECT_EQ(connections.size(), 1u);

    // A server that ignores Range cannot serve an object larger than a buffer.
    std::unique_ptr<IOHandle> whole(IOHandle::open(url("/norange/D1/D1.bam").c_str(), "r"));
    ASSERT_TRUE(whole);
    testing::internal::CaptureStderr();
    EXPECT_EQ(whole->read(buf, 16), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(whole->error(), EIO);
    // Plain http from the same tree.
    std::unique_ptr<IOHandle> plain(IOHandle::open(nginx_->plainUrl("/D1/confident.bed").c_str(), "r"));
    ASSERT_TRUE(plain);
    n = plain->read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), readFile(kData + "/D1/confident.bed"));
}

// Opening a BAM by URL (its magic, header and index check) asks for the
// file's start once; its records are then the local file's.
TEST_F(DriverRemoteInput, OpeningABamAsksForItsStartOnce) {
    const size_t before = nginx_->accessLog().size();
    std::unique_ptr<BAMHandle> remote(BAMHandle::create(url("/D1/D1.bam").c_str(), nullptr, 1));
    // Its size twice, its start, the last indexed block.
    loggedAtLeast("/D1/D1.bam", before, 4);
    usleep(200000);
    const std::vector<std::string> lines = logged("/D1/D1.bam", before);
    const size_t starts = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find(" GET ") != std::string::npos && l.find(" bytes=0-") != std::string::npos;
    });
    EXPECT_EQ(starts, 1u) << testing::PrintToString(lines);
    std::unique_ptr<BAMHandle> local(BAMHandle::create((kData + "/D1/D1.bam").c_str(), nullptr, 1));
    bam1_t* a = nullptr;
    bam1_t* b = nullptr;
    for (int i = 0; i < 3; ++i) {
        ASSERT_GT(remote->bam_read1(a), 0);
        ASSERT_GT(local->bam_read1(b), 0);
        EXPECT_EQ(std::string(bam1_qname(a)), std::string(bam1_qname(b)));
        EXPECT_EQ(a->core.pos, b->core.pos);
    }
    bam1_destroy(a);
    bam1_destroy(b);
}

TEST_F(DriverRemoteInput, CredentialsInUrlsAreNeverShown) {
    TempDir work("qremotesecret");
    std::string secretUrl = url("/D1/D1.bam");
    secretUrl.insert(secretUrl.find("127."), "alice:hunter2secret@");
    secretUrl += "?X-Amz-Signature=5ig5ecretvalue&X-Amz-Date=20250101";
    auto r = testutil::runDriver("-t 2 -i " + testutil::shellQuote(secretUrl) + " --algo ReadWriter out.bam", work.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = peer("samtools view -H " + work / "out.bam");
    for (const std::string& text : {r.err, header}) {
        EXPECT_EQ(text.find("hunter2secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("5ig5ecretvalue"), std::string::npos) << text;
    }
    EXPECT_NE(header.find("REDACTED@127.0.0.1"), std::string::npos) << header;
    EXPECT_EQ(peer("samtools view " + work / "out.bam"), peer("samtools view " + kData + "/D1/D1.bam"));

    // A missing object: the message names the URL, redacted.
    std::string missing = url("/D1/missing.bam");
    missing.insert(missing.find("127."), "alice:hunter2secret@");
    missing += "?Signature=5ig5ecretvalue";
    r = testutil::runDriver("-i " + testutil::shellQuote(missing) + " --algo ReadWriter out2.bam", work.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("REDACTED@127.0.0.1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter2secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("5ig5ecretvalue"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(work / "out2.bam"));
}

}  // namespace
