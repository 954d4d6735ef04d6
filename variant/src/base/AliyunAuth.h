#ifndef BASE_ALIYUNAUTH_H
#define BASE_ALIYUNAUTH_H

#include <cstdint>
#include <string>

#include "base/AliyunCredentials.h"
#include "base/http/HttpMessage.h"

// The dot-led domain suffix of the OSS endpoints;
// QUANDREL_OSS_ENDPOINT_SUFFIX replaces the store's own and is logged once.
std::string oss_endpoint_suffix();

// Signs every attempt of an OSS request in the header form ("OSS id:MAC").
// Requests are virtual-host style: the host starts as the bare bucket name
// and is completed to the bucket's regional endpoint.
class AliyunAuth : public HTTPAuth {
public:
    AliyunAuth(AliyunCredentials* credentials, const std::string& service);

    // Renews the credentials when due, then signs.
    void apply(HTTPRequest& request) override;
    // Follows a relative location, or an https one inside the store's
    // domain: a signed request and its token go nowhere else.
    bool redirect(HTTPRequest& request, const HTTPResponse& response) override;

    // Signs with the current key and region of the credentials.
    static void sign(HTTPRequest& request, const std::string& service, const std::string& region,
                     const AliyunCredentials& credentials);
    // Signs with the given key at the given time (seconds since the epoch);
    // returns the text it signed.
    static std::string sign(HTTPRequest& request, const std::string& service, const std::string& region,
                            const AccessKey& key, int64_t when);

    // The "Date" text of a time: English names whatever the locale.
    static std::string httpDate(int64_t when);

private:
    AliyunCredentials* credentials_;
    std::string service_;
};

// One-line Base64 of the raw HMAC-SHA1 of data under key.
std::string hmac_sha1_base64(const std::string& key, const std::string& data);
// One-line Base64 of the raw MD5 of data.
std::string md5_base64(const std::string& data);

#endif
