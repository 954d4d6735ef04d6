/*
 * Packs a short repeat and its flanks into a 64-bit key, gathers per-key histograms of observed
 * repeat lengths, and turns them into a table of length probabilities. For building, counts enter
 * a Stat through addCounts, Stats are added together, and fitModel empties the Stat into a Model
 * that write prints as text. For calling, parse reads such text and fills absent counts and
 * entries, after which lookup serves rows from the table. Rows are indexed by observed length with
 * three entries per reference unit, but fitted rows hold Phred values and parsed rows log10
 * values.
 */
#include "algo/vcall/hifihp/RepeatUtils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"

ERROR_FORMATS("Repeat statistics: histogram of %s has %zu counts, adding %zu");

namespace RepeatUtils {

namespace {

struct BaseTable {
    signed char code[256];
    BaseTable()
    {
        std::fill(code, code + 256, -1);
        // The order matters: with A, C, G, T as 0 to 3, the complement of a code is 3 - code,
        // which makeCode and contextString rely on.
        const char* letters = "ACGT";
        for (int i = 0; i < 4; ++i) {
            code[(unsigned char)letters[i]] = i;
            code[(unsigned char)(letters[i] | 0x20)] = i;
        }
    }
};

const BaseTable kBases;

// Callers pass one map and null for the other. Sorting keeps the hash table's order out of the
// written text.
std::vector<Code> sortedCodes(size_t n, const std::unordered_map<Code, std::vector<uint32_t>>* s,
                              const std::unordered_map<Code, std::vector<double>>* m)
{
    std::vector<Code> codes;
    codes.reserve(n);
    if (s)
        for (const auto& e : *s) codes.push_back(e.first);
    if (m)
        for (const auto& e : *m) codes.push_back(e.first);
    std::sort(codes.begin(), codes.end(), contextLess);
    return codes;
}

}  // namespace

int baseCode(char c) { return kBases.code[(unsigned char)c]; }

// The mask lets contextString pass a shifted field without cutting it to two bits first.
char baseLetter(int code) { return "ACGT"[code & 3]; }

Code makeCode(int count, const char* unit, int unitLen, int flankLen, const char* left, const char* right)
{
    if (count < 1 || count > kMaxCount || unitLen < 1 || unitLen > kMaxUnit || flankLen < 0 || flankLen > kMaxFlank)
        return 0;
    // Count 5 of unit CA without flanks gives 5 + (1 << 10) + (1 << 12) = 5125, as C is 1 and A is
    // 0.
    Code c = Code(count) | (Code(unitLen - 1) << 10) | (Code(flankLen) << 20);
    for (int k = 0; k < unitLen; ++k) {
        int b = baseCode(unit[k]);
        if (b < 0) return 0;
        c |= Code(b) << (12 + 2 * k);
    }
    for (int k = 0; k < flankLen; ++k) {
        int l = baseCode(left[k]);
        // The right flank is read from its far end inwards and complemented, so its field equals
        // the left field of the same repeat seen from the other strand.
        int r = baseCode(right[flankLen - 1 - k]);
        if (l < 0 || r < 0) return 0;
        c |= Code(l) << (44 + 2 * k);
        c |= Code(3 - r) << (24 + 2 * k);
    }
    return c;
}

// Both flank fields keep their outermost base in the lowest pair, so a shift by two bits drops
// just that base: acGTtg becomes cGTt.
Code shorten(Code c)
{
    Code low = c & 0xfffff;
    Code flank = Code(codeFlankLen(c) - 1) & 0xf;
    return low | (flank << 20) | ((codeRightField(c) >> 2) << 24) | ((codeLeftField(c) >> 2) << 44);
}

std::string contextString(Code c)
{
    int L = codeFlankLen(c), u = codeUnitLen(c);
    std::string s;
    s.reserve(2 * L + u);
    uint64_t left = codeLeftField(c), right = codeRightField(c);
    // Setting bit 0x20 makes the letter lower case, which is how parseLine finds where the left
    // flank ends.
    for (int k = 0; k < L; ++k) s += char(baseLetter(int(left >> (2 * k))) | 0x20);
    for (int k = 0; k < u; ++k) s += baseLetter(int(c >> (12 + 2 * k)));
    // Pair k of the right flank is the base L-1-k after the repeat.
    for (int j = 0; j < L; ++j) s += char(baseLetter(3 - int((right >> (2 * (L - 1 - j))) & 3)) | 0x20);
    return s;
}

bool contextLess(Code a, Code b)
{
    // Comparing the packed numbers would sort by left flank first, since it holds the top bits, so
    // the fields are compared one by one.
    auto key = [](Code c) {
        return std::make_tuple(codeUnitLen(c), codeUnitField(c), codeCount(c), codeFlankLen(c), codeLeftField(c),
                               codeRightField(c));
    };
    return key(a) < key(b);
}

void Stat::add(Code c, Hist& hist)
{
    Hist& h = table_[c];
    if (h.empty()) {
        h.swap(hist);
        hist.clear();
        return;
    }
    // Equal keys have equal counts, so histograms sized as 3r always match here; an empty hist
    // added to a filled entry also ends in the exception.
    if (h.size() != hist.size())
        throw RuntimeError(format_error("Repeat statistics: histogram of %s has %zu counts, adding %zu",
                                        contextString(c).c_str(), h.size(), hist.size()));
    for (size_t i = 0; i < h.size(); ++i) h[i] += hist[i];
}

void Stat::addCounts(Code c, const std::map<int, int>& counts)
{
    Hist& h = table_[c];
    // For a reference count of 5 this makes 15 bins, lengths 0 to 14; a read showing 15 units is
    // not counted.
    if (h.empty()) h.assign(size_t(3 * codeCount(c)), 0);
    for (const auto& e : counts)
        if (e.first >= 0 && size_t(e.first) < h.size()) h[size_t(e.first)] += uint32_t(e.second);
}

void Stat::add(Stat& other)
{
    for (auto& e : other.table_) add(e.first, e.second);
    other.table_.clear();
}

// Each round fits the contexts at hand and pools their histograms under keys one flank base
// shorter. Contexts without flanks are not passed on, which ends the loop.
void Stat::fitModel(Model& model, uint32_t minGroupCount, double minDecay)
{
    while (!table_.empty()) {
        Stat next;
        for (auto& e : table_) {
            const Hist& h = e.second;
            int r = codeCount(e.first);
            if (h.size() != size_t(3 * r) || r == 0) continue;
            uint32_t n = h[size_t(r)];
            uint64_t total = n;
            int low = r, high = r;
            uint32_t prev = n;
            for (int k = r - 1; k >= 0; --k) {
                // The window grows outwards from r while each bin holds at least 10 reads and
                // falls by the factor minDecay. With r = 5, minDecay 1.5 and bins 1000, 100, 60,
                // 50 for lengths 5 to 2, it stops at 3, because 50 * 1.5 exceeds 60.
                if (h[k] <= 9 || double(h[k]) * minDecay > double(prev)) break;
                total += h[k];
                prev = h[k];
                low = k;
            }
            prev = n;
            for (int k = r + 1; k < 3 * r; ++k) {
                if (h[k] <= 9 || double(h[k]) * minDecay > double(prev)) break;
                total += h[k];
                prev = h[k];
                high = k;
            }
            // A row needs at least one accepted length on both sides of r, besides enough reads in
            // the window.
            if (low < r && r < high && total >= minGroupCount) {
                std::vector<double> row(h.size(), -1.0);
                // The total covers the window alone, so its probabilities sum to one; 100 reads of
                // 1000 give 10.
                for (int k = low; k <= high; ++k) row[size_t(k)] = -10.0 * std::log10(double(h[k]) / double(total));
                model.table()[e.first] = std::move(row);
            }
            // Contexts too sparse for a row still pass their counts on. This must come last for an
            // entry, since add may take the histogram away and leave h empty.
            if (codeFlankLen(e.first) >= 1) next.add(shorten(e.first), e.second);
        }
        table_.swap(next.table_);
    }
}

void Stat::print(FILE* f) const
{
    for (Code c : sortedCodes(table_.size(), &table_, nullptr)) {
        const Hist& h = table_.at(c);
        fputs(contextString(c).c_str(), f);
        fprintf(f, "\t%d", codeCount(c));
        char sep = '\t';
        for (size_t i = 0; i < h.size(); ++i) {
            if (h[i] == 0) continue;
            fprintf(f, "%c%zu:%u", sep, i, h[i]);
            sep = ',';
        }
        fputc('\n', f);
    }
}

bool Model::write(IOHandle* h) const
{
    bool ok = true;
    for (Code c : sortedCodes(table_.size(), nullptr, &table_)) {
        const std::vector<double>& row = table_.at(c);
        std::string ctx = contextString(c);
        ok &= h->write(ctx.data(), ctx.size()) == ssize_t(ctx.size());
        // parseLine requires two numbers after the count but ignores their values.
        ok &= h->printf("\t%d\t%d\t%d", codeCount(c), 10, 10) >= 0;
        char sep = '\t';
        for (size_t i = 0; i < row.size(); ++i) {
            // Skips the -1 entries that fitModel leaves outside the window.
            if (row[i] < 0) continue;
            ok &= h->printf("%c%zu:%f", sep, i, row[i]) >= 0;
            sep = ',';
        }
        ok &= h->write("\n", 1) == 1;
    }
    return ok && h->error() == 0;
}

namespace {

const double kMissing = 2.0;  // any value above 1.0 marks a missing entry

inline bool present(double v) { return v <= 1.0; }
inline uint32_t unitId(Code c) { return uint32_t((c >> 10) & 0x3ff); }

}  // namespace

bool Model::parse(IOHandle* h)
{
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = IOHandle::getline(h, &line, &cap)) > 0) parseLine(line);
    free(line);
    // After a read error the lines parsed so far stay in the table without being completed.
    if (n < 0) return false;
    complete();
    // Shorter contexts first, so that a parent is always complete.
    std::vector<Code> keys;
    keys.reserve(table_.size());
    for (const auto& e : table_) keys.push_back(e.first);
    std::sort(keys.begin(), keys.end(), [](Code a, Code b) {
        return codeFlankLen(a) != codeFlankLen(b) ? codeFlankLen(a) < codeFlankLen(b) : a < b;
    });
    for (Code k : keys) {
        const std::vector<double>* parent = nullptr;
        if (codeFlankLen(k) > 0) {
            auto p = table_.find(shorten(k));
            if (p != table_.end()) parent = &p->second;
        }
        // The key is already in the table, so this adds no entry and the parent row stays in
        // place.
        fill(table_[k], codeCount(k), parent);
    }
    return true;
}

