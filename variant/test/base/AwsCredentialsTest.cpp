// Credential discovery: the ini reader, profiles and the environment under a
// temporary HOME, and a metadata stub on loopback that counts requests.
// Keys and tokens never reach the log.

#include "base/AwsCredentials.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "HttpTestServer.h"
#include "LogCapture.h"
#include "TestUtil.h"
#include "base/Exception.h"
#include "base/Logger.h"

using httptest::answer;
using httptest::Reply;
using httptest::Request;
using httptest::Server;

namespace {

typedef std::map<std::string, std::string> Entries;

// The time that test_clock() reports once a test has installed it. Assigning here moves the clock
// for credentials objects that already exist.
int64_t g_now = 0;
int64_t test_clock() { return g_now; }

// The environment of every test: a fresh HOME, no AWS variables, and a
// metadata address where nothing listens (refused at once).
class AwsCredentialsTest : public testing::Test {
protected:
    void SetUp() override {
        home_.reset(new testutil::TempDir("qaws"));
        setenv("HOME", home_->path.c_str(), 1);
        // Values inherited from the shell, or left behind by an earlier test, would change which
        // source wins. TearDown does not remove them, so this has to happen before each test.
        for (const char* v : {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ACCESS_KEY_ID",
                              "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION"})
            unsetenv(v);
        setenv("QUANDREL_AWS_METADATA_HOST", ("127.0.0.1:" + std::to_string(httptest::freePort())).c_str(), 1);
        // The clock is static and outlives the fixture, so a test that needs a fixed time installs
        // its own after this.
        AwsCredentials::setClock(nullptr);
        log_.reset(new LogCapture);
    }
    void TearDown() override {
        log_.reset();
        AwsCredentials::setClock(nullptr);
    }
    std::string logText() { return log_->text(); }
    // Writes to the default places under the fresh HOME, so no variable has to name the file. The
    // modification time is the present unless the caller stamps it afterwards.
    void writeAws(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(home_->path + "/.aws");
        testutil::writeFile(home_->path + "/.aws/" + name, text);
    }
    // The constructor does the whole search and throws when it finds no key, so an empty result
    // means success.
    static std::string raised(int sources) {
        try {
            AwsCredentials c(sources);
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "";
    }

    std::unique_ptr<testutil::TempDir> home_;
    std::unique_ptr<LogCapture> log_;
};

TEST_F(AwsCredentialsTest, IniSections) {
    // Far longer than a typical line buffer, so a reader that works in fixed pieces would cut the
    // value or take the rest for a malformed line.
    const std::string token(2000, 'T');
    // Result 0 means the section was read to its end, -1 that a line inside it is malformed. In
    // that case the entries before the bad line stay: a=1 is kept and b=2 after it is not reached.
    // An indented line continues the value above, joined by a newline, so the empty s3 value
    // becomes a newline followed by the setting. Blanks inside the section brackets are dropped,
    // but letter case counts.
    struct Case {
        const char* name;
        std::string text, section;
        int result;
        Entries entries;
    } cases[] = {
        {"equals", "[default]\nregion=eu-west-1\n", "default", 0, {{"region", "eu-west-1"}}},
        {"colon and blanks", "[default]\nregion : eu-west-1\n", "default", 0, {{"region", "eu-west-1"}}},
        {"value with equals", "[default]\noutput=a=b\n", "default", 0, {{"output", "a=b"}}},
        {"continuation", "[default]\ns3 =\n    max_concurrent_requests = 20\nregion=x\n", "default", 0,
         {{"s3", "\nmax_concurrent_requests = 20"}, {"region", "x"}}},
        {"comments", "# top\n[default]\n  # indented\n; semi\nkey = v # kept\n", "default", 0, {{"key", "v # kept"}}},
        {"malformed inside", "[default]\na=1\nnot a pair\nb=2\n", "default", -1, {{"a", "1"}}},
        {"malformed elsewhere", "[other]\nnot a pair\n[default]\na=1\n", "default", 0, {{"a", "1"}}},
        {"exact section name", "[Default]\na=1\n[ default ]\nb=2\n", "default", 0, {{"b", "2"}}},
        {"profile section", "[default]\na=1\n[profile dev]\na=2\n", "profile dev", 0, {{"a", "2"}}},
        {"last value wins", "[default]\na=1\na=2\n", "default", 0, {{"a", "2"}}},
        {"CRLF lines", "[default]\r\na = 1\r\n", "default", 0, {{"a", "1"}}},
        // A long token is one line, not pieces of one.
        {"2,000-character token", "[default]\naws_session_token = " + token + "\nregion=r\n", "default", 0,
         {{"aws_session_token", token}, {"region", "r"}}},
        {"long line elsewhere", "[other]\nx = " + token + "=y\n[default]\na=1\n", "default", 0, {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        // The same file is rewritten for each case. The null stamp turns off the waiting rule, so
        // each version is read at once.
        const std::string path = home_->file("ini");
        testutil::writeFile(path, c.text);
        Entries got;
        EXPECT_EQ(read_ini_section(path, c.section, got, nullptr), c.result) << c.name;
        // Checked for the -1 case as well, where a partial result is expected.
        EXPECT_EQ(got, c.entries) << c.name;
    }
    Entries got;
    EXPECT_EQ(read_ini_section(home_->file("missing"), "default", got, nullptr), -1);
}

// A rewritten file is read again only once its previous modification is
// 300 s old, and only when it changed.
TEST_F(AwsCredentialsTest, IniStampFollowsTheClock) {
    const std::string path = home_->file("credentials");
    const int64_t t0 = 1700000000;
    // The time is stamped after the write, since writing would set it to the present and the fixed
    // clock would no longer fit.
    auto write = [&](const std::string& text, int64_t mtime) {
        testutil::writeFile(path, text);
        struct utimbuf u = {(time_t)mtime, (time_t)mtime};
        utime(path.c_str(), &u);
    };
    write("[default]\na=1\n", t0);
    AwsCredentials::setClock(test_clock);
    // Zero stands for a file not read so far, so the first read goes ahead although the file is
    // just 10 s old.
    int64_t stamp = 0;
    Entries got;
    g_now = t0 + 10;
    ASSERT_EQ(read_ini_section(path, "default", got, &stamp), 0);
    // The stamp takes the file's modification time, not the time of reading, which would have been
    // t0 + 10.
    EXPECT_EQ(stamp, t0);
    write("[default]\na=2\n", t0 + 100);
    // Emptied so that the next check can tell a skipped read from one that filled in the old value
    // again.
    got.clear();
    // The change at t0 + 100 is not looked at yet, because the stamp t0 is 299 s old. The result 1
    // means the caller's entries still hold.
    g_now = t0 + 299;
    EXPECT_EQ(read_ini_section(path, "default", got, &stamp), 1);
    EXPECT_TRUE(got.empty());
    // 301 s after the stamp the file may be read again, and it has changed. The stamp then moves
    // to t0 + 100.
    g_now = t0 + 301;
    EXPECT_EQ(read_ini_section(path, "default", got, &stamp), 0);
    EXPECT_EQ(got["a"], "2");
    EXPECT_EQ(stamp, t0 + 100);
    // The stamp is now 900 s old, so age no longer holds the read back; the unchanged modification
    // time does.
    g_now = t0 + 1000;
    EXPECT_EQ(read_ini_section(path, "default", got, &stamp), 1);  // unchanged since
    std::remove(path.c_str());
    // A missing file is an error even with a stamp, so it is not mistaken for an unchanged one.
    EXPECT_EQ(read_ini_section(path, "default", got, &stamp), -1);
}

TEST_F(AwsCredentialsTest, ProfilesChooseSections) {
    // The configuration file puts "profile " before a section's name while the credentials file
    // does not. The regions differ between [default] and [profile default], which shows the
    // section used.
    writeAws("config",
             "[default]\nregion = us-west-2\n[profile dev]\nregion = eu-north-1\n[profile default]\nregion = ap-east-1\n");
    writeAws("credentials", "[default]\naws_access_key_id = AKDEFAULT\naws_secret_access_key = sdefault\n"
                            "[dev]\naws_access_key_id = AKDEV\naws_secret_access_key = sdev\naws_session_token = tdev\n");
    // Naming the default profile is not the same as naming none: with no name the region comes
    // from [default], us-west-2, and with the name "default" it comes from [profile default],
    // ap-east-1. The keys are the same in both cases.
    struct Case {
        const char* profile;
        const char* id;
        const char* token;
        const char* region;
        const char* configSection;
    } cases[] = {
        {nullptr, "AKDEFAULT", "", "us-west-2", "default"},
        {"dev", "AKDEV", "tdev", "eu-north-1", "profile dev"},
        {"default", "AKDEFAULT", "", "ap-east-1", "profile default"},
    };
    for (const Case& c : cases) {
        if (c.profile)
            setenv("AWS_PROFILE", c.profile, 1);
        else
            unsetenv("AWS_PROFILE");
        // The metadata bit is left out, so the region has to come from the configuration file. No
        // expected region is us-east-1, the fallback seen in the next test.
        AwsCredentials cred(AwsCredentials::FILES | AwsCredentials::ENVIRONMENT);
        AccessKey k;
        std::string region;
        cred.current(k, region);
        EXPECT_EQ(k.id, c.id);
        EXPECT_EQ(k.token, c.token);
        EXPECT_EQ(region, c.region);
        EXPECT_EQ(cred.configSection(), c.configSection);
        EXPECT_EQ(cred.profile(), c.profile ? c.profile : "default");
        EXPECT_EQ(cred.credentialSource(), home_->path + "/.aws/credentials");
    }
    // An explicit profile is taken over AWS_PROFILE.
    AwsCredentials cred(AwsCredentials::FILES | AwsCredentials::ENVIRONMENT, "dev");
    // AWS_PROFILE still holds "default" from the last case, so "dev" can come only from the
    // argument.
    EXPECT_EQ(cred.profile(), "dev");
    // The line that must be present shows that the capture worked, which gives the search for
    // secrets its meaning.
    const std::string log = logText();
    EXPECT_NE(log.find("AWS credentials from the shared credentials file"), std::string::npos) << log;
    for (const char* secret : {"sdefault", "sdev", "tdev"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The variables are added one after another and stay set, so the order of the steps matters.
TEST_F(AwsCredentialsTest, EnvironmentRulesAndMessages) {
    const int all = AwsCredentials::METADATA | AwsCredentials::FILES | AwsCredentials::ENVIRONMENT;
    EXPECT_EQ(raised(all), "Error: No aws credential configured\n");
    setenv("AWS_ACCESS_KEY_ID", "AKENV", 1);
    // Half a key pair is an error of its own and does not count as having no key.
    EXPECT_EQ(raised(all), "Error: Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set\n");
    setenv("AWS_SECRET_ACCESS_KEY", "senv", 1);
    {
        AwsCredentials c(all);
        AccessKey k;
        std::string region;
        c.current(k, region);
        EXPECT_EQ(k.id, "AKENV");
        EXPECT_EQ(k.secret, "senv");
        EXPECT_EQ(k.token, "");
        EXPECT_EQ(region, "us-east-1");  // the zone request found nothing
        // Keys from the environment report an empty source, unlike "." for the service or a path
        // for a file.
        EXPECT_EQ(c.credentialSource(), "");
    }
    setenv("AWS_DEFAULT_REGION", "sa-east-1", 1);
    setenv("AWS_SESSION_TOKEN", "tenv", 1);
    {
        AwsCredentials c(all);
        // The variable replaces the us-east-1 seen before, with no file and no reachable service
        // involved.
        EXPECT_EQ(c.region(), "sa-east-1");
        AccessKey k;
        std::string region;
        c.current(k, region);
        EXPECT_EQ(k.token, "tenv");
    }
    // A file named by a variable has to load, even though a complete key is in the environment at
    // this point. A missing file and a malformed one give the same message.
    setenv("AWS_CONFIG_FILE", home_->file("no-config").c_str(), 1);
    EXPECT_EQ(raised(all), "Error: Failed to load from AWS_CONFIG_FILE " + home_->file("no-config") + "\n");
    testutil::writeFile(home_->file("bad-config"), "[default]\nbroken\n");
    setenv("AWS_CONFIG_FILE", home_->file("bad-config").c_str(), 1);
    EXPECT_EQ(raised(all), "Error: Failed to load from AWS_CONFIG_FILE " + home_->file("bad-config") + "\n");
    // Removed because the configuration file's error would otherwise be raised again and hide the
    // one expected next.
    unsetenv("AWS_CONFIG_FILE");
    setenv("AWS_SHARED_CREDENTIALS_FILE", home_->file("no-creds").c_str(), 1);
    EXPECT_EQ(raised(all), "Error: Failed to load from AWS_SHARED_CREDENTIALS_FILE " + home_->file("no-creds") + "\n");
    unsetenv("AWS_SHARED_CREDENTIALS_FILE");
    // Without the environment bit none of the variables count.
    EXPECT_EQ(raised(AwsCredentials::FILES), "Error: No aws credential configured\n");
    const std::string log = logText();
    EXPECT_NE(log.find("AWS credentials from the environment"), std::string::npos) << log;
    EXPECT_EQ(log.find("senv"), std::string::npos);
    EXPECT_EQ(log.find("tenv"), std::string::npos);
}

// A credentials section that holds only a region clears the key of the
// configuration file; a malformed default file is skipped.
TEST_F(AwsCredentialsTest, RegionOnlySectionAndDamagedDefaults) {
    // This file stays in place for the whole test, so its key is a candidate in each step below.
    writeAws("config", "[default]\naws_access_key_id = AKCONF\naws_secret_access_key = sconf\n");
    writeAws("credentials", "[default]\nregion = eu-west-1\n");
    EXPECT_EQ(raised(AwsCredentials::FILES | AwsCredentials::ENVIRONMENT), "Error: No aws credential configured\n");
    setenv("AWS_ACCESS_KEY_ID", "AKENV", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "senv", 1);
    // The files have not changed since the error above. The environment's keys alone make the
    // difference.
    EXPECT_EQ(raised(AwsCredentials::FILES | AwsCredentials::ENVIRONMENT), "");
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
    // The broken line comes after both keys, so they have already been read when it is met.
    writeAws("credentials", "[default]\naws_access_key_id = AKCRED\naws_secret_access_key = scred\nbroken line\n");
    AwsCredentials c(AwsCredentials::FILES | AwsCredentials::ENVIRONMENT);
    AccessKey k;
    std::string region;
    c.current(k, region);
    // Entries before the damaged line count; the file is not followed.
    EXPECT_EQ(k.id, "AKCRED");
    EXPECT_EQ(c.credentialSource(), "");
}

// Keys from a credentials file follow its rewrites; keys from the
// environment never change.
TEST_F(AwsCredentialsTest, FileKeysAreRenewedEnvironmentKeysKept) {
    const int64_t t0 = 1700000000;
    auto write = [&](const std::string& id, int64_t mtime) {
        writeAws("credentials", "[default]\naws_access_key_id = " + id + "\naws_secret_access_key = s\n");
        struct utimbuf u = {(time_t)mtime, (time_t)mtime};
        utime((home_->path + "/.aws/credentials").c_str(), &u);
    };
    AwsCredentials::setClock(test_clock);
    g_now = t0 + 10;
    write("AKONE", t0);
    // Built while no key is in the environment, so it has to use the file. The second object is
    // built after the variables are set and takes those, though the file is still there.
    AwsCredentials fromFile(AwsCredentials::FILES | AwsCredentials::ENVIRONMENT);
    setenv("AWS_ACCESS_KEY_ID", "AKENV", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "senv", 1);
    AwsCredentials fromEnv(AwsCredentials::FILES | AwsCredentials::ENVIRONMENT);
    write("AKTWO", t0 + 100);
    // The modification time first seen, t0, is 400 s old and the file has changed, so a renewal
    // reads it.
    g_now = t0 + 400;
    EXPECT_EQ(fromFile.refresh(), 1);
    // With nothing to renew the result is still 1, which means that the key can be used.
    EXPECT_EQ(fromEnv.refresh(), 1);
    AccessKey k;
    std::string region;
    fromFile.current(k, region);
    EXPECT_EQ(k.id, "AKTWO");
    fromEnv.current(k, region);
    EXPECT_EQ(k.id, "AKENV");
}

// The metadata service stub: role list, credentials JSON and zone, each
// request counted.
struct MetadataStub {
    std::string credentials;
    int credentialRequests = 0, zoneRequests = 0;
    // Delay in milliseconds before the zone, role and key answers; zero answers at once.
    int stallMs = 0;
    std::mutex m;
    // Declared after the members its handler uses, so they exist before the server and are
    // destroyed after it.
    Server server{[this](const Request& r) {
        std::lock_guard<std::mutex> lock(m);
        if (r.target == "/latest/meta-data/placement/availability-zone") {
            ++zoneRequests;
            return Reply{answer(200, "OK", "eu-west-3b"), false, stallMs};
        }
        // The service is asked in two steps: this path gives the role's name, and the name
        // appended to the path gives the keys. The answer here and the path below have to agree.
        if (r.target == "/latest/meta-data/iam/security-credentials/")
            return Reply{answer(200, "OK", "role-x"), false, stallMs};
        if (r.target == "/latest/meta-data/iam/security-credentials/role-x") {
            ++credentialRequests;
            return Reply{answer(200, "OK", credentials), false, stallMs};
        }
        return Reply{answer(404, "Not Found", "")};
    }};
    // Replaces the dead address set by the fixture, so a stub has to be created before the
    // credentials that should find it.
    MetadataStub() { setenv("QUANDREL_AWS_METADATA_HOST", ("127.0.0.1:" + std::to_string(server.port)).c_str(), 1); }
    int counted() {
        std::lock_guard<std::mutex> lock(m);
        return credentialRequests;
    }
};

// Joined without escaping, so the arguments must not contain quotes. The numeric Extra field has
// no counterpart in the key and must not upset the reading of the others.
std::string credentialsJson(const std::string& id, const std::string& expiration, const std::string& code = "Success") {
    return "{\"Code\":\"" + code + "\",\"LastUpdated\":\"2023-11-14T22:00:00Z\",\"Type\":\"AWS-HMAC\",\"AccessKeyId\":\"" +
           id + "\",\"SecretAccessKey\":\"smeta\",\"Token\":\"tmeta\",\"Expiration\":\"" + expiration +
           "\",\"Extra\":17}";
}

TEST_F(AwsCredentialsTest, MetadataKeysAreFetchedOnceWhileValid) {
    const int64_t t0 = 1700000000;  // 2023-11-14T22:13:20Z
    AwsCredentials::setClock(test_clock);
    // The two spellings mean the same instant, t0 + 3600. Each round has its own stub, so the
    // counts start again.
    for (const char* expiration : {"20231114T231320Z", "2023-11-14T23:13:20Z"}) {
        MetadataStub stub;
        stub.credentials = credentialsJson("AKMETA", expiration);
        g_now = t0;
        AwsCredentials c(AwsCredentials::METADATA | AwsCredentials::FILES | AwsCredentials::ENVIRONMENT);
        EXPECT_EQ(c.credentialSource(), ".");
        // The stub reports the zone eu-west-3b; the region is the zone without its final letter.
        EXPECT_EQ(c.region(), "eu-west-3");
        EXPECT_EQ(stub.counted(), 1);
        for (int64_t later : {60, 3000, 3300}) {  // expiry is t0 + 3600
            g_now = t0 + later;
            EXPECT_EQ(c.refresh(), 1);
        }
        EXPECT_EQ(stub.counted(), 1) << expiration;
        // The new key is valid until t0 + 7200 and is in place before the clock reaches the
        // renewal time.
        stub.credentials = credentialsJson("AKNEXT", "2023-11-15T00:13:20Z");
        // A key with exactly 300 s left was kept above. Here 298 s are left, so one more request
        // is made.
        g_now = t0 + 3302;
        EXPECT_EQ(c.refresh(), 1);
        EXPECT_EQ(stub.counted(), 2) << expiration;
        // The key fetched a moment ago has 3800 s left, so the service is not asked.
        g_now = t0 + 3400;
        EXPECT_EQ(c.refresh(), 1);
        EXPECT_EQ(stub.counted(), 2) << expiration;
        AccessKey k;
        std::string region;
        c.current(k, region);
        EXPECT_EQ(k.id, "AKNEXT");
        EXPECT_EQ(k.token, "tmeta");
    }
    // Both rounds are in the log by now, so the secret and token are searched for after first
    // fetches and renewals alike.
    const std::string log = logText();
    EXPECT_NE(log.find("AWS credentials from the instance metadata service, region eu-west-3"), std::string::npos)
        << log;
    EXPECT_NE(log.find("QUANDREL_AWS_METADATA_HOST is set: 127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find("smeta"), std::string::npos);
    EXPECT_EQ(log.find("tmeta"), std::string::npos);
}

// A refused or unreadable answer gives no key; at renewal the old key stays.
TEST_F(AwsCredentialsTest, FailedMetadataAnswersAreIgnored) {
    const int64_t t0 = 1700000000;
    AwsCredentials::setClock(test_clock);
    g_now = t0;
    MetadataStub stub;
    // A well-formed refusal, text that is not JSON, and JSON that is an array instead of an
    // object. In each case no other source has a key, so the constructor must throw.
    for (const std::string& bad : {credentialsJson("AKBAD", "20231114T231320Z", "Failure"), std::string("{not json"),
                                   std::string("[\"AKBAD\"]")}) {
        stub.credentials = bad;
        EXPECT_EQ(raised(AwsCredentials::METADATA | AwsCredentials::FILES | AwsCredentials::ENVIRONMENT),
                  "Error: No aws credential configured\n")
            << bad;
    }
    stub.credentials = credentialsJson("AKGOOD", "20231114T231320Z");
    AwsCredentials c(AwsCredentials::METADATA);
    stub.credentials = credentialsJson("AKBAD", "20231115T231320Z", "Failure");
    // With 100 s left the key is due for renewal, so the refusal is really received. The result 0
    // tells of the failed renewal while the old key stays in use.
    g_now = t0 + 3500;
    EXPECT_EQ(c.refresh(), 0);
    AccessKey k;
    std::string region;
    c.current(k, region);
    EXPECT_EQ(k.id, "AKGOOD");
    EXPECT_EQ(k.secret, "smeta");
}

// Environment keys are the run's keys: the service is never asked for
// others, and a stalled service holds a run up only briefly.
TEST_F(AwsCredentialsTest, EnvironmentKeysSkipTheServiceAndStallsAreBounded) {
    MetadataStub stub;
    // The stub has a valid key to give, so a request made by mistake would succeed and show in the
    // counter.
    stub.credentials = credentialsJson("AKMETA", "20991231T000000Z");
    setenv("AWS_ACCESS_KEY_ID", "AKENV", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "senv", 1);
    {
        AwsCredentials c(AwsCredentials::METADATA | AwsCredentials::FILES | AwsCredentials::ENVIRONMENT);
        EXPECT_EQ(c.credentialSource(), "");
        EXPECT_EQ(c.refresh(), 1);
        // The region may still come from the service: the zone is asked for even when the keys are
        // not.
        EXPECT_EQ(c.region(), "eu-west-3");
    }
    EXPECT_EQ(stub.counted(), 0);
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
    // Applies to the role list too, so a search for keys is held up at its first request.
    stub.stallMs = 8000;
    // A steady clock measures the real wait and does not jump when the system time is set.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(raised(AwsCredentials::METADATA), "Error: No aws credential configured\n");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The limit lies below the 8 s stall of a single answer, so the constructor has to give up
    // before even one has arrived.
    EXPECT_LT(seconds, 5.0);
}

}  // namespace
