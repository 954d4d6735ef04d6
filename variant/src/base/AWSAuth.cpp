/*
 * Computes the digests, HMACs and text forms that request signing needs, and builds a Signature
 * Version 4 signature from them. apply() renews the credentials, copies key and region out of
 * them, and passes both to the timed sign(), which completes the host, sets the X-Amz headers and
 * writes Authorization last because it covers the others. redirect() changes the host or leaves a
 * region in region_, which the next apply() prefers, so a moved request has to be signed again
 * before it is sent. The digest helpers share one context per thread.
 */
#include "base/AWSAuth.h"

#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include <openssl/evp.h>

namespace {

// The separator goes between items only, so an empty item still produces an empty line: the items
// a, empty, b become "a\n\nb". sign() relies on this for the blank line after the headers.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) s += '\n';
        s += lines[i];
    }
    return s;
}

// The digest's implementation, fetched once: the implicit fetch of every
// one-shot call would cost more than the digest of a short text.
const EVP_MD* digest_md(Digest d) {
    // The order must match the values of Digest, which index the array. Initialisation of a local
    // static runs once even when several threads arrive together, and the fetched digests are kept
    // until the process ends.
    static const EVP_MD* const mds[] = {EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                        EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_fetch(nullptr, "MD5", nullptr)};
    return mds[(int)d];
}

// A reusable context of the calling thread.
EVP_MD_CTX* thread_ctx() {
    thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx.get();
}

// Digests a followed by b as one message, which spares hmac_bytes a joined copy of pad and data.
// The thread's context is reinitialised here and finished before returning, so calls on one thread
// can follow each other but must not interleave. out needs room for EVP_MAX_MD_SIZE bytes.
size_t digest_into(const EVP_MD* md, const void* a, size_t an, const void* b, size_t bn, unsigned char* out) {
    EVP_MD_CTX* ctx = thread_ctx();
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, a, an);
    if (bn) EVP_DigestUpdate(ctx, b, bn);
    EVP_DigestFinal_ex(ctx, out, &n);
    return n;
}

}  // namespace

std::string digest_bytes(Digest d, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = digest_into(digest_md(d), data.data(), data.size(), nullptr, 0, out);
    return std::string((const char*)out, n);
}

// RFC 2104 over the fetched digest.
std::string hmac_bytes(Digest d, const std::string& key, const std::string& data) {
    const EVP_MD* md = digest_md(d);
    // The block is 64 bytes for SHA-256, SHA-1 and MD5, so the 128-byte buffers hold it. A digest
    // with a block above 128 bytes would overrun pad.
    const size_t block = (size_t)EVP_MD_get_block_size(md);
    unsigned char k[EVP_MAX_MD_SIZE > 128 ? EVP_MAX_MD_SIZE : 128] = {0};
    // A key longer than the block is replaced by its digest; a shorter one stays padded with the
    // zeros of k. With SHA-256 a 64-byte key is used as it is, while a 65-byte key becomes 32
    // digest bytes and 32 zeros.
    if (key.size() > block)
        digest_into(md, key.data(), key.size(), nullptr, 0, k);
    else
        memcpy(k, key.data(), key.size());
    unsigned char pad[128], inner[EVP_MAX_MD_SIZE], out[EVP_MAX_MD_SIZE];
    for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
    size_t n = digest_into(md, pad, block, data.data(), data.size(), inner);
    for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
    n = digest_into(md, pad, block, inner, n, out);
    return std::string((const char*)out, n);
}

