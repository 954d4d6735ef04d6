/*
 * Merges the annotation texts of several records into one text. An accumulator starts empty or is
 * reset, takes one text per accumulate call, and output then writes the key and the merged value,
 * or returns false when it has nothing to report. The helpers above the classes split and parse
 * strictly: a token with trailing characters makes accumulate return false. The allele-specific
 * classes read the allele map as output allele i taking input group alleleMap[i], with a negative
 * entry meaning that this record has nothing for allele i.
 */
#include "algo/annotator/RawData.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// Numbers are parsed from a NUL-terminated copy of the token: the text of a
// record need not end at the token, and the parse must not run past it.
namespace {

// The pointer from c_str points into this object, so it is valid only while the object lives and
// until the next call. A token of up to 63 characters fits the array with its NUL; a longer one
// goes to the string.
struct TokenCopy {
    char small[64];
    std::string big;
    const char* c_str(const char* p, size_t n) {
        if (n < sizeof small) {
            memcpy(small, p, n);
            small[n] = 0;
            return small;
        }
        big.assign(p, n);
        return big.c_str();
    }
};

// The end check makes the whole token count: "12x" stops at the x and is refused. out may already
// be written when the result is false.
bool parseDouble(const char* p, size_t n, double& out) {
    if (n == 0) return false;
    TokenCopy tc;
    const char* s = tc.c_str(p, n);
    char* end = nullptr;
    out = strtod(s, &end);
    return end == s + n;
}

// Automatic base (0x.., 0..); out of range is refused rather than clamped.
bool parseLong(const char* p, size_t n, long& out) {
    if (n == 0) return false;
    TokenCopy tc;
    const char* s = tc.c_str(p, n);
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an older ERANGE would make a good
    // number look out of range.
    errno = 0;
    out = strtol(s, &end, 0);
    return end == s + n && errno != ERANGE;
}

bool parseInt(const char* p, size_t n, int32_t& out) {
    long v;
    // long can be wider than 32 bits, so 2147483648 may parse but is refused here, before the cast
    // could change its value.
    if (!parseLong(p, n, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = (int32_t)v;
    return true;
}

// Empty tokens count as 0 in the allele-specific forms.
bool parseValue(const char* p, size_t n, int32_t& out) {
    if (n == 0) return out = 0, true;
    return parseInt(p, n, out);
}
bool parseValue(const char* p, size_t n, double& out) {
    if (n == 0) return out = 0, true;
    return parseDouble(p, n, out);
}

// An overflowing sum is refused and leaves the accumulator as it was.
template <class I>
bool addInt(I& acc, I v) {
    // The sum goes to r first, so acc changes only once the addition is known to fit.
    I r;
    if (__builtin_add_overflow(acc, v, &r)) return false;
    acc = r;
    return true;
}
bool addTo(int32_t& acc, int32_t v) { return addInt(acc, v); }
bool addTo(double& acc, double v) { return acc += v, true; }

// Digits only from the end back to the first non-digit: an integer text.
void updateKind(int32_t& kind, const char* text, size_t length) {
    // 0 is final: after one text with a non-digit, later integers do not bring the kind back.
    // "1.5" sets 1 at the 5 and then 0 at the point; "-3" also ends as 0 because of its sign.
    if (kind == 0) return;
    for (size_t i = length; i-- > 0;) {
        if (text[i] >= '0' && text[i] <= '9') {
            kind = 1;
        } else {
            kind = 0;
            return;
        }
    }
}

// One number of a sum or median, cut to 15 characters.
void formatNumber(std::string& out, double v, bool integer) {
    // The largest double has 309 digits before the point, so sign, point and three decimals still
    // fit.
    char buf[400];
    std::to_chars_result r;
    // The range is tested first because casting a double beyond int is undefined.
    if (integer && v >= INT_MIN && v <= INT_MAX)
        r = std::to_chars(buf, buf + sizeof buf, (int)v);
    else if (integer)
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);  // beyond int: the same integer text
    else
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    // 123456789012.345 has 16 characters and becomes 123456789012.34.
    out.assign(buf, std::min<size_t>(size_t(r.ptr - buf), 15));
}

// Group j ("|"-separated) of [t, t + n); false when the text has none.
bool findGroup(const char* t, size_t n, int j, const char*& gb, const char*& ge) {
    // "a||c" with j = 1 succeeds with an empty range (gb == ge), which differs from a missing
    // group such as j = 3.
    if (n == 0 || j < 0) return false;
    const char *p = t, *end = t + n;
    for (int g = 0;; ++g) {
        const char* q = (const char*)memchr(p, '|', end - p);
        if (!q) q = end;
        if (g == j) {
            gb = p;
            ge = q;
            return true;
        }
        if (q == end) return false;
        p = q + 1;
    }
}

// Calls f(token begin, token length) for each ","-separated token of a
// group, stopping when f returns false; an empty group has no token.
template <class F>
bool forTokens(const char* gb, const char* ge, F f) {
    // Without this test an empty group would yield one empty token. A trailing comma does yield
    // one: "1," has the tokens "1" and "".
    if (gb == ge) return true;
    for (const char* p = gb;;) {
        const char* q = (const char*)memchr(p, ',', ge - p);
        if (!q) q = ge;
        if (!f(p, (size_t)(q - p))) return false;
        if (q == ge) return true;
        p = q + 1;
    }
}

}  // namespace

// ---- sum and median -------------------------------------------------------

void SumRawData::reset() {
    numberKind = -1;
    total = 0;
}

// The text is parsed before any member changes, so a refused text leaves sum and kind as they
// were. "3" and "4" give "7", "3" and "4.5" give "7.500".
bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t length) {
    double v;
    if (!parseDouble(text, length, v)) return false;
    total += v;
    updateKind(numberKind, text, length);
    return true;
}

