#include "readdata/Interval.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"

ERROR_FORMATS("Failed to parse interval string %s");

namespace {

// Digits only, no sign, no overflow past 32 bits; advances p.
bool parseNumber(const char*& p, uint64_t& v) {
    const char* s = p;
    v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > 0xffffffffULL) return false;
        ++p;
    }
    return p != s;
}

}  // namespace

bool Interval::parse(char* text) {
    if (!text || !*text) return false;
    char* colon = strrchr(text, ':');
    if (!colon) {
        contig = text;
        start = 0;
        end = kContigEnd;
        return true;
    }
    if (colon == text) return false;
    const char* p = colon + 1;
    uint64_t beg, last;
    if (!parseNumber(p, beg) || beg == 0) return false;
    if (*p == 0) {
        last = beg;
    } else if (*p == '-') {
        ++p;
        if (!parseNumber(p, last) || *p) return false;
    } else if (*p == '+') {
        ++p;
        uint64_t len;
        if (!parseNumber(p, len) || *p || len == 0) return false;
        last = beg - 1 + len;
        if (last > 0xffffffffULL) return false;
    } else {
        return false;
    }
    if (last < beg) return false;
    *colon = 0;
    contig = text;
    start = (Locus)(beg - 1);
    end = (Locus)last;
    return true;
}

std::string Interval::toString(const Interval& iv) {
    if (!iv.contig) return "NO_COOR";
    char buf[64];
    snprintf(buf, sizeof buf, ":%u-%u", iv.start + 1, iv.end);
    return std::string(iv.contig) + buf;
}

bool parseIntervalStrings(char* text, std::map<std::string, std::vector<Interval>>& out) {
    if (!text) return true;
    char* save = nullptr;
    for (char* tok = strtok_r(text, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        if (strcmp(tok, "NO_COOR") == 0) {
            out["NO_COOR"].push_back(Interval());
            continue;
        }
        std::string original(tok);
        Interval iv;
        if (!iv.parse(tok)) {
            fprintf(stderr, "%s\n", format_error("Failed to parse interval string %s", original.c_str()));
            return false;
        }
        auto it = out.emplace(iv.contig, std::vector<Interval>()).first;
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
