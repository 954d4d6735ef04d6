/*
 * Finds the key and region for OSS requests and keeps the key fresh. The constructor reads one
 * JSON profile or asks the ECS role service, and credentialSource_ records the outcome for
 * refresh(): a path means the file, "." the role service, and empty a key that is never renewed.
 * stamp_ goes with it, holding a file's modification time in the first case and the key's expiry
 * in the second. Renewals replace key_ under mutex_, and signers take their copy through current()
 * under the same lock.
 */
#include "base/AliyunCredentials.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/http/HttpMessage.h"

ERROR_FORMATS("Unsupported auth mode %s\n", "No aliyun credential configured\n");

namespace {

Logger logger("AliyunCredentials");

const char kRolePath[] = "/latest/meta-data/ram/security-credentials/";
const char kRegionPath[] = "/latest/meta-data/region-id";

// Gives an empty string for an absent key without inserting it, so the constructor's emptiness
// tests cover missing and blank entries alike.
std::string entry(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

AccessKey fileKey(const std::map<std::string, std::string>& m) {
    return AccessKey{entry(m, "access_key_id"), entry(m, "access_key_secret"), entry(m, "sts_token")};
}

// Lists the modes whose key is stored in the profile itself. refresh() checks it again, since the
// file may have been edited to another mode.
bool renewableMode(const std::string& mode) { return mode == "AK" || mode == "StsToken"; }

}  // namespace

std::string ali_metadata_host() {
    static std::once_flag once;
    return logged_setting("QUANDREL_ALI_METADATA_HOST", "100.100.100.200", once);
}

int read_json_profile(const std::string& path, const std::string& profile, std::map<std::string, std::string>& out,
                      int64_t* stamp) {
    // A nonzero answer is already this function's own result: 1 for unchanged, -1 for a file that
    // cannot be examined.
    if (int due = credential_file_due(path, stamp)) return due;
    std::ifstream in(path);
    if (!in) return -1;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad JSON yields a discarded value, so a malformed file ends as
    // -1 and not as a throw.
    nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    std::string wanted = profile;
    if (wanted.empty()) {
        auto current = doc.find("current");
        if (current == doc.end() || !current->is_string()) return -1;
        wanted = current->get<std::string>();
    }
    auto profiles = doc.find("profiles");
    if (profiles == doc.end() || !(profiles->is_array() || profiles->is_object())) return -1;
    // Array elements in order, or an object's members in key order.
    for (const nlohmann::json& p : *profiles) {
        if (!p.is_object()) continue;
        auto name = p.find("name");
        if (name == p.end() || !name->is_string() || name->get<std::string>() != wanted) continue;
        // Members that are not strings are skipped. The matched name is a string, so a successful
        // read never leaves out empty, and the constructor can take an empty map to mean that no
        // profile was read.
        for (auto it = p.begin(); it != p.end(); ++it)
            if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
        return 0;
    }
    return -1;
}

AliyunCredentials::AliyunCredentials(int sources, const char* profile) : sources_(sources) {
    const bool env = sources & ENVIRONMENT;
    // An explicit profile beats ALI_PROFILE; with neither, profile_ stays empty and the file's
    // "current" entry decides.
    if (const char* p = profile ? profile : (env ? getenv("ALI_PROFILE") : nullptr)) profile_ = p;
    const std::string home = home_directory(env);

    std::map<std::string, std::string> m;
    if ((sources & FILES) && !home.empty()) {
        credentialSource_ = home + "/.aliyun/config.json";
        if (read_json_profile(credentialSource_, profile_, m, nullptr) != 0) credentialSource_.clear();
    }
    // Without a usable profile the role service is the fallback. A profile that lacks a mode gives
    // an empty one and ends in the exception below.
    const std::string mode = m.empty() ? "EcsRamRole" : entry(m, "mode");
    std::string origin;
    if (renewableMode(mode)) {
        key_ = fileKey(m);
        region_ = entry(m, "region_id");
        origin = "the " + mode + " profile " + entry(m, "name") + " of " + credentialSource_;
    } else if (mode == "EcsRamRole") {
        roleName_ = entry(m, "ram_role_name");
        region_ = entry(m, "region_id");
        // The path is dropped because the key does not come from the file. Only a successful fetch
        // sets the "." that makes refresh() ask the service again.
        credentialSource_.clear();
        if (sources & METADATA) {
            logger.info("Asking the ECS role service at %s", ali_metadata_host().c_str());
            int64_t expiry = 0;
            if (fetchEcs(key_, roleName_, expiry) == 0) {
                credentialSource_ = ".";
                stamp_.store(expiry);
            }
        }
        origin = "the ECS role service";
    } else {
        throw RuntimeError(format_error("Unsupported auth mode %s\n", mode.c_str()));
    }
    if (key_.id.empty() || key_.secret.empty()) throw RuntimeError(format_error("No aliyun credential configured\n"));

    if (region_.empty() && (sources & METADATA)) region_ = metadataRegion();
    if (region_.empty()) region_ = "cn-hangzhou";
    // Role keys reach the store through its internal endpoint.
    if (mode == "EcsRamRole") region_ += "-internal";
    logger.info("OSS credentials from %s, region %s", origin.c_str(), region_.c_str());
}

std::string AliyunCredentials::metadataRegion() const {
    HTTPResponse response;
    return metadata_get(ali_metadata_host(), kRegionPath, response) ? response.content : std::string();
}

AliyunCredentials* AliyunCredentials::instance() {
    static std::atomic<AliyunCredentials*> published{nullptr};
    static std::mutex publishMutex;
    if (AliyunCredentials* c = published.load(std::memory_order_acquire)) return c;
    // Built outside the lock, so several threads may each build a record. The first to take the
    // lock publishes its own; the others return that one and their unique_ptr deletes the spare.
    // If the constructor throws, nothing is published and the next call tries again.
    std::unique_ptr<AliyunCredentials> made(new AliyunCredentials(METADATA | FILES | ENVIRONMENT));
    std::lock_guard<std::mutex> lock(publishMutex);
    if (AliyunCredentials* c = published.load(std::memory_order_acquire)) return c;
    published.store(made.get(), std::memory_order_release);
    return made.release();
}

int AliyunCredentials::fetchEcs(AccessKey& out, const std::string& roleName, int64_t& expiry) const {
    // At time 1000 an expiry of 1300 still counts as current, while 1299 leads to a fetch. The
    // constructor passes 0 to force the first one.
    if (AwsCredentials::now() + 299 < expiry) return 1;
    const std::string host = ali_metadata_host();
    std::string role = roleName;
    HTTPResponse response;
    // Without a configured role name the bare role path is asked first, and its answer is the name
    // to append for the key itself.
    if (role.empty()) {
        if (!metadata_get(host, kRolePath, response)) return -1;
        role = response.content;
        response = HTTPResponse();
    }
    if (!metadata_get(host, kRolePath + role, response)) return -1;
    nlohmann::json doc = nlohmann::json::parse(response.content, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    auto code = doc.find("Code");
    if (code == doc.end() || !code->is_string() || code->get<std::string>() != "Success") return -1;
    // An answer without a readable expiration keeps the old expiry, so the next refresh() will
    // fetch again.
    int64_t when = expiry;
    auto expiration = doc.find("Expiration");
    if (expiration != doc.end()) {
        if (!expiration->is_string()) return -1;
        int64_t parsed;
        // The service writes the extended form; without reading it every
        // signature would fetch the key again.
        if (parse_utc_time(expiration->get<std::string>(), parsed)) when = parsed;
    }
    // The key is collected in a local and handed over only when all three fields are present, so a
    // partial answer cannot mix old and new parts.
    AccessKey key;
    std::string* fields[] = {&key.id, &key.secret, &key.token};
    const char* names[] = {"AccessKeyId", "AccessKeySecret", "SecurityToken"};
    for (int i = 0; i < 3; ++i) {
        auto it = doc.find(names[i]);
        if (it == doc.end() || !it->is_string()) return -1;
        *fields[i] = it->get<std::string>();
    }
    out = key;
    expiry = when;
    return 0;
}

int AliyunCredentials::refresh() {
    const std::string& source = credentialSource_;
    if (source.empty()) return 1;
    int64_t stamp = stamp_.load();
    if (source == ".") {
        AccessKey fresh;
        int r = fetchEcs(fresh, roleName_, stamp);
        // A failed fetch reports 0, and a key that is still current reports 1. Neither touches
        // key_ or stamp_.
        if (r != 0) return r < 0 ? 0 : 1;
        stamp_.store(stamp);
        assign(fresh);
        return 1;
    }
    std::map<std::string, std::string> m;
    int r = read_json_profile(source, profile_, m, &stamp);
    // Stored even when the read failed: once a changed file's time is recorded, a broken file is
    // not parsed again until it changes once more.
    stamp_.store(stamp);
    if (r != 0) return r < 0 ? 0 : 1;
    if (!renewableMode(entry(m, "mode"))) return 0;
    assign(fileKey(m));
    return 1;
}

void AliyunCredentials::assign(const AccessKey& key) {
    // The lock covers only this copy. File reads and network fetches happen before it, so signers
    // do not wait for them.
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = key;
}

void AliyunCredentials::current(AccessKey& key, std::string& region) const {
    std::lock_guard<std::mutex> lock(mutex_);
    key = key_;
    region = region_;
}
