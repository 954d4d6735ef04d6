// OSS credential discovery: profiles of the JSON configuration file under a
// temporary HOME, and an ECS role service stub on loopback that counts its
// requests. Keys and tokens never reach the log.

#include "base/AliyunCredentials.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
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

// The clock is a plain function and cannot carry state, so the time lives in this global. Set it
// before constructing credentials, because the constructor may already judge an expiry by it.
int64_t g_aliyunNow = 0;
int64_t aliyun_test_clock() { return g_aliyunNow; }

const int kAll = AliyunCredentials::METADATA | AliyunCredentials::FILES | AliyunCredentials::ENVIRONMENT;

// The ECS role service: role list, role credentials and region, each
// credentials request counted.
struct EcsStub {
    // credentials starts empty and has to be filled before an AliyunCredentials is constructed,
    // since the constructor already fetches role keys.
    std::string credentials, region = "cn-shanghai", role = "role-x";
    int roleLists = 0, credentialRequests = 0, regionRequests = 0;
    std::mutex m;
    // Declared last, so the strings, counters and mutex used by the handler are built before the
    // server and destroyed after it.
    Server server{[this](const Request& r) {
        std::lock_guard<std::mutex> lock(m);
        const std::string base = "/latest/meta-data/ram/security-credentials/";
        if (r.target == "/latest/meta-data/region-id") {
            ++regionRequests;
            return Reply{answer(200, "OK", region)};
        }
        // The bare directory answers with the role's name, and the same path with that name
        // appended answers with its keys. Both are exact matches, so the trailing slash counts.
        if (r.target == base) {
            ++roleLists;
            return Reply{answer(200, "OK", role)};
        }
        if (r.target == base + role) {
            ++credentialRequests;
            return Reply{answer(200, "OK", credentials)};
        }
        // A path not known here gets a 404, so a wrongly built request shows up as missing
        // credentials.
        return Reply{answer(404, "Not Found", "")};
    }};
    // Runs once the server member exists and its port is known. The variable outlives the stub, so
    // a later case without a stub has to set it again.
    EcsStub() { setenv("QUANDREL_ALI_METADATA_HOST", ("127.0.0.1:" + std::to_string(server.port)).c_str(), 1); }
    int counted() {
        std::lock_guard<std::mutex> lock(m);
        return credentialRequests;
    }
};

// Builds the service's answer by plain joining without escaping, so the arguments must not contain
// quotes. A code other than Success makes a refused answer.
std::string roleJson(const std::string& id, const std::string& expiration, const std::string& code = "Success") {
    std::string s = "{\"Code\":\"" + code + "\",\"AccessKeyId\":\"" + id +
                    "\",\"AccessKeySecret\":\"secs\",\"SecurityToken\":\"tecs\",\"LastUpdated\":\"2023-11-14T22:00:00Z\"";
    // An empty expiration leaves the field out altogether, which is the case where keys have no
    // known end.
    if (!expiration.empty()) s += ",\"Expiration\":\"" + expiration + "\"";
    return s + "}";
}

