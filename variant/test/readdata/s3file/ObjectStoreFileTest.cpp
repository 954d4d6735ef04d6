// S3File and OSSFile against the node front that checks every signature:
// the accepted URL forms (refused ones make no request), ranged reads, the
// read-only mode, and copies that keep what their file learnt.

#include "readdata/s3file/OSSFile.h"
#include "readdata/s3file/S3File.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "StoreFront.h"
#include "TestUtil.h"
#include "readdata/s3file/RemoteBytes.h"
#include "base/http/HttpClient.h"
#include "readdata/IOHandle.h"

namespace {

using remotetest::pattern;
using remotetest::readAll;

// Begins with a dot because it is appended straight to the region: bucket b in us-east-1 becomes
// b.s3.us-east-1.s3.example.test.
const char kS3Suffix[] = ".s3.example.test";
const char kOssSuffix[] = ".oss.example.test";
// The secrets contain a slash, a plus and an equals sign, characters that URL encoding would
// alter, so a signer that encoded the key would be refused.
const AccessKey kS3 = {"AKIDOBJECTTEST", "s3/Secret+Object=Key", "s3-session-token"};
const AccessKey kOss = {"LTAIOBJECTTEST", "oss/Secret+Object=Key", "oss-sts-token"};


// Holds one front, one client and one set of credentials for the whole suite. The tests share the
// front's request log; fresh() returns it and empties it, so a test calls it before the step whose
// requests it wants to count.
class ObjectStoreFile : public testing::Test {
protected:
    // The order matters: the directory comes before the certificates and objects written into it,
    // the environment before the credentials read from it, and the front before the client that
    // needs its port.
    static void SetUpTestSuite() {
        setenv("QUANDREL_S3_ENDPOINT_SUFFIX", kS3Suffix, 1);
        setenv("QUANDREL_OSS_ENDPOINT_SUFFIX", kOssSuffix, 1);
        dir_ = new testutil::TempDir("qobjfile");
        certs_ = new httptest::Certs(dir_->path);
        // A wildcard stands for a single label, here the bucket, so each region needs its own
        // name. Both S3 regions are listed because a redirect leads from one to the other.
        certs_->server("front", std::string("DNS:*.s3.us-east-1") + kS3Suffix + ",DNS:*.s3.eu-central-1" + kS3Suffix +
                                    ",DNS:*.oss-cn-hangzhou" + kOssSuffix);
        std::filesystem::create_directories(dir_->file("objects/dir"));
        // The tests rebuild the same bytes with pattern(2500000, 777) to compare, so the size and
        // second argument must match theirs.
        testutil::writeFile(dir_->file("objects/dir/obj.bin"), pattern(2500000, 777));
        // The front serves this file for the path "/", as UrlForms checks.
        testutil::writeFile(dir_->file("objects/.folder"), "folder");
        // The S3 side lives in eu-central-1, while the credentials below say us-east-1, so a newly
        // opened S3 file is redirected once.
        front_ = new httptest::StoreFront(
            dir_->path, dir_->file("front.pem"), dir_->file("front.key"), dir_->file("objects"),
            {{"id", kS3.id}, {"secret", kS3.secret}, {"token", kS3.token}, {"suffix", kS3Suffix},
             {"region", "eu-central-1"}},
            {{"id", kOss.id}, {"secret", kOss.secret}, {"token", kOss.token}, {"suffix", kOssSuffix}}, false);

        setenv("AWS_ACCESS_KEY_ID", kS3.id.c_str(), 1);
        setenv("AWS_SECRET_ACCESS_KEY", kS3.secret.c_str(), 1);
        setenv("AWS_SESSION_TOKEN", kS3.token.c_str(), 1);
        setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
        aws_ = new AwsCredentials(AwsCredentials::ENVIRONMENT);
        std::filesystem::create_directories(dir_->file("home/.aliyun"));
        // The current profile's region leads to the host part oss-cn-hangzhou, which the
        // certificate above has to cover.
        testutil::writeFile(dir_->file("home/.aliyun/config.json"),
                            nlohmann::json({{"current", "t"},
                                            {"profiles",
                                             {{{"name", "t"},
                                               {"mode", "StsToken"},
                                               {"access_key_id", kOss.id},
                                               {"access_key_secret", kOss.secret},
                                               {"sts_token", kOss.token},
                                               {"region_id", "cn-hangzhou"}}}}})
                                .dump());
        // Makes the FILES source find the profile just written instead of one in the user's real
        // home.
        setenv("HOME", dir_->file("home").c_str(), 1);
        ali_ = new AliyunCredentials(AliyunCredentials::FILES | AliyunCredentials::ENVIRONMENT);
        TLSSettings tls;
        tls.ca_cert = certs_->caDer();
        // Host names under .test do not resolve publicly, so the opener is given the port of the
        // local front.
        client_ = new HTTPClient(new httptest::FrontOpener(tls, front_->port));
    }
    // Takes things down in reverse: the client before the credentials and front it worked with,
    // and the directory last because the others have files in it.
    static void TearDownTestSuite() {
        delete client_;
        delete ali_;
        delete aws_;
        delete front_;
        delete certs_;
        delete dir_;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing node gives this
        // message and not a row of odd errors.
        ASSERT_EQ(front_->error, "") << "node and its aws4 package are needed for these tests";
        front_->fresh();
    }

