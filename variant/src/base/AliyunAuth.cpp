/*
 * Signs OSS requests with HMAC-SHA1 and limits the redirects they follow. apply() renews the
 * credentials, copies key and region, and calls the timed sign(), which first brings headers,
 * method, host and path to their final form and then builds the signed text from them. Raw
 * digests, case mapping and the host checks come from the AWS signer's helpers. Unlike that
 * signer, this one keeps no region of its own, so the region is taken from the credentials at each
 * apply().
 */
#include "base/AliyunAuth.h"

#include <cstdio>
#include <ctime>
#include <map>

#include "base/AWSAuth.h"
#include "base/StringUtil.h"

std::string oss_endpoint_suffix() {
    static std::once_flag once;
    // The flag limits the logging only; the environment is read again at each call.
    return logged_setting("QUANDREL_OSS_ENDPOINT_SUFFIX", ".aliyuncs.com", once);
}

std::string hmac_sha1_base64(const std::string& key, const std::string& data) {
    // The MAC stays raw until here: its 20 bytes become 28 Base64 characters, whereas encoding its
    // hexadecimal text would give a different signature.
    const std::string mac = hmac_bytes(Digest::SHA1, key, data);
    return base64_encode(mac.data(), mac.size(), true);
}

std::string md5_base64(const std::string& data) {
    const std::string digest = digest_bytes(Digest::MD5, data);
    return base64_encode(digest.data(), digest.size(), true);
}

std::string AliyunAuth::httpDate(int64_t when) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = (time_t)when;
    struct tm utc;
    gmtime_r(&t, &utc);
    char text[64];
    // tm_wday counts from Sunday and tm_mon from January, both from 0, which fixes the order of
    // the tables; tm_year counts from 1900. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
             months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

AliyunAuth::AliyunAuth(AliyunCredentials* credentials, const std::string& service)
    : credentials_(credentials), service_(service) {}

void AliyunAuth::apply(HTTPRequest& request) {
    credentials_->refresh();
    AccessKey key;
    std::string region;
    credentials_->current(key, region);
    sign(request, service_, region, key, (int64_t)time(nullptr));
}

void AliyunAuth::sign(HTTPRequest& request, const std::string& service, const std::string& region,
                      const AliyunCredentials& credentials) {
    AccessKey key;
    std::string ignored;
    credentials.current(key, ignored);
    sign(request, service, region, key, (int64_t)time(nullptr));
}

std::string AliyunAuth::sign(HTTPRequest& request, const std::string& service, const std::string& region,
                             const AccessKey& key, int64_t when) {
    const std::string date = httpDate(when);
    request.headers["Date"] = date;
    std::string digest, type;
    // Digest and type enter the signed text exactly as the headers carry them. Without a body both
    // headers are removed and their lines in the text stay empty, so values left by an earlier
    // attempt cannot contradict the signature.
    if (!request.body.empty()) {
        digest = md5_base64(request.body);
        request.headers["Content-MD5"] = digest;
        type = request.headers["Content-Type"];
    } else {
        request.headers.erase("Content-MD5");
        request.headers.erase("Content-Type");
    }
    if (!key.token.empty())
        request.headers["X-OSS-Security-Token"] = key.token;
    else
        request.headers.erase("X-OSS-Security-Token");
    request.method = to_upper(request.method);

    const std::string suffix = oss_endpoint_suffix();
    // The length of the bucket name is fixed before the host grows, because the signed resource
    // names the bucket and not the endpoint. Bare "b" and completed
    // "b.oss-cn-hangzhou.aliyuncs.com" both give 1.
    size_t bucketLength;
    if (ends_with_suffix(request.host, suffix)) {
        bucketLength = request.host.find('.');
    } else {
        bucketLength = request.host.size();
        request.host += "." + service + "-" + region + suffix;
    }
    if (request.path.empty()) request.path = "/";
    request.headers["Host"] = request.host;

    std::string ossHeaders;
    for (const auto& h : request.headers) {
        std::string name = to_lower(h.first);
        if (name.compare(0, 6, "x-oss-") == 0) ossHeaders += name + ":" + h.second + "\n";
    }
    // For bucket "b" and path "/k" this is "/b/k". The map then adds the query items in key order,
    // so items b=2 and a=1 append "?a=1&b=2".
    std::string resource = "/" + request.host.substr(0, bucketLength) + request.path;
    if (!request.query.empty()) {
        std::map<std::string, std::string> items;
        parse_key_values(request.query, items, '&', '=');
        char mark = '?';
        for (const auto& item : items) {
            resource += mark + item.first + "=" + item.second;
            mark = '&';
        }
    }
    const std::string toSign =
        request.method + "\n" + digest + "\n" + type + "\n" + date + "\n" + ossHeaders + resource;
    request.headers["Authorization"] = "OSS " + key.id + ":" + hmac_sha1_base64(key.secret, toSign);
    return toSign;
}

bool AliyunAuth::redirect(HTTPRequest& request, const HTTPResponse& response) {
    // A missing or refused location returns false before the request has been touched.
    auto location = response.headers.find("location");
    if (location == response.headers.end() || !store_location_allowed(location->second, oss_endpoint_suffix()))
        return false;
    return HTTPAuth::redirect(request, response);
}
