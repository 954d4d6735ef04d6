#ifndef BASE_ALIYUNCREDENTIALS_H
#define BASE_ALIYUNCREDENTIALS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/AwsCredentials.h"

// The address (host or host:port) of the ECS instance metadata service;
// QUANDREL_ALI_METADATA_HOST replaces the cloud's own (logged when used).
std::string ali_metadata_host();

// The key, token and region every OSS request is signed with, from one
// profile of home + "/.aliyun/config.json" (modes "AK", "StsToken" and
// "EcsRamRole") or from the ECS role service. A key read from the file is
// re-read when the file changes, a role key fetched again before it
// expires.
class AliyunCredentials {
public:
    enum Source { METADATA = 1, FILES = 2, ENVIRONMENT = 4 };

    // Raises RuntimeError for a profile of an unknown mode and when no key
    // is found.
    explicit AliyunCredentials(int sources, const char* profile = nullptr);

    // The process-wide record, built on first use from every source.
    static AliyunCredentials* instance();

    // 1 when the key is current or was renewed; 0 when a due renewal failed
    // or the profile's mode no longer allows renewal (the old key stays).
    int refresh();
    // 1 while the key expiring at `expiry` has more than 299 s left; 0 when
    // `out` was filled (expiry moved when the answer names one); -1 when
    // there is no good answer (out untouched).
    int fetchEcs(AccessKey& out, const std::string& roleName, int64_t& expiry) const;

    // A consistent copy of key and region, as signers need them.
    void current(AccessKey& key, std::string& region) const;

    const std::string& region() const { return region_; }
    const std::string& profile() const { return profile_; }
    const std::string& roleName() const { return roleName_; }
    const std::string& credentialSource() const { return credentialSource_; }

private:
    void assign(const AccessKey& key);
    std::string metadataRegion() const;

    AccessKey key_;
    std::string region_;
    std::string credentialSource_;
    std::string profile_;
    std::string roleName_;
    std::atomic<int64_t> stamp_{0};
    int sources_;
    mutable std::mutex mutex_;
};

// Copies the string members of one profile of a JSON configuration file
// into out: the profile named `profile`, else the file's "current" one.
// With a stamp the file is skipped as read_ini_section skips an unchanged
// file. 0 copied, 1 not read because unchanged, -1 on any failure.
int read_json_profile(const std::string& path, const std::string& profile, std::map<std::string, std::string>& out,
                      int64_t* stamp);

#endif