bool ends_with_suffix(const std::string& s, const std::string& suffix) {
    return !suffix.empty() && s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool store_location_allowed(const std::string& location, const std::string& suffix) {
    if (location.find("://") == std::string::npos) return true;
    const std::string prefix = "https://";
    if (location.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rest = location.substr(prefix.size());
    return ends_with_suffix(rest.substr(0, rest.find_first_of(":/?")), suffix);
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
    return hmac_bytes(Digest::SHA256, key, data);
}

std::string hmac_sha256(const std::string& key, const std::vector<std::string>& lines) {
    return hmac_sha256(key, joined(lines));
}

std::string sha256_digest(const std::string& data) { return digest_bytes(Digest::SHA256, data); }

std::string sha256_digest(const std::vector<std::string>& lines) { return sha256_digest(joined(lines)); }

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside digits.
    // Byte 0xAF becomes "af".
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string to_lower(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return r;
}

std::string to_upper(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return r;
}

std::string trim_blanks(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

AWSAuth::AWSAuth(AwsCredentials* credentials, const std::string& service)
    : credentials_(credentials), service_(service) {}

void AWSAuth::apply(HTTPRequest& request) {
    credentials_->refresh();
    AccessKey key;
    std::string region;
    credentials_->current(key, region);
    // A region learned from a redirect wins over the configured one and stays in force for later
    // requests signed by this object.
    sign(request, service_, region_.empty() ? region : region_, key, (int64_t)time(nullptr));
}

void AWSAuth::sign(HTTPRequest& request, const std::string& service, const std::string& region,
                   const AwsCredentials& credentials) {
    AccessKey key;
    std::string ignored;
    // The key is copied once, so a renewal on another thread cannot change it halfway through the
    // signature. The region of the credentials is dropped in favour of the caller's, and nothing
    // is renewed here.
    credentials.current(key, ignored);
    sign(request, service, region, key, (int64_t)time(nullptr));
}

void AWSAuth::sign(HTTPRequest& request, const std::string& service, const std::string& region, const AccessKey& key,
                   int64_t when) {
    time_t t = (time_t)when;
    struct tm utc;
    gmtime_r(&t, &utc);
    char date[32];
    strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &utc);
    const std::string requestDate = date;
    // The first eight characters are the day: time 0 gives "19700101T000000Z" and the stamp
    // "19700101". Both come from one clock reading, so scope and X-Amz-Date cannot disagree around
    // midnight.
    const std::string dateStamp = requestDate.substr(0, 8);
    const std::string payloadHash = to_hex(sha256_digest(request.body));

    request.headers["X-Amz-Date"] = requestDate;
    request.headers["X-Amz-Content-SHA256"] = payloadHash;
    if (!key.token.empty()) request.headers["X-Amz-Security-Token"] = key.token;
    request.method = to_upper(request.method);
    const std::string suffix = s3_endpoint_suffix();
    // Bucket "b" with service "s3" and region "eu-west-1" becomes "b.s3.eu-west-1.amazonaws.com"
    // under the default suffix. A host that already ends with the suffix is kept, so signing a
    // request again does not extend it twice.
    if (!ends_with_suffix(request.host, suffix)) request.host += "." + service + "." + region + suffix;
    request.headers["Host"] = request.host;

    // The map sorts the lower-case names, as the canonical form demands, and the same order feeds
    // SignedHeaders. Authorization is not selected, so the value of an earlier attempt never
    // enters the new signature.
    std::map<std::string, std::string> canonical;
    for (const auto& h : request.headers) {
        std::string name = to_lower(h.first);
        if (name == "host" || name == "content-type" || name.compare(0, 6, "x-amz-") == 0)
            canonical[name] = trim_blanks(h.second);
    }
    std::string signedHeaders;
    std::vector<std::string> lines = {request.method, request.path, request.query};
    for (const auto& c : canonical) {
        lines.push_back(c.first + ":" + c.second);
        if (!signedHeaders.empty()) signedHeaders += ';';
        signedHeaders += c.first;
    }
    lines.push_back("");
    lines.push_back(signedHeaders);
    lines.push_back(payloadHash);

    const std::string scope = dateStamp + "/" + region + "/" + service + "/aws4_request";
    const std::string toSign = joined({"AWS4-HMAC-SHA256", requestDate, scope, to_hex(sha256_digest(lines))});
    // Each raw 32-byte MAC is the key of the next step. The order of day, region, service and
    // terminator repeats that of scope; a difference between the two would make the signature
    // invalid.
    std::string k = hmac_sha256("AWS4" + key.secret, dateStamp);
    k = hmac_sha256(k, region);
    k = hmac_sha256(k, service);
    k = hmac_sha256(k, std::string("aws4_request"));
    request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + key.id + "/" + scope +
                                       ", SignedHeaders=" + signedHeaders +
                                       ", Signature=" + to_hex(hmac_sha256(k, toSign));
}

bool AWSAuth::redirect(HTTPRequest& request, const HTTPResponse& response) {
    bool moved = false;
    auto region = response.headers.find("x-amz-bucket-region");
    // The host is cut back to the bucket, so the next sign() completes it for the new region:
    // "b.s3.us-east-1.amazonaws.com" becomes "b" when the service is "s3".
    if (region != response.headers.end()) {
        size_t cut = request.host.find("." + service_ + ".");
        if (cut != std::string::npos) request.host.resize(cut);
        region_ = region->second;
        moved = true;
    }
    const std::string& body = response.content;
    size_t open = body.find("<Endpoint>"), close = body.find("</Endpoint>");
    if (open != std::string::npos && close != std::string::npos) {
        // Skips the opening tag. When the closing tag comes before that point the endpoint is left
        // empty, and the suffix test below then ignores it.
        open += strlen("<Endpoint>");
        std::string endpoint = close > open ? body.substr(open, close - open) : std::string();
        // A signed request and its token go only to the store's own hosts.
        if (ends_with_suffix(endpoint, s3_endpoint_suffix())) {
            request.host = endpoint;
            moved = true;
        }
    }
    auto location = response.headers.find("location");
    // The base class call stands left of the "or", so it runs even when a region or endpoint has
    // already moved the request.
    if (location != response.headers.end() && store_location_allowed(location->second, s3_endpoint_suffix()))
        moved = HTTPAuth::redirect(request, response) || moved;
    return moved;
}
