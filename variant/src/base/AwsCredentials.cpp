/*
 * Gathers the AWS key and region from files, the instance metadata service and the environment,
 * and renews the key while the process runs. It also supplies the clock, time parsing, metadata
 * request and file check that the Aliyun credentials use. In the constructor later sources
 * overwrite earlier ones, and credentialSource_ ends as a path, as "." for the metadata service,
 * or empty for a key that stays fixed. refresh() follows that value and uses stamp_ as a file time
 * or an expiry accordingly.
 */
#include "base/AwsCredentials.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/http/HttpClient.h"

ERROR_FORMATS("Failed to load from AWS_CONFIG_FILE %s\n", "Failed to load from AWS_SHARED_CREDENTIALS_FILE %s\n",
              "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set\n",
              "No aws credential configured\n");

namespace {

Logger awsLog("AwsCredentials");

const char kAwsRolePath[] = "/latest/meta-data/iam/security-credentials/";
const char kZonePath[] = "/latest/meta-data/placement/availability-zone";
// An off-cloud run must not wait long for a service that is not there.
const int kMetadataTimeoutMs = 2000;

int64_t system_now() { return (int64_t)time(nullptr); }
// Expiry and file checks read the time through this pointer, so setClock() can replace it; a null
// argument restores the system clock. It is atomic because other threads may be calling now()
// meanwhile.
std::atomic<int64_t (*)()> g_clock{system_now};

const char kBlanks[] = " \t\n\r\v\f";

// leading receives the number of blanks before the text, or the whole length for a blank line.
// read_ini_section compares it to recognise continuation lines.
std::string trim(const std::string& s, size_t* leading = nullptr) {
    size_t a = s.find_first_not_of(kBlanks);
    if (leading) *leading = a == std::string::npos ? s.size() : a;
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(kBlanks);
    return s.substr(a, b - a + 1);
}

std::string awsEntry(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string logged_setting(const char* name, const char* fallback, std::once_flag& once) {
    const char* v = getenv(name);
    // A variable set to nothing counts as unset. The value is read at each call, and the caller's
    // flag only keeps the message from repeating, so each setting needs a flag of its own.
    if (!v || !*v) return fallback;
    std::call_once(once, [&] { Logger("Remote").info("%s is set: %s", name, v); });
    return v;
}

bool parse_utc_time(const std::string& text, int64_t& out) {
    for (const char* form : {"%Y%m%dT%H%M%SZ", "%Y-%m-%dT%H:%M:%SZ"}) {
        struct tm t;
        // Cleared for each form, since strptime sets only the fields it reads and a failed first
        // form may leave some behind.
        memset(&t, 0, sizeof t);
        const char* end = strptime(text.c_str(), form, &t);
        // The whole text must match, so trailing characters fail. "20240101T000000Z" and
        // "2024-01-01T00:00:00Z" both give 1704067200, because timegm reads the fields as UTC
        // whatever the local zone. On failure out keeps its value.
        if (end && *end == '\0') {
            out = (int64_t)timegm(&t);
            return true;
        }
    }
    return false;
}

bool metadata_get(const std::string& host, const std::string& path, HTTPResponse& response) {
    HTTPOpener* opener = new HTTPOpener(TLSSettings());
    opener->setTimeoutMs(kMetadataTimeoutMs);
    HTTPClient client(opener);
    HTTPRequest request;
    request.parse("http://" + host + path);
    request.direct = 1;
    request.close = 1;
    // The plain base class is passed so that these requests do not go through a signer; the
    // signers themselves need the answer. A status other than 200 is a failure, just like an
    // unreachable service.
    HTTPAuth plain;
    return client.request(request, response, plain) && response.status == 200;
}

std::string home_directory(bool useEnvironment) {
    // A HOME that is set wins even when empty, and the callers then skip the files below it. The
    // user database is asked only when HOME is unset or the environment is excluded.
    if (const char* h = useEnvironment ? getenv("HOME") : nullptr) return h;
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

std::string aws_metadata_host() {
    const char* v = getenv("QUANDREL_AWS_METADATA_HOST");
    return v && *v ? v : "169.254.169.254";
}

std::string s3_endpoint_suffix() {
    static std::once_flag once;
    // The leading dot matters to ends_with_suffix: "b.s3.amazonaws.com" matches,
    // "notamazonaws.com" does not.
    return logged_setting("QUANDREL_S3_ENDPOINT_SUFFIX", ".amazonaws.com", once);
}

void AwsCredentials::setClock(int64_t (*now)()) { g_clock.store(now ? now : system_now); }
int64_t AwsCredentials::now() { return g_clock.load()(); }

// Decides whether a file must be read: 0 for yes, 1 for not due, -1 when it cannot be examined.
// Without a stamp the answer is 0. The stamp is the modification time last seen: with 1000, calls
// up to time 1300 return without touching the disk, and from 1301 on the file is examined and read
// only if it is newer. The stamp moves before the caller reads.
int credential_file_due(const std::string& path, int64_t* stamp) {
    if (!stamp) return 0;
    if (*stamp + 300 >= AwsCredentials::now()) return 1;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    if ((int64_t)st.st_mtime <= *stamp) return 1;
    *stamp = (int64_t)st.st_mtime;
    return 0;
}

int read_ini_section(const std::string& path, const std::string& section, std::map<std::string, std::string>& out,
                     int64_t* stamp) {
    if (int due = credential_file_due(path, stamp)) return due;
    std::ifstream in(path);
    if (!in) return -1;
    bool inside = false;
    std::string key;
    size_t keyIndent = 0;
    std::string line;
    // Whole lines: a long session token must arrive in one piece.
    while (std::getline(in, line)) {
        size_t indent = 0;
        std::string t = trim(line, &indent);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[' && t.back() == ']') {
            std::string name = trim(t.substr(1, t.size() - 2));
            // A section that appears twice is merged, its later values replacing earlier ones. One
            // that never appears still gives 0 with out unchanged, which is why the constructor
            // tests the map too.
            inside = !name.empty() && name == section;
            key.clear();
            continue;
        }
        if (!inside) continue;
        // A line indented deeper than its key continues that value, even when it contains "=". So
        // "s3 =" followed by an indented "max = 5" stores "\nmax = 5" under "s3" and creates no
        // key "max".
        if (!key.empty() && indent > keyIndent) {
            out[key] += "\n" + t;
            continue;
        }
        // Only the first separator splits, so "token = ab==" keeps the value "ab==". A line inside
        // the section without a separator fails the read, though entries found before it are
        // already in out.
        size_t cut = t.find_first_of(":=");
        if (cut == std::string::npos) return -1;
        std::string k = t.substr(0, cut);
        k.erase(k.find_last_not_of(kBlanks) + 1);
        std::string v = t.substr(cut + 1);
        size_t a = v.find_first_not_of(kBlanks);
        v = a == std::string::npos ? std::string() : v.substr(a);
        out[k] = v;
        key = k;
        keyIndent = indent;
    }
    return 0;
}

AwsCredentials::AwsCredentials(int sources, const char* profile) : sources_(sources) {
    // Built once per run: the place it asks is logged with it.
    if (const char* v = getenv("QUANDREL_AWS_METADATA_HOST"))
        if ((sources & METADATA) && *v) awsLog.info("QUANDREL_AWS_METADATA_HOST is set: %s", v);
    const bool env = sources & ENVIRONMENT;
    const bool files = sources & FILES;
    const char* p = profile ? profile : (env ? getenv("AWS_PROFILE") : nullptr);
    if (p) {
        profile_ = p;
        // The two files name sections differently: profile "dev" is "profile dev" in the
        // configuration file and plain "dev" in the credentials file.
        configSection_ = "profile " + profile_;
    } else {
        profile_ = configSection_ = "default";
    }

    const std::string home = home_directory(env);

    const char* envId = env ? getenv("AWS_ACCESS_KEY_ID") : nullptr;
    const char* envSecret = env ? getenv("AWS_SECRET_ACCESS_KEY") : nullptr;
    // Half a key pair is refused before files or services are consulted. From here on a non-null
    // envId implies envSecret as well.
    if ((envId != nullptr) != (envSecret != nullptr))
        throw RuntimeError(
            format_error("Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set\n"));

    std::map<std::string, std::string> m;
    if (files) {
        // A file named by the environment must load, or the constructor throws. One at the default
        // place may be missing, and its path is then cleared. The credentials file below follows
        // the same rule.
        if (const char* f = env ? getenv("AWS_CONFIG_FILE") : nullptr) {
            configFile_ = f;
            if (read_ini_section(configFile_, configSection_, m, nullptr) != 0)
                throw RuntimeError(format_error("Failed to load from AWS_CONFIG_FILE %s\n", f));
        } else if (!home.empty()) {
            configFile_ = home + "/.aws/config";
            if (read_ini_section(configFile_, configSection_, m, nullptr) != 0) configFile_.clear();
        }
        if (!m.empty()) {
            assign(m, "aws_access_key_id", "aws_secret_access_key", "aws_session_token");
            region_ = awsEntry(m, "region");
            keyOrigin_ = "the configuration file " + configFile_;
        }

        m.clear();
        // Starting at 0 makes the file due at once and records its modification time, so a later
        // refresh() reads it again only after a change.
        int64_t stamp = 0;
        if (const char* f = env ? getenv("AWS_SHARED_CREDENTIALS_FILE") : nullptr) {
            credentialSource_ = f;
            if (read_ini_section(credentialSource_, profile_, m, &stamp) != 0)
                throw RuntimeError(format_error("Failed to load from AWS_SHARED_CREDENTIALS_FILE %s\n", f));
        } else if (!home.empty()) {
            credentialSource_ = home + "/.aws/credentials";
            if (read_ini_section(credentialSource_, profile_, m, &stamp) != 0) credentialSource_.clear();
        }
        stamp_.store(stamp);
        if (!m.empty()) {
            assign(m, "aws_access_key_id", "aws_secret_access_key", "aws_session_token");
            keyOrigin_ = "the shared credentials file " + credentialSource_;
        }
    }

    // Keys the environment gives are the run's keys: the service is not
    // asked for others.
    if ((sources & METADATA) && credentialSource_.empty() && !envId) {
        m.clear();
        int64_t expiry = 0;
        if (fetchInstance(m, expiry) == 0) {
            credentialSource_ = ".";
            stamp_.store(expiry);
            assign(m, "AccessKeyId", "SecretAccessKey", "Token");
            keyOrigin_ = "the instance metadata service";
        }
    }

    if (envId) {
        key_.id = envId;
        key_.secret = envSecret;
        const char* token = getenv("AWS_SESSION_TOKEN");
        // An unset token is stored as empty, so a token taken from a file is never paired with the
        // environment's key.
        key_.token = token ? token : "";
        // Never replaced by a file or the service during the run.
        credentialSource_.clear();
        keyOrigin_ = "the environment";
    }

    if (key_.id.empty() || key_.secret.empty()) throw RuntimeError(format_error("No aws credential configured\n"));

    // The environment's region beats the configuration file's. An empty result moves on to the
    // instance's zone, if metadata is allowed, and finally to the fixed default.
    if (const char* r = env ? getenv("AWS_DEFAULT_REGION") : nullptr) region_ = r;
    if (region_.empty() && (sources & METADATA)) region_ = availabilityZoneRegion();
    if (region_.empty()) region_ = "us-east-1";
    awsLog.info("AWS credentials from %s, region %s", keyOrigin_.c_str(), region_.c_str());
}

void AwsCredentials::assign(const std::map<std::string, std::string>& m, const char* id, const char* secret,
                            const char* token) {
    // Absent entries become empty fields and all three are replaced together, so an old token does
    // not outlive its key. The lock is taken only for the copy.
    AccessKey k{awsEntry(m, id), awsEntry(m, secret), awsEntry(m, token)};
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = k;
}

std::string AwsCredentials::availabilityZoneRegion() const {
    HTTPResponse response;
    if (!metadata_get(aws_metadata_host(), kZonePath, response)) return std::string();
    // The zone's trailing letter is removed to get the region: "us-east-1a" becomes "us-east-1". A
    // text without digits shrinks to nothing, and the constructor falls back to its default.
    std::string zone = response.content;
    while (!zone.empty() && (zone.back() < '0' || zone.back() > '9')) zone.pop_back();
    return zone;
}

AwsCredentials* AwsCredentials::instance() {
    static std::atomic<AwsCredentials*> published{nullptr};
    static std::mutex publishMutex;
    if (AwsCredentials* c = published.load(std::memory_order_acquire)) return c;
    std::unique_ptr<AwsCredentials> made(new AwsCredentials(METADATA | FILES | ENVIRONMENT));
    // The lock is declared after made and so released first; a spare record is destroyed without
    // holding up other threads. The published record is never deleted, so callers may keep the
    // pointer.
    std::lock_guard<std::mutex> lock(publishMutex);
    if (AwsCredentials* c = published.load(std::memory_order_acquire)) return c;
    published.store(made.get(), std::memory_order_release);
    return made.release();
}

int AwsCredentials::fetchInstance(std::map<std::string, std::string>& out, int64_t& expiry) const {
    // A key with 300 seconds or more left is kept: at time 1000 an expiry of 1300 returns 1, and
    // 1299 fetches. An expiry of 0 therefore always asks the service.
    if (now() + 299 < expiry) return 1;
    HTTPResponse response;
    if (!metadata_get(aws_metadata_host(), kAwsRolePath, response)) return -1;
    const std::string role = response.content;
    response = HTTPResponse();
    if (!metadata_get(aws_metadata_host(), kAwsRolePath + role, response)) return -1;
    nlohmann::json doc = nlohmann::json::parse(response.content, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    // Collected apart from out, so a refused or malformed answer returns -1 with both out and
    // expiry as they were.
    std::map<std::string, std::string> got;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.value().is_string()) got[it.key()] = it.value().get<std::string>();
    // A refused answer carries no key to take.
    if (awsEntry(got, "Code") != "Success") return -1;
    int64_t when;
    // An unreadable expiration leaves the old expiry in place, and the key counts as due again at
    // the next call.
    if (parse_utc_time(awsEntry(got, "Expiration"), when)) expiry = when;
    for (auto& e : got) out[e.first] = e.second;
    return 0;
}

// Returns 1 when the key is current or was renewed and 0 when a due renewal failed, in which case
// the old key stays in use. The work is done on local copies without a lock, so two threads may
// renew at once and the last assign() wins.
int AwsCredentials::refresh() {
    const std::string& source = credentialSource_;
    if (source.empty()) return 1;
    std::map<std::string, std::string> m;
    int64_t stamp = stamp_.load();
    if (source == ".") {
        int r = fetchInstance(m, stamp);
        if (r != 0) return r < 0 ? 0 : 1;
        stamp_.store(stamp);
        assign(m, "AccessKeyId", "SecretAccessKey", "Token");
        return 1;
    }
    int r = read_ini_section(source, profile_, m, &stamp);
    stamp_.store(stamp);
    if (r != 0) return r < 0 ? 0 : 1;
    assign(m, "aws_access_key_id", "aws_secret_access_key", "aws_session_token");
    return 1;
}

void AwsCredentials::current(AccessKey& key, std::string& region) const {
    // One lock covers the whole copy, so id, secret and token come from the same assign() even if
    // a renewal runs at that moment.
    std::lock_guard<std::mutex> lock(mutex_);
    key = key_;
    region = region_;
}
