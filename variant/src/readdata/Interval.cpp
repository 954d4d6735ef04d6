/*
 * Turns region strings into 0-based half-open intervals and folds the intervals of each contig. A
 * comma-separated list is first cut into tokens, each token is then parsed in place, and the
 * results are gathered in a map by contig name. Interval does not own its contig name, so whoever
 * keeps one must point it at storage that outlives the parsed text.
 */
#include "readdata/Interval.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"

ERROR_FORMATS("Failed to parse interval string %s", "Invalid interval '%s': %s\n");

namespace {

// Digits only, no sign, no overflow past 32 bits; advances p.
bool parseNumber(const char*& p, uint64_t& v) {
    const char* s = p;
    v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (uint64_t)(*p - '0');
        // Testing after each digit keeps v small enough that the 64-bit product cannot wrap,
        // however long the digits run.
        if (v > 0xffffffffULL) return false;
        ++p;
    }
    return p != s;
}

}  // namespace

bool Interval::parse(char* text, const char** why) {
    const char* unused;
    const char*& reason = why ? *why : unused;
    reason = "";
    if (!text || !*text) return reason = "empty region", false;
    // The last colon separates the position, so a contig name may hold colons itself as long as a
    // position follows it.
    char* colon = strrchr(text, ':');
    if (!colon) {
        contig = text;
        start = 0;
        end = kContigEnd;
        return true;
    }
    if (colon == text) return reason = "no contig name before ':'", false;
    // Thousands separators go; a comma anywhere else is an error below.
    char* w = colon + 1;
    // w trails r, so compacting in place never overwrites a character still to be read.
    for (char* r = colon + 1; *r; ++r)
        if (!(*r == ',' && r > colon + 1 && isdigit((unsigned char)r[-1]) && isdigit((unsigned char)r[1])))
            *w++ = *r;
    *w = 0;
    const char* p = colon + 1;
    uint64_t beg, last;
    if (!parseNumber(p, beg)) return reason = *p == '-' ? "negative start" : "start is not a number", false;
    if (beg == 0) return reason = "start 0; positions start at 1", false;
    if (*p == 0) {
        last = beg;
    } else if (*p == '-') {
        ++p;
        if (!parseNumber(p, last) || *p) return reason = "end is not a number", false;
    } else if (*p == '+') {
        ++p;
        uint64_t len;
        if (!parseNumber(p, len) || *p || len == 0) return reason = "length is not a positive number", false;
        // "chr1:100+50" gives last = 99 + 50 = 149, thus [99, 149) with 50 positions. The sum is
        // 64-bit, so the limit can be tested after adding.
        last = beg - 1 + len;
        if (last > 0xffffffffULL) return reason = "end beyond 4294967295", false;
    } else {
        return reason = "expected start, start-end or start+length after ':'", false;
    }
    if (last < beg) return reason = "end before start", false;
    *colon = 0;
    contig = text;
    // A 1-based inclusive end equals the 0-based exclusive one, so the start alone shifts: 100-200
    // becomes [99, 200), 101 positions.
    start = (Locus)(beg - 1);
    end = (Locus)last;
    return true;
}

std::vector<std::string> splitRegionList(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    // The extra step past the end acts as a closing comma and pushes the last token.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ',';
        if (c == ',') {
            // Without a colon so far the token is a name, so "1,200" is two contigs while
            // "1:1,200" is one position.
            const bool inPosition =
                cur.find(':') != std::string::npos && !cur.empty() && isdigit((unsigned char)cur.back());
            const bool group = inPosition && i + 3 < text.size() &&
                               isdigit((unsigned char)text[i + 1]) && isdigit((unsigned char)text[i + 2]) &&
                               isdigit((unsigned char)text[i + 3]) &&
                               (i + 4 == text.size() || !isdigit((unsigned char)text[i + 4]));
            if (group) {
                cur += c;
                continue;
            }
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    return out;
}

void reportBadInterval(const std::string& text, const char* why) {
    fputs(format_error("Invalid interval '%s': %s\n", text.c_str(), why), stderr);
    fprintf(stderr, "%s\n", format_error("Failed to parse interval string %s", text.c_str()));
}

std::string Interval::toString(const Interval& iv) {
    if (!iv.contig) return "NO_COOR";
    char buf[64];
    snprintf(buf, sizeof buf, ":%u-%u", iv.start + 1, iv.end);
    return std::string(iv.contig) + buf;
}

bool parseIntervalStrings(char* text, std::map<std::string, std::vector<Interval>>& out) {
    if (!text) return true;
    for (std::string& token : splitRegionList(text)) {
        if (token == "NO_COOR") {
            out["NO_COOR"].push_back(Interval());
            continue;
        }
        // parse edits the token, so the message needs an untouched copy.
        const std::string original(token);
        Interval iv;
        const char* why = nullptr;
        if (!iv.parse(&token[0], &why)) {
            reportBadInterval(original, why);
            return false;
        }
        auto it = out.emplace(iv.contig, std::vector<Interval>()).first;
        // iv.contig points into a token that dies with the loop; the map's key stays where it is
        // as the map grows.
        it->second.push_back(Interval(it->first.c_str(), iv.start, iv.end));
    }
    return true;
}

void mergeIntervals(std::map<std::string, std::vector<Interval>>& intervals) {
    for (auto it = intervals.begin(); it != intervals.end();) {
        std::vector<Interval>& v = it->second;
        if (it->first == "NO_COOR") {
            // One entry stands for all reads without coordinates.
            if (!v.empty()) v.resize(1);
        } else {
            std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) {
                return a.start != b.start ? a.start < b.start : a.end < b.end;
            });
            size_t k = 0;
            // k counts the intervals kept and does not pass the one being read. [10,20), [20,30),
            // [40,50) become [10,30), [40,50).
            for (const Interval& iv : v) {
                if (iv.start >= iv.end) continue;
                if (k > 0 && iv.start <= v[k - 1].end) {
                    v[k - 1].end = std::max(v[k - 1].end, iv.end);
                } else {
                    v[k++] = iv;
                }
            }
            v.resize(k);
        }
        if (v.empty())
            it = intervals.erase(it);
        else
            ++it;
    }
}
