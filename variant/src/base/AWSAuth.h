#ifndef BASE_AWSAUTH_H
#define BASE_AWSAUTH_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/AwsCredentials.h"
#include "base/http/HttpMessage.h"

// Signs every attempt of an object-store request with Signature Version 4
// (header form) and moves the request to the bucket's region or endpoint
// when the store redirects it. Requests are virtual-host style: the host
// starts as the bare bucket name and is completed to the regional endpoint.
class AWSAuth : public HTTPAuth {
public:
    AWSAuth(AwsCredentials* credentials, const std::string& service);

    // Renews the credentials when due, then signs.
    void apply(HTTPRequest& request) override;
    // Takes the region a redirect names, or an endpoint or location inside
    // the store's domain over https; other targets are not followed.
    bool redirect(HTTPRequest& request, const HTTPResponse& response) override;

    // Signs with the current key and region of the credentials.
    static void sign(HTTPRequest& request, const std::string& service, const std::string& region,
                     const AwsCredentials& credentials);
    // Signs with the given key at the given time (seconds since the epoch).
    static void sign(HTTPRequest& request, const std::string& service, const std::string& region,
                     const AccessKey& key, int64_t when);

    const std::string& region() const { return region_; }

private:
    AwsCredentials* credentials_;
    std::string service_;
    std::string region_;
};

// True when s ends with a non-empty suffix (a host inside a store's domain).
bool ends_with_suffix(const std::string& s, const std::string& suffix);
// Whether a signed request may follow a "location": a relative one, or an
// https URL whose host ends with the store's endpoint suffix.
bool store_location_allowed(const std::string& location, const std::string& suffix);

// Raw digests and HMACs (RFC 2104) of the signers, on digests fetched once.
enum class Digest { SHA256 = 0, SHA1 = 1, MD5 = 2 };
std::string digest_bytes(Digest d, const std::string& data);
std::string hmac_bytes(Digest d, const std::string& key, const std::string& data);

// Raw 32-byte MACs and digests; the list forms join their items with "\n".
std::string hmac_sha256(const std::string& key, const std::string& data);
std::string hmac_sha256(const std::string& key, const std::vector<std::string>& lines);
std::string sha256_digest(const std::string& data);
std::string sha256_digest(const std::vector<std::string>& lines);
// Lower-case hexadecimal, two digits a byte.
std::string to_hex(const std::string& bytes);
// ASCII case mapping of A-Z and a-z only.
std::string to_lower(const std::string& s);
std::string to_upper(const std::string& s);
// Blanks and tabs removed at both ends.
std::string trim_blanks(const std::string& s);

#endif