// Every test: a fresh HOME, no ALI_PROFILE, and a role service address
// where nothing listens (refused at once).
class AliyunCredentialsTest : public testing::Test {
protected:
    void SetUp() override {
        home_.reset(new testutil::TempDir("qali"));
        setenv("HOME", home_->path.c_str(), 1);
        unsetenv("ALI_PROFILE");
        setenv("QUANDREL_ALI_METADATA_HOST", ("127.0.0.1:" + std::to_string(httptest::freePort())).c_str(), 1);
        // The clock is static and would carry over into the next test, so it is cleared both
        // before and after.
        AwsCredentials::setClock(nullptr);
        log_.reset(new LogCapture);
    }
    void TearDown() override {
        log_.reset();
        AwsCredentials::setClock(nullptr);
    }
    std::string logText() { return log_->text(); }
    std::string configPath() const { return home_->path + "/.aliyun/config.json"; }
    // With mtime 0 the file keeps the time of writing. The renewal tests pass a time, which has to
    // be stamped after the write because writing sets it to the present.
    void writeConfig(const std::string& text, int64_t mtime = 0) {
        std::filesystem::create_directories(home_->path + "/.aliyun");
        testutil::writeFile(configPath(), text);
        if (mtime) {
            struct utimbuf u = {(time_t)mtime, (time_t)mtime};
            utime(configPath().c_str(), &u);
        }
    }
    // Discovery happens in the constructor, so constructing is enough to get the message. An empty
    // result means that credentials were found.
    static std::string raised(int sources) {
        try {
            AliyunCredentials c(sources);
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "";
    }
    static AccessKey key(const AliyunCredentials& c) {
        AccessKey k;
        std::string region;
        c.current(k, region);
        return k;
    }

    std::unique_ptr<testutil::TempDir> home_;
    std::unique_ptr<LogCapture> log_;
};

// "current" chooses p1 when nothing else names a profile. p3 has an empty token and a region that
// is not a string, nomode and odd have to be refused, and anyrole leaves the role's name to be
// asked from the service.
const char kProfiles[] = R"({"current": "p1", "profiles": [
  {"name": "p1", "mode": "AK", "access_key_id": "LTAIONE", "access_key_secret": "sone"},
  {"name": "p2", "mode": "StsToken", "access_key_id": "STSTWO", "access_key_secret": "stwo",
   "sts_token": "ttwo", "region_id": "cn-shenzhen"},
  {"name": "p3", "mode": "StsToken", "access_key_id": "STSTHREE", "access_key_secret": "sthree", "sts_token": "",
   "region_id": 42},
  {"name": "nomode", "access_key_id": "X", "access_key_secret": "Y"},
  {"name": "odd", "mode": "RamRoleArn", "access_key_id": "X", "access_key_secret": "Y"},
  {"name": "role", "mode": "EcsRamRole", "ram_role_name": "role-x", "region_id": "cn-beijing"},
  {"name": "anyrole", "mode": "EcsRamRole"}
]})";