bool SumRawData::output(std::string& outKey, std::string& value) {
    // Tests the kind and not the total, so that a true sum of 0 is still written.
    if (numberKind == -1) return false;
    outKey = key;
    formatNumber(value, total, numberKind == 1);
    return true;
}

void MedianRawData::reset() {
    numberKind = -1;
    values.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t length) {
    double v;
    if (!parseDouble(text, length, v)) return false;
    values.push_back(v);
    updateKind(numberKind, text, length);
    return true;
}

bool MedianRawData::output(std::string& outKey, std::string& value) {
    if (values.empty()) return false;
    // Sorts the stored values in place; their order of arrival is not needed again. Of 1, 2, 3, 4
    // the index 4 / 2 picks 3.
    std::sort(values.begin(), values.end());
    outKey = key;
    formatNumber(value, values[values.size() / 2], numberKind == 1);
    return true;
}

// The caller owns the new object.
MedianRawData* newMedianRawData(const char* key) { return new MedianRawData(key); }

// ---- RMS ------------------------------------------------------------------

void RMSRawData<long>::reset() { total = count = 0; }

// Everything after the first comma must be one integer, so "1,2,3" is refused. The sum is added
// before the count is parsed, so a false return can leave the sum changed.
bool RMSRawData<long>::accumulate(const std::vector<int>&, const char* text, size_t length) {
    const char* comma = (const char*)memchr(text, ',', length);
    if (!comma) return false;
    long s, n;
    if (!parseLong(text, comma - text, s)) return false;
    if (!addInt(total, (int64_t)s)) return false;
    const char* second = comma + 1;
    if (!parseLong(second, text + length - second, n)) return false;
    if (!addInt(count, (int64_t)n)) return false;
    return true;
}

bool RMSRawData<long>::output(std::string& outKey, std::string& value) {
    // Guards the division. "3600,1" and "1600,1" give sqrt(5200 / 2), written as "50.99".
    if (count == 0) return false;
    char buf[64];
    snprintf(buf, sizeof buf, "%.2f", std::sqrt((double)total / (double)count));
    outKey = key;
    value = buf;
    return true;
}