    // Builds the store's file with the suite's client and credentials, which IOHandle::open takes
    // no argument for, but reports failure in the same way, with null and errno. The caller owns
    // the result.
    static IOHandle* open(const std::string& url, const char* mode = "r") {
        // Four characters decide, so "oss:/bucket/key" still reaches OSSFile, which has to refuse
        // the single slash itself. Anything else goes to S3File.
        HTTPFile* f = url.compare(0, 4, "oss:") == 0 ? (HTTPFile*)new OSSFile(url.c_str(), mode, client_, ali_)
                                                   : (HTTPFile*)new S3File(url.c_str(), mode, client_, aws_);
        if (f->error()) {
            // Taken over before the delete, since the code lives in the object.
            errno = f->error();
            delete f;
            return nullptr;
        }
        return f;
    }

    // Static because gtest makes a new fixture object for each test, while these are built once
    // per suite.
    static testutil::TempDir* dir_;
    static httptest::Certs* certs_;
    static httptest::StoreFront* front_;
    static AwsCredentials* aws_;
    static AliyunCredentials* ali_;
    static HTTPClient* client_;
};
testutil::TempDir* ObjectStoreFile::dir_ = nullptr;
httptest::Certs* ObjectStoreFile::certs_ = nullptr;
httptest::StoreFront* ObjectStoreFile::front_ = nullptr;
AwsCredentials* ObjectStoreFile::aws_ = nullptr;
AliyunCredentials* ObjectStoreFile::ali_ = nullptr;
HTTPClient* ObjectStoreFile::client_ = nullptr;

// Refused forms fail with ENOENT and make no request, in both stores.
TEST_F(ObjectStoreFile, UrlForms) {
    for (const std::string scheme : {"s3", "oss"}) {
        const std::string other = scheme == "s3" ? "oss" : "s3";
        // In turn: no key, a query, a port, a user, a user with password, a space, two control
        // characters, a line break and a single slash. The k after \x01 and \x7f is no hex digit,
        // so it ends the escape; a key starting with a to f would be swallowed by it.
        for (const std::string rest : {"://bucket", "://bucket/key?versionId=1", "://bucket:443/key",
                                       "://user@bucket/key", "://user:pw@bucket/key", "://bucket/a key",
                                       "://bucket/a\x01key", "://bucket/a\x7fkey", "://bucket/key\r\nX: y", ":/bucket/key"}) {
            errno = 0;
            std::unique_ptr<IOHandle> f(open(scheme + rest));
            EXPECT_FALSE(f) << scheme + rest;
            EXPECT_EQ(errno, ENOENT) << scheme + rest;
        }
        // A file of one store never takes the other's URL.
        HTTPFile* wrong = scheme == "s3" ? (HTTPFile*)new S3File(("oss://b/dir/obj.bin"), "r", client_, aws_)
                                         : (HTTPFile*)new OSSFile(("s3://b/dir/obj.bin"), "r", client_, ali_);
        EXPECT_EQ(wrong->error(), ENOENT) << other;
        delete wrong;
        // Read-only, once the credentials exist.
        errno = 0;
        EXPECT_FALSE(open(scheme + "://b/dir/obj.bin", "w"));
        EXPECT_EQ(errno, EROFS);
    }
    // Covers the whole loop above: no refused URL or mode got as far as the front.
    EXPECT_EQ(front_->fresh(), std::vector<std::string>());
    // Names with another case are local paths.
    errno = 0;
    EXPECT_FALSE(IOHandle::open("S3://b/dir/obj.bin", "r"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(IOHandle::open("OSS://b/dir/obj.bin", "r"));
    EXPECT_EQ(front_->fresh(), std::vector<std::string>());

    // A key of "/" alone is an object of its own.
    for (const std::string scheme : {"s3", "oss"}) {
        std::unique_ptr<IOHandle> f(open(scheme + "://b/"));
        ASSERT_TRUE(f) << scheme << " " << strerror(errno);
        EXPECT_EQ(readAll(f.get()), "folder");
    }
    // The path is a field of its own between spaces in a log line, so " / " matches just the bare
    // root path.
    for (const std::string& l : front_->fresh()) EXPECT_NE(l.find(" / "), std::string::npos) << l;
}

TEST_F(ObjectStoreFile, RangedReadsSignedForEachStore) {
    const std::string data = pattern(2500000, 777);
    struct Case {
        std::string url, host;
    } cases[] = {
        {"s3://b/dir/obj.bin", std::string("b.s3.eu-central-1") + kS3Suffix},
        {"oss://b/dir/obj.bin", std::string("b.oss-cn-hangzhou") + kOssSuffix},
    };
    for (const Case& c : cases) {
        front_->fresh();
        std::unique_ptr<IOHandle> f(open(c.url));
        ASSERT_TRUE(f) << c.url << ": " << strerror(errno);
        EXPECT_EQ(f->size(), (int64_t)data.size());
        EXPECT_GT(f->mtime(), 0);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 2.5 MB of data.
        EXPECT_TRUE(readAll(f.get()) == data) << c.url;
        std::vector<std::string> log = front_->fresh();
        // The S3 bucket lives in another region than the credentials say:
        // the first HEAD is redirected.
        const size_t redirected = c.url[0] == 's' ? 1 : 0;
        // Five lines for S3, the redirected HEAD, its repeat and three GETs, and four for OSS.
        ASSERT_EQ(log.size(), redirected + 4) << c.url;
        // A log line holds method, host, path, range and verdict. A dash stands for no Range, and
        // ok means the front accepted the signature.
        const std::vector<std::string> want = {"HEAD " + c.host + " /dir/obj.bin - ok",
                                               "GET " + c.host + " /dir/obj.bin bytes=0-1048575 ok",
                                               "GET " + c.host + " /dir/obj.bin bytes=1048576-2097151 ok",
                                               "GET " + c.host + " /dir/obj.bin bytes=2097152-2499999 ok"};
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(log[redirected + i], want[i]) << c.url;

        // Seeking back reads again from the store.
        EXPECT_EQ(f->seek(1048570, 0), 1048570);
        char buf[10];
        // These bytes run from 1048570 to 1048579, across the edge at 1048576 between the first
        // two windows, while the last fetch was the third window.
        ASSERT_EQ(f->read(buf, 10), 10);
        EXPECT_EQ(std::string(buf, 10), data.substr(1048570, 10));
        EXPECT_EQ(f->seek(2500001, 0), -1);
        EXPECT_EQ(f->error(), EINVAL);

        // A missing object.
        front_->fresh();
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_FALSE(open(c.url.substr(0, c.url.find("/dir")) + "/dir/none.bin"));
        const std::string dump = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errno, ENOENT);
        // Secrets and tokens of both stores are looked for in either case's messages.
        for (const std::string& secret : {kS3.secret, kS3.token, kOss.secret, kOss.token})
            EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
    }
}

// A copy keeps the region its file learnt from the redirect and signs with
// its own authenticator.
TEST_F(ObjectStoreFile, CopiesKeepTheLearntRegion) {
    // The cast holds because open() makes an S3File for this scheme; signer() is needed below.
    std::unique_ptr<S3File> f((S3File*)open("s3://b/dir/obj.bin"));
    ASSERT_TRUE(f);
    // The credentials say us-east-1, so this value can only have come from the redirect during
    // open.
    EXPECT_EQ(f->signer().region(), "eu-central-1");
    char buf[100];
    ASSERT_EQ(f->read(buf, 100), 100);
    front_->fresh();
    std::unique_ptr<IOHandle> copy(f->dup());
    ASSERT_TRUE(copy);
    // The original goes before the copy is used, so the copy may not lean on anything its file
    // owned.
    f.reset();
    EXPECT_EQ(copy->size(), 2500000);
    EXPECT_EQ(copy->seek(0, 1), 0);
    ASSERT_EQ(copy->read(buf, 100), 100);
    EXPECT_EQ(std::string(buf, 100), pattern(100, 777));
    const std::vector<std::string> log = front_->fresh();
    // A single GET: the copy sent no HEAD of its own and met no redirect, which a signer back at
    // us-east-1 would have.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::string("GET b.s3.eu-central-1") + kS3Suffix + " /dir/obj.bin bytes=0-1048575 ok");

    std::unique_ptr<IOHandle> o(open("oss://b/dir/obj.bin"));
    ASSERT_TRUE(o);
    std::unique_ptr<IOHandle> ocopy(o->dup());
    o.reset();
    ASSERT_EQ(ocopy->read(buf, 100), 100);
    EXPECT_EQ(std::string(buf, 100), pattern(100, 777));
}

// Worker copies read in parallel, each signing with its own authenticator
// over the shared credentials records, and all see the object's bytes.
TEST_F(ObjectStoreFile, CopiesReadInParallel) {
    const std::string data = pattern(2500000, 777);
    for (const std::string url : {"s3://b/dir/obj.bin", "oss://b/dir/obj.bin"}) {
        std::unique_ptr<IOHandle> f(open(url));
        ASSERT_TRUE(f) << url;
        std::vector<std::unique_ptr<IOHandle>> copies;
        // The copies are made before a thread starts. Each worker then touches just its own copy
        // and its own slot in got, so no lock is needed here.
        for (int i = 0; i < 6; ++i) copies.emplace_back(f->dup());
        std::vector<std::string> got(copies.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < copies.size(); ++i)
            threads.emplace_back([&, i] {
                // Each starts at its own offset and wraps around.
                const off_t start = (off_t)(i * 400000);
                // Copy 5 starts at 2000000, reads the last 500000 bytes as tail and then the first
                // 2000000 as head. Copy 0 has an empty head.
                copies[i]->seek(start, 0);
                std::string tail = readAll(copies[i].get());
                copies[i]->seek(0, 0);
                char buf[65536];
                std::string head;
                while ((off_t)head.size() < start) {
                    // The cap ends the head exactly at start; a full last buffer would repeat
                    // bytes that tail already holds.
                    ssize_t n = copies[i]->read(buf, std::min(sizeof buf, (size_t)(start - head.size())));
                    // Without this an error or early end would loop forever. The short result then
                    // fails the comparison below.
                    if (n <= 0) break;
                    head.append(buf, n);
                }
                got[i] = head + tail;
            });
        // Joined before got is compared and before the copies go out of scope.
        for (std::thread& t : threads) t.join();
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == data) << url << " copy " << i;
        // Each request, from whichever thread, must have carried a signature the front accepted.
        for (const std::string& l : front_->fresh()) EXPECT_EQ(l.substr(l.size() - 3), " ok") << l;
    }
}

// A store that refuses the signature gives EACCES.
TEST_F(ObjectStoreFile, RefusedSignatureIsAccessDenied) {
    // The wrong secret is in the environment just while these credentials are built. Id and token
    // stay right, so the signature alone is at fault.
    setenv("AWS_SECRET_ACCESS_KEY", "not-the-secret", 1);
    AwsCredentials wrong(AwsCredentials::ENVIRONMENT);
    setenv("AWS_SECRET_ACCESS_KEY", kS3.secret.c_str(), 1);
    testing::internal::CaptureStderr();
    // Built directly because open() would use the suite's good credentials.
    S3File f("s3://b/dir/obj.bin", "r", client_, &wrong);
    const std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.error(), EACCES);
    EXPECT_EQ(dump.find("not-the-secret"), std::string::npos);
    EXPECT_EQ(dump.find(kS3.token), std::string::npos);
    const std::vector<std::string> log = front_->fresh();
    // The refusal is tried three times, and each line ends in bad, with no redirect to the other
    // region among them.
    ASSERT_EQ(log.size(), 3u);
    for (const std::string& l : log) EXPECT_EQ(l.substr(l.size() - 4), " bad") << l;
}

}  // namespace