void Model::parseLine(const char* line)
{
    int tokenEnd = 0, end = 0;
    unsigned count = 0, unused1 = 0, unused2 = 0;
    // The two %n marks do not count as conversions, hence 3; end is read only once all three
    // numbers were found.
    if (sscanf(line, "%*s%n%u%u%u%n", &tokenEnd, &count, &unused1, &unused2, &end) != 3 || line[end] != '\t') return;
    // An empty distribution could not score anything.
    if (count == 0 || count > unsigned(kMaxCount)) return;
    const char* token = line;
    while (token < line + tokenEnd && isspace((unsigned char)*token)) ++token;
    const int len = int(line + tokenEnd - token);
    int l = 0;
    while (l < len && (token[l] & 0x20)) ++l;
    // Both flanks have l bases and the rest is the unit: acGTtg has length 6 and l = 2, leaving
    // the 2-base unit GT.
    if (l > kMaxFlank || len <= 2 * l || len > 2 * l + kMaxUnit) return;
    const Code key = makeCode(int(count), token + l, len - 2 * l, l, token, token + len - l);
    if (key == 0) return;
    std::vector<double>& v = table_[key];
    // A repeated context keeps its row, and later lines overwrite single entries.
    if (v.empty()) v.assign(size_t(3 * count), kMissing);
    const char* p = line + end + 1;
    for (;;) {
        char* q = nullptr;
        const long index = strtol(p, &q, 0);
        if (q == p || *q != ':') break;
        p = q + 1;
        const double value = strtod(p, &q);
        if (q == p) break;
        p = q;
        // A third field after the value is skipped.
        if (*p == ':') {
            ++p;
            strtod(p, &q);
            p = q;
        }
        // A line's last entry ends at its newline (or at the end of the text).
        const bool last = *p == '\n' || *p == 0;
        if (!last && *p != ',') break;
        // Turns Phred into log10, so 30 becomes -3. The entry is stored only after the separator
        // behind it was checked; entries before a malformed one are kept.
        if (index >= 0 && size_t(index) < v.size()) v[size_t(index)] = value * -0.1;
        if (last) break;
        ++p;
    }
    if (l > 0) {
        longestFlank_ = std::max(longestFlank_, uint32_t(l));
    } else {
        auto r = ranges_.emplace(unitId(key), std::make_pair(int32_t(count), int32_t(count)));
        if (!r.second) {
            r.first->second.first = std::min(r.first->second.first, int32_t(count));
            r.first->second.second = std::max(r.first->second.second, int32_t(count));
        }
    }
}