// ---- allele-specific sums -------------------------------------------------

template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) {
    // With dim 2 and the map {0, 2}, the text "1,2|3,4|5,6" adds 1,2 to row 0 and 5,6 to row 1;
    // group 1 is not used.
    size_t want = alleleMap.size() * (size_t)dim;
    for (size_t i = 0; i < alleleMap.size(); ++i) {
        int j = alleleMap[i];
        if (j < 0) continue;
        const char *gb, *ge;
        if (!findGroup(text, length, j, gb, ge)) return false;
        // Sized on the first mapped group, so an accumulator that saw none stays empty and output
        // returns false.
        if (values.empty()) values.assign(want, T());
        // All records must be mapped to the same number of output alleles.
        if (values.size() != want) return false;
        int k = 0;
        T* row = values.data() + i * dim;
        bool ok = forTokens(gb, ge, [&](const char* p, size_t n) {
            T v;
            // k is the column; a token past the last column is refused before it could be written
            // outside the row.
            if (k >= dim || !parseValue(p, n, v) || !addTo(row[k], v)) return false;
            ++k;
            return true;
        });
        // Too few numbers are refused too, so an empty group fails, while "," with dim 2 counts as
        // two zeros.
        if (!ok || k < dim) return false;
    }
    return true;
}

// A new row starts where i is a multiple of dim: with dim 2 the values 1, 2, 5, 6 become
// "1,2|5,6", with dim 1 each separator is "|".
template <class T>
bool ASSumRawData<T>::output(std::string& outKey, std::string& value) {
    if (values.empty()) return false;
    std::string v;
    char buf[15];
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) v += i % dim == 0 ? '|' : ',';
        if (std::is_integral<T>::value)
            snprintf(buf, sizeof buf, "%ld", (long)values[i]);
        else
            snprintf(buf, sizeof buf, "%.3f", (double)values[i]);
        v += buf;
    }
    outKey = key;
    value.swap(v);
    return true;
}

// The member bodies are in this source file, so each T used elsewhere has to be instantiated here.
template class ASSumRawData<int>;
template class ASSumRawData<double>;

// ---- allele-specific histograms -------------------------------------------

bool ASKVRawData<int, int>::accumulate(const std::vector<int>& alleleMap, const char* text,
                                       size_t length) {
    for (size_t i = 0; i < alleleMap.size(); ++i) {
        int j = alleleMap[i];
        if (j < 0) continue;
        const char *gb, *ge;
        if (!findGroup(text, length, j, gb, ge)) return false;
        if (counts.size() < alleleMap.size()) counts.resize(alleleMap.size());
        int32_t k = 0;
        bool haveKey = false;
        // Tokens alternate between key and count, and haveKey tells which comes next: "10,2,20,1"
        // adds 2 at key 10 and 1 at key 20. An empty group adds nothing and is accepted.
        bool ok = forTokens(gb, ge, [&](const char* p, size_t n) {
            int32_t v;
            if (!parseValue(p, n, v)) return false;
            if (!haveKey) {
                k = v;
                haveKey = true;
                return true;
            }
            haveKey = false;
            return addTo(counts[i][k], v);
        });
        // A key left without its count makes the text malformed.
        if (!ok || haveKey) return false;
    }
    return true;
}

bool ASKVRawData<int, int>::output(std::string& outKey, std::string& value) {
    if (counts.empty()) return false;
    std::string v;
    char buf[32];
    for (size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) v += '|';
        bool first = true;
        // The map yields keys in ascending order. An allele without counts leaves its group empty,
        // so group positions still match the output alleles: {10: 2, 20: 1} and {} become
        // "10,2,20,1|".
        for (const auto& kv : counts[i]) {
            if (kv.second == 0) continue;
            snprintf(buf, sizeof buf, "%s%ld,%ld", first ? "" : ",", (long)kv.first, (long)kv.second);
            v += buf;
            first = false;
        }
    }
    outKey = key;
    value.swap(v);
    return true;
}
