/*
 * Finds URLs in a text by their "://" and copies the text through with the credentials replaced.
 * Each match is widened back over the scheme and forward to the next whitespace, then redactUrl()
 * rewrites that stretch while everything between is copied unchanged. Quoting works on the
 * redacted result.
 */
#include "base/Redact.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

// Query parameters of signed URLs whose values grant access.
const char* const kSecretKeys[] = {
    "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token",
    "X-Goog-Signature", "X-Goog-Credential",
    "Signature", "OSSAccessKeyId", "AccessKeyId", "SecurityToken", "security-token",
    "token", "access_token", "sig",
};

const char kRedacted[] = "REDACTED";

// Compares the whole name without regard to case, so "TOKEN" matches but "mytoken" does not.
bool isSecretKey(const std::string& key) {
    for (const char* k : kSecretKeys) {
        if (strcasecmp(key.c_str(), k) == 0) return true;
    }
    return false;
}

// The cast matters here and in isSpace(): a negative char is not a valid argument to these
// functions.
bool isSchemeChar(char c) {
    return isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.';
}

bool isSpace(char c) {
    return isspace((unsigned char)c) != 0;
}

// Redacts one URL [begin, end) of s, appending the result to out.
void redactUrl(const std::string& s, size_t begin, size_t end, std::string& out) {
    // The caller guarantees a "://" after begin, so the search needs no check.
    const size_t authority = s.find("://", begin) + 3;
    out.append(s, begin, authority - begin);
    size_t hostEnd = authority;
    while (hostEnd < end && s[hostEnd] != '/' && s[hostEnd] != '?' && s[hostEnd] != '#') ++hostEnd;
    // Taking the last '@' before the host ends hides a password that itself contains one:
    // "u:p@q@host" becomes "REDACTED@host".
    const size_t at = s.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
    size_t pos = authority;
    if (at != std::string::npos && at >= authority && at < hostEnd) {
        out += kRedacted;
        pos = at;  // keep "@host"
    }
    const size_t query = s.find('?', pos);
    if (query == std::string::npos || query >= end) {
        out.append(s, pos, end - pos);
        return;
    }
    out.append(s, pos, query + 1 - pos);
    size_t p = query + 1;
    while (p < end) {
        size_t stop = p;
        while (stop < end && s[stop] != '&' && s[stop] != '#') ++stop;
        const size_t eq = s.find('=', p);
        // The '=' must come before the parameter's end; in "a&token=x" the one found for "a"
        // belongs to the next parameter.
        if (eq != std::string::npos && eq < stop && isSecretKey(s.substr(p, eq - p))) {
            out.append(s, p, eq + 1 - p);
            out += kRedacted;
        } else {
            out.append(s, p, stop - p);
        }
        if (stop < end && s[stop] == '#') {
            out.append(s, stop, end - stop);
            return;
        }
        if (stop < end) out += '&';
        p = stop + 1;
    }
}

}  // namespace

std::string redact_command_line(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t done = 0;
    size_t mark = s.find("://");
    while (mark != std::string::npos) {
        size_t begin = mark;
        while (begin > done && isSchemeChar(s[begin - 1])) --begin;
        if (begin == mark) {  // "://" without a scheme
            // The output position stays put, so the skipped text is copied later with the rest.
            mark = s.find("://", mark + 3);
            continue;
        }
        size_t end = mark + 3;
        while (end < s.size() && !isSpace(s[end])) ++end;
        out.append(s, done, begin - done);
        redactUrl(s, begin, end, out);
        done = end;
        mark = s.find("://", end);
    }
    out.append(s, done, std::string::npos);
    return out;
}

std::string quoted_command_line(const std::string& commandLine) {
    const std::string text = redact_command_line(commandLine);
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (char c : text) {
        // An argument a"b comes out as "a\"b".
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}