TEST_F(AliyunCredentialsTest, ProfilesOfTheFile) {
    writeConfig(kProfiles);
    // The expected region is the profile's region_id, else the service's, else cn-hangzhou. Role
    // keys add "-internal": the role profile turns cn-beijing into cn-beijing-internal, and
    // anyrole turns the stub's cn-shanghai into cn-shanghai-internal.
    struct Case {
        const char* name;
        const char* aliProfile;  // ALI_PROFILE, or none
        const char* argument;    // profile argument, or none
        bool stub;
        std::string id, token, region, raised;
    } cases[] = {
        {"current, region from the service", nullptr, nullptr, true, "LTAIONE", "", "cn-shanghai", ""},
        {"current, no service", nullptr, nullptr, false, "LTAIONE", "", "cn-hangzhou", ""},
        {"ALI_PROFILE over current", "p2", nullptr, true, "STSTWO", "ttwo", "cn-shenzhen", ""},
        {"argument over ALI_PROFILE", "p1", "p2", false, "STSTWO", "ttwo", "cn-shenzhen", ""},
        {"empty token, numeric region ignored", "p3", nullptr, false, "STSTHREE", "", "cn-hangzhou", ""},
        {"no mode", "nomode", nullptr, false, "", "", "", "Error: Unsupported auth mode \n"},
        {"unknown mode", "odd", nullptr, false, "", "", "", "Error: Unsupported auth mode RamRoleArn\n"},
        {"role profile", "role", nullptr, true, "LTAIECS", "tecs", "cn-beijing-internal", ""},
        {"role without name or region", "anyrole", nullptr, true, "LTAIECS", "tecs", "cn-shanghai-internal", ""},
        {"no such profile, role service", "p9", nullptr, true, "LTAIECS", "tecs", "cn-shanghai-internal", ""},
        {"no such profile, no service", "p9", nullptr, false, "", "", "", "Error: No aliyun credential configured\n"},
    };
    for (const Case& c : cases) {
        // Lives for one case, so the request counters start at zero each time and can still be
        // read after the credentials are built.
        std::unique_ptr<EcsStub> stub;
        if (c.stub) {
            stub.reset(new EcsStub);
            stub->credentials = roleJson("LTAIECS", "2099-01-01T00:00:00Z");
        } else {
            // An earlier case's stub has changed this variable to its own port, so an address
            // where nothing listens has to be put back.
            setenv("QUANDREL_ALI_METADATA_HOST", ("127.0.0.1:" + std::to_string(httptest::freePort())).c_str(), 1);
        }
        if (c.aliProfile)
            setenv("ALI_PROFILE", c.aliProfile, 1);
        else
            unsetenv("ALI_PROFILE");
        if (!c.raised.empty()) {
            try {
                // raised() takes no profile argument, hence the separate try block. Reaching the
                // next line means the expected error did not come.
                AliyunCredentials cred(kAll, c.argument);
                ADD_FAILURE() << c.name;
            } catch (const RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), c.raised) << c.name;
            }
            continue;
        }
        AliyunCredentials cred(kAll, c.argument);
        AccessKey k;
        std::string region;
        cred.current(k, region);
        EXPECT_EQ(k.id, c.id) << c.name;
        EXPECT_EQ(k.token, c.token) << c.name;
        EXPECT_EQ(region, c.region) << c.name;
        // This id comes from the stub alone, so it tells which source to expect: "." for the
        // service, the file's path for a profile's own keys.
        if (c.id == "LTAIECS") {
            EXPECT_EQ(cred.credentialSource(), ".") << c.name;
            // A named role is asked for directly, without the role list.
            EXPECT_EQ(stub->roleLists, c.aliProfile == std::string("role") ? 0 : 1) << c.name;
        } else {
            EXPECT_EQ(cred.credentialSource(), configPath()) << c.name;
        }
    }
    // The capture covers the cases above together. Finding the expected lines first proves that
    // logging was recorded, without which the missing secrets would prove nothing.
    const std::string log = logText();
    EXPECT_NE(log.find("OSS credentials from the StsToken profile p2 of " + configPath() + ", region cn-shenzhen"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("QUANDREL_ALI_METADATA_HOST is set: 127.0.0.1:"), std::string::npos) << log;
    // A value added here must not be part of an ordinary log word or path, or the search finds it
    // by accident.
    for (const char* secret : {"sone", "stwo", "ttwo", "sthree", "secs", "tecs"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(AliyunCredentialsTest, FileForms) {
    // The empty profile name passed below makes "current" decide. Profiles are matched by their
    // "name" entry and not by their key: "current" b picks the object under y. Its numeric n is
    // missing from the expected entries because just strings are taken over.
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::map<std::string, std::string> entries;
    } cases[] = {
        {"profiles as an object",
         R"({"current":"b","profiles":{"x":{"name":"a","mode":"AK"},"y":{"name":"b","mode":"AK","n":1}}})", 0,
         {{"name", "b"}, {"mode", "AK"}}},
        {"first of two with one name", R"({"current":"a","profiles":[{"name":"a","k":"1"},{"name":"a","k":"2"}]})", 0,
         {{"name", "a"}, {"k", "1"}}},
        {"current not a string", R"({"current":1,"profiles":[{"name":"1"}]})", -1, {}},
        {"no such profile", R"({"current":"z","profiles":[{"name":"a"}]})", -1, {}},
        {"no profiles", R"({"current":"a"})", -1, {}},
        {"not JSON", "{current", -1, {}},
        {"not an object", "[1,2]", -1, {}},
    };
    for (const Case& c : cases) {
        writeConfig(c.text);
        std::map<std::string, std::string> got;
        EXPECT_EQ(read_json_profile(configPath(), "", got, nullptr), c.result) << c.name;
        // Compared on failure too: a result of -1 must leave the map empty.
        EXPECT_EQ(got, c.entries) << c.name;
    }
    std::map<std::string, std::string> got;
    EXPECT_EQ(read_json_profile(home_->file("missing.json"), "a", got, nullptr), -1);
    // Neither a file nor a service.
    std::filesystem::remove(configPath());
    EXPECT_EQ(raised(kAll), "Error: No aliyun credential configured\n");
    // Without the file bit the file is not read.
    writeConfig(kProfiles);
    // The same file serves the profile cases above, so this error can come only from the missing
    // FILES bit.
    EXPECT_EQ(raised(AliyunCredentials::ENVIRONMENT), "Error: No aliyun credential configured\n");
}

// Role keys are fetched again only near their expiry, whichever form of
// time the service writes; without an expiry every signature fetches.
TEST_F(AliyunCredentialsTest, RoleKeysAreFetchedOnlyNearExpiry) {
    const int64_t t0 = 1700000000;  // 2023-11-14T22:13:20Z
    AwsCredentials::setClock(aliyun_test_clock);
    // Both spellings name the same instant, t0 + 3600, so the request counts must be equal for
    // both.
    for (const char* expiration : {"20231114T231320Z", "2023-11-14T23:13:20Z"}) {
        EcsStub stub;
        stub.credentials = roleJson("LTAIECS", expiration);
        g_aliyunNow = t0;
        AliyunCredentials c(kAll);
        // This one request was made by the constructor.
        EXPECT_EQ(stub.counted(), 1);
        for (int64_t later : {60, 3000, 3300}) {  // expiry is t0 + 3600
            g_aliyunNow = t0 + later;
            EXPECT_EQ(c.refresh(), 1);
        }
        EXPECT_EQ(stub.counted(), 1) << expiration;
        // The next answer is valid until t0 + 7200. It is put in place before the clock moves on,
        // so the next fetch gets it.
        stub.credentials = roleJson("LTAINEXT", "2023-11-15T00:13:20Z");
        // At t0 + 3300 exactly 300 s were left and the key was kept; now 298 s are left and it is
        // fetched. At t0 + 3400 the new key still has 3800 s, so the count stays at 2.
        g_aliyunNow = t0 + 3302;
        EXPECT_EQ(c.refresh(), 1);
        EXPECT_EQ(stub.counted(), 2) << expiration;
        g_aliyunNow = t0 + 3400;
        EXPECT_EQ(c.refresh(), 1);
        EXPECT_EQ(stub.counted(), 2) << expiration;
        EXPECT_EQ(key(c).id, "LTAINEXT");
    }
    EcsStub stub;
    stub.credentials = roleJson("LTAIECS", "");
    AliyunCredentials c(kAll);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.refresh(), 1);
    // One request by the constructor and one for each of the three renewals.
    EXPECT_EQ(stub.counted(), 4);
    // Refused or damaged answers: the old key stays.
    for (const std::string& bad : {roleJson("LTAIBAD", "", "Failure"), std::string("{\"Code\":\"Success\"}"),
                                   std::string("{\"Code\":\"Success\",\"Expiration\":7,\"AccessKeyId\":\"x\"}"),
                                   std::string("not json")}) {
        // The answers are a refusal, a success without keys, an expiry that is a number, and text
        // that is not JSON. As the held key has no expiry, each renewal asks again and so meets
        // the answer set here.
        stub.credentials = bad;
        EXPECT_EQ(c.refresh(), 0) << bad;
        EXPECT_EQ(key(c).id, "LTAIECS") << bad;
    }
}

// Keys of an AK or StsToken profile follow the file's rewrites; a profile
// turned to another mode keeps the old key.
TEST_F(AliyunCredentialsTest, FileKeysAreRenewed) {
    const int64_t t0 = 1700000000;
    AwsCredentials::setClock(aliyun_test_clock);
    g_aliyunNow = t0 + 10;
    // The region stays the same in each version, so the last check can show that it survives a
    // failed renewal along with the key.
    auto profile = [](const std::string& mode, const std::string& id) {
        return R"({"current":"p","profiles":[{"name":"p","mode":")" + mode + R"(","access_key_id":")" + id +
               R"(","access_key_secret":"s","region_id":"cn-hongkong"}]})";
    };
    writeConfig(profile("AK", "LTAIONE"), t0);
    AliyunCredentials c(kAll);
    // The first renewal reads the file again, later ones only once it is
    // 300 s old and changed.
    EXPECT_EQ(c.refresh(), 1);
    writeConfig(profile("StsToken", "LTAITWO"), t0 + 100);
    // The file has changed, but the modification time last seen, t0, is just 200 s old, so the old
    // key is kept.
    g_aliyunNow = t0 + 200;
    EXPECT_EQ(c.refresh(), 1);
    EXPECT_EQ(key(c).id, "LTAIONE");
    // 301 s after t0 the file is read again, and its new modification time, t0 + 100, becomes the
    // one to wait on.
    g_aliyunNow = t0 + 301;
    EXPECT_EQ(c.refresh(), 1);
    EXPECT_EQ(key(c).id, "LTAITWO");
    writeConfig(profile("EcsRamRole", "LTAITHREE"), t0 + 500);
    // 900 s after the last seen modification the file is read, but its mode no longer gives keys
    // of its own. That gives 0 and leaves the key and region alone.
    g_aliyunNow = t0 + 1000;
    EXPECT_EQ(c.refresh(), 0);
    EXPECT_EQ(key(c).id, "LTAITWO");
    EXPECT_EQ(c.region(), "cn-hongkong");
}

}  // namespace
