/*
 * Reads a text file of quality caps into a map from repeat unit to a list indexed by repeat count,
 * then answers lookups from it. The constructor parses line by line, skipping bad lines with a
 * message but throwing when the file cannot be opened or read. After construction capQuals only
 * searches the map, and it leaves the qualities alone for a unit the file did not give.
 */
#include "algo/vcall/IndelQualCalTable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("PairHMM failed to load PCR indel model file %s: %s");

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Blanks, then an unsigned decimal number (saturating, so a huge value
// cannot wrap into a small one).
bool parseUnsigned(const char*& p, const char* end, unsigned long long& v) {
    while (p < end && isBlank(*p)) ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const unsigned d = *p - '0';
        // The limit is tested before multiplying, so the product cannot overflow. With v at
        // 1844674407370955161, a digit 5 still fits and gives the 64-bit maximum exactly, while a
        // 6 saturates.
        v = v > (~0ULL - d) / 10 ? ~0ULL : v * 10 + d;
    }
    return true;
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

IndelQualCalTable::IndelQualCalTable(const std::string& path) {
    std::unique_ptr<FILE, FileCloser> in(fopen(path.c_str(), "r"));
    if (!in)
        throw RuntimeError(
            format_error("PairHMM failed to load PCR indel model file %s: %s", path.c_str(), strerror(errno)));
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t got;
    unsigned lineNo = 0;
    while ((got = getline(&buf, &cap, in.get())) >= 0) {
        ++lineNo;
        const char* p = buf;
        const char* end = buf + got;
        if (end > p && end[-1] == '\n') --end;
        while (p < end && isBlank(*p)) ++p;
        const char* unit = p;
        while (p < end && !isBlank(*p)) ++p;
        const std::string key(unit, p);
        unsigned long long rl, ins, del;
        bool good = !key.empty() && parseUnsigned(p, end, rl) && parseUnsigned(p, end, ins) &&
                    parseUnsigned(p, end, del);
        std::vector<std::pair<uint8_t, uint8_t>>* list = nullptr;
        if (good) {
            // A length that cannot extend the unit's list, or one too long to
            // hold, is as unusable as a missing field.
            auto it = table.find(key);
            // Looked up with find, so that a rejected line does not leave an empty list behind for
            // its unit.
            const size_t have = it == table.end() ? 0 : it->second.size();
            good = rl > have && rl <= MAX_REPEAT_LENGTH;
            if (good) list = &table[key];
        }
        if (!good) {
            fprintf(stderr, "Invalid data format at line %u of PCR indel model file %s\n", lineNo, path.c_str());
            continue;
        }
        // Only the new entries take these caps. After "A 3 40 40", the line "A 5 30 30" leaves
        // counts 1 to 3 at 40 and sets counts 4 and 5 to 30.
        list->resize(rl, std::make_pair((uint8_t)ins, (uint8_t)del));
    }
    // getline returns -1 both at end of file and on failure, so the stream's error flag decides.
    // errno is saved before free and the message formatting can change it.
    const int err = ferror(in.get()) ? errno : 0;
    free(buf);
    if (err)
        throw RuntimeError(
            format_error("PairHMM failed to load PCR indel model file %s: %s", path.c_str(), strerror(err)));
}

void IndelQualCalTable::capQuals(const uint8_t* unit, int unitLength, int repeatCount, uint8_t& insQual,
                                 uint8_t& delQual) const {
    if (repeatCount <= 0) return;
    auto it = table.find(std::string((const char*)unit, unitLength));
    if (it == table.end() || it->second.empty()) return;
    // Count 1 is at index 0, and counts beyond the list use its last entry.
    const auto& caps = it->second[std::min<size_t>(repeatCount, it->second.size()) - 1];
    insQual = std::min(insQual, caps.first);
    delQual = std::min(delQual, caps.second);
}
