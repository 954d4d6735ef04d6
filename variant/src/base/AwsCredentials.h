#ifndef BASE_AWSCREDENTIALS_H
#define BASE_AWSCREDENTIALS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct HTTPResponse;

// Access key id, secret access key and session token (empty when none).
struct AccessKey {
    std::string id;
    std::string secret;
    std::string token;
};

// The address (host or host:port) of the instance metadata service;
// QUANDREL_AWS_METADATA_HOST replaces the cloud's own (logged by the
// credentials that use it).
std::string aws_metadata_host();
// The dot-led domain suffix of the object store's endpoints;
// QUANDREL_S3_ENDPOINT_SUFFIX replaces the store's own and is logged once.
std::string s3_endpoint_suffix();

// Helpers the credential sources of both stores share.
// The value of a setting variable, logged the first time it is found set;
// `fallback` when it is unset or empty.
std::string logged_setting(const char* name, const char* fallback, std::once_flag& once);
// One GET of an instance metadata service at `host` (host or host:port):
// direct, never kept alive, bounded in time. True only for status 200.
bool metadata_get(const std::string& host, const std::string& path, HTTPResponse& response);
// Seconds since the epoch of a UTC time in the compact (20261218T101500Z) or
// the extended (2026-12-18T10:15:00Z) form; false for anything else.
bool parse_utc_time(const std::string& text, int64_t& out);
// HOME when `useEnvironment` and set, else the effective user's home from
// the password database; empty when neither is known.
std::string home_directory(bool useEnvironment);

// The key, token and region every object-store request is signed with,
// found in the configuration and shared credentials files, the instance
// metadata service or the environment (the environment wins). A key read
// from a credentials file is re-read when the file changes, one from the
// metadata service fetched again before it expires; a key given by the
// environment is kept for the whole run.
class AwsCredentials {
public:
    enum Source { METADATA = 1, FILES = 2, ENVIRONMENT = 4 };

    // Raises RuntimeError when a named file cannot be read, when only one
    // of the two key variables is set, or when no key is found.
    explicit AwsCredentials(int sources, const char* profile = nullptr);

    // The process-wide record, built on first use from every source.
    static AwsCredentials* instance();

    // 1 when the key is current or was renewed; 0 when a due renewal
    // failed (the old key stays).
    int refresh();
    // 1 while the key expiring at `expiry` has more than 299 s left; 0 when
    // a good answer was read into `out` (expiry moved when it names one);
    // -1 when there is no good answer (out untouched).
    int fetchInstance(std::map<std::string, std::string>& out, int64_t& expiry) const;

    // A consistent copy of key and region, as signers need them.
    void current(AccessKey& key, std::string& region) const;

    const std::string& region() const { return region_; }
    const std::string& profile() const { return profile_; }
    const std::string& configFile() const { return configFile_; }
    const std::string& configSection() const { return configSection_; }
    const std::string& credentialSource() const { return credentialSource_; }
    // Where the key came from, for the log (never a key itself).
    const std::string& keyOrigin() const { return keyOrigin_; }

    // The clock of renewals, in seconds since the epoch (tests move it).
    static void setClock(int64_t (*now)());
    static int64_t now();

private:
    void assign(const std::map<std::string, std::string>& m, const char* id, const char* secret, const char* token);
    std::string availabilityZoneRegion() const;

    AccessKey key_;
    std::string region_;
    std::string configFile_;
    std::string configSection_;
    std::string credentialSource_;
    std::string profile_;
    std::atomic<int64_t> stamp_{0};
    int sources_;
    std::string keyOrigin_;
    mutable std::mutex mutex_;
};

// Whether a credentials file last read at *stamp (its modification time
// then) is to be read again: 1 not while the stamp is less than 300 s old
// or the file is unchanged, -1 when its status cannot be read, 0 when it is
// due (the stamp then moves to its new time). No stamp: always 0.
int credential_file_due(const std::string& path, int64_t* stamp);

// Reads the entries of one section of an ini-style file into out. With a
// stamp (the file's modification time as last read) a file read less than
// 300 s ago, or unchanged since, is not read again. 0 read, 1 not read
// because unchanged, -1 when the file cannot be examined or opened or holds
// a malformed line in the section.
int read_ini_section(const std::string& path, const std::string& section, std::map<std::string, std::string>& out,
                     int64_t* stamp);

#endif