// Adds flank-free rows by copying the row of the count below: gaps between a unit's lowest and
// highest count when the model has flanks, otherwise counts above the highest up to 50. Going
// upwards ensures that row t - 1 exists.
void Model::complete()
{
    std::vector<double> prev;
    for (const auto& r : ranges_) {
        const Code unit = Code(r.first) << 10;
        const int lo = r.second.first, hi = r.second.second;
        const int from = longestFlank_ > 0 ? lo + 1 : hi + 1, to = longestFlank_ > 0 ? hi : 50;
        for (int t = from; t <= to; ++t) {
            if (table_.count(unit | Code(t))) continue;
            prev = table_.at(unit | Code(t - 1));
            std::vector<double>& v = table_[unit | Code(t)];
            v.assign(size_t(3 * t), kMissing);
            // The shift by one keeps each value at the same distance from the reference count.
            // Going from 6 to 7, 18 values land in entries 1 to 18 of 21, and fill supplies 0, 19
            // and 20.
            std::copy(prev.begin(), prev.end(), v.begin() + 1);
        }
    }
}

void Model::fill(std::vector<double>& v, int n, const std::vector<double>* parent) const
{
    const int L = int(v.size());
    if (n <= 0 || L <= n) return;
    // A parent row of another size would not line up entry by entry, so it is ignored.
    const std::vector<double>* P = parent && int(parent->size()) == L ? parent : nullptr;
    // Left of n: straight lines between present entries, then the parent's
    // shape, then the last step carried on.
    int c = 0;
    for (int m = n - 1; m >= 0; --m) {
        if (!present(v[size_t(m)])) continue;
        const int k = n - m;
        const double a = v[size_t(n - c)], b = v[size_t(m)];
        // Here c and k are the distances from n of the last two known entries. With n = 6, v[6] =
        // -0.1 and v[4] = -2.1, entry 5 becomes -1.1.
        for (int s = 1; s < k - c; ++s) v[size_t(n - c - s)] = a + s * (b - a) / (k - c);
        c = k;
    }
    while (P && c < n && present((*P)[size_t(n - c - 1)])) {
        const int u = n - c - 1;
        // Copies the parent's step between neighbours, not its level, so the row joins on without
        // a jump.
        v[size_t(u)] = (*P)[size_t(u)] + v[size_t(u + 1)] - (*P)[size_t(u + 1)];
        ++c;
    }
    if (c < n) {
        // Continuing the example without a parent, the step is -2.1 - (-1.1) = -1, so entry 3
        // becomes -3.1.
        const double step = v[size_t(n - c)] - v[size_t(n - c + 1)];
        for (int u = n - c - 1; u >= 0; --u) v[size_t(u)] = v[size_t(u + 1)] + step;
    }
    // Right of n, the same way.
    c = 0;
    for (int m = n + 1; m < L; ++m) {
        if (!present(v[size_t(m)])) continue;
        const int k = m - n;
        const double a = v[size_t(n + c)], b = v[size_t(m)];
        for (int s = 1; s < k - c; ++s) v[size_t(n + c + s)] = a + s * (b - a) / (k - c);
        c = k;
    }
    while (P && n + c + 1 < L && present((*P)[size_t(n + c + 1)])) {
        const int u = n + c + 1;
        v[size_t(u)] = (*P)[size_t(u)] + v[size_t(u - 1)] - (*P)[size_t(u - 1)];
        ++c;
    }
    if (n + c + 1 < L) {
        const int j = n + c;
        // The left side is already filled, so v[j - 1] holds a value even when nothing was known
        // right of n.
        const double step = v[size_t(j)] - v[size_t(j - 1)];
        for (int u = j + 1; u < L; ++u) v[size_t(u)] = v[size_t(u - 1)] + step;
    }
}

// On success out.values points into the table, so it must not outlive the model or its row; on
// failure out is left untouched.
bool Model::lookup(Code code, int count, Lookup& out) const
{
    auto r = ranges_.find(unitId(code));
    if (r == ranges_.end()) return false;
    const int lo = r->second.first, hi = r->second.second;
    int used = count, offset = 0;
    if (count < lo || count > hi) {
        if (longestFlank_ == 0) return false;
        used = count < lo ? lo : hi;
        // With a highest count of 20, a count of 25 uses row 20 and offset -5, so an observed 24
        // reads entry 19, again one unit short.
        offset = used - count;
    }
    Code key = withCount(code, used);
    for (;;) {
        auto e = table_.find(key);
        if (e != table_.end()) {
            out.last = int32_t(e->second.size()) - 1;
            out.offset = offset;
            out.values = e->second.data();
            return true;
        }
        // Ends the search before shorten could be called on a context without flanks.
        if (codeFlankLen(key) == 0) return false;
        key = shorten(key);
    }
}

}  // namespace RepeatUtils
