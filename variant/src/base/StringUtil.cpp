/*
 * Splits option and field texts into pieces, turns text into numbers and booleans with clamping or
 * all-or-nothing error rules, and formats doubles. The splitters that copy pieces out of a C
 * string share one walker, for_each_piece, and differ only in what their callback does with a
 * piece; split_inplace repeats that walk because it writes into the text. str_to_double and
 * str_to_double_range both go through parse_double, which sorts strtod's outcome before each
 * applies its own clamp. Nothing is kept between calls, but the number parsers clear and read
 * errno.
 */
#include "base/StringUtil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <charconv>

std::vector<std::string> split_by_char(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(separator, start);
        if (pos == std::string::npos) {
            // start is at most text.size() here, so this substring constructor cannot throw; after
            // a final separator it adds the empty last piece, and "a," gives "a" and "".
            out.emplace_back(text, start);
            return out;
        }
        out.emplace_back(text, start, pos - start);
        start = pos + 1;
    }
}

std::string join_strings(const std::vector<std::string>& items, char separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

void parse_key_values(const std::string& text, std::map<std::string, std::string>& out, char separator,
                      char equals) {
    size_t pos = 0;
    // Ending at text.size() means a trailing separator adds no item, while an empty item in the
    // middle does: "a=1,,a=2" stores a as "1" and an empty key, and emplace then ignores the
    // second a.
    while (pos < text.size()) {
        size_t stop = text.find(separator, pos);
        if (stop == std::string::npos) stop = text.size();
        std::string item = text.substr(pos, stop - pos);
        size_t eq = item.find(equals);
        if (eq == std::string::npos)
            out.emplace(item, std::string());
        else
            out.emplace(item.substr(0, eq), item.substr(eq + 1));
        pos = stop + 1;
    }
}

namespace {
// Calls piece(begin, length) for every piece as split_string defines them.
// An empty separator never matches, so the text is one piece.
template <class F>
void for_each_piece(const char* text, const char* separator, F piece) {
    if (!text || !*text) return;
    size_t seplen = separator ? strlen(separator) : 0;
    const char* p = text;
    for (;;) {
        const char* hit = seplen ? strstr(p, separator) : nullptr;
        if (!hit) {
            // The walk stands on the terminator when the text ends with a separator, so this test
            // drops the trailing empty piece.
            if (*p) piece(p, strlen(p));
            return;
        }
        piece(p, (size_t)(hit - p));
        p = hit + seplen;
    }
}

// The piece is not NUL-terminated at len, so the search is bounded by hand; strstr could find a
// key separator in a later piece.
std::pair<std::string, std::string> cut_pair(const char* p, size_t len, const char* keySeparator) {
    size_t keylen = keySeparator ? strlen(keySeparator) : 0;
    if (keylen) {
        // Written as a sum because len - keylen would wrap around for a piece shorter than the key
        // separator.
        for (size_t i = 0; i + keylen <= len; ++i) {
            if (memcmp(p + i, keySeparator, keylen) == 0)
                return {std::string(p, i), std::string(p + i + keylen, len - i - keylen)};
        }
    }
    return {std::string(p, len), std::string()};
}
}  // namespace

void split_string(const char* text, const char* separator, std::vector<std::string>& out) {
    for_each_piece(text, separator, [&](const char* p, size_t n) { out.emplace_back(p, n); });
}

// The pointers stored in out point into text, so they last only as long as that buffer and see
// later changes to it.
void split_inplace(char* text, const char* separator, std::vector<char*>& out) {
    if (!text || !*text) return;
    size_t seplen = separator ? strlen(separator) : 0;
    char* p = text;
    for (;;) {
        char* hit = seplen ? strstr(p, separator) : nullptr;
        if (!hit) {
            if (*p) out.push_back(p);
            return;
        }
        *hit = 0;
        out.push_back(p);
        p = hit + seplen;
    }
}

void split_to_pairs(const char* text, const char* separator, const char* keySeparator,
                    std::vector<std::pair<std::string, std::string>>& out) {
    for_each_piece(text, separator,
                   [&](const char* p, size_t n) { out.push_back(cut_pair(p, n, keySeparator)); });
}

void split_to_map(const char* text, const char* separator, const char* keySeparator,
                  std::map<std::string, std::string>& out) {
    for_each_piece(text, separator, [&](const char* p, size_t n) {
        auto kv = cut_pair(p, n, keySeparator);
        // Assignment makes the last occurrence win, where parse_key_values uses emplace and keeps
        // the first.
        out[kv.first] = std::move(kv.second);
    });
}

int str_to_bool(const char* text, bool* out) {
    if (text && strcasecmp(text, "true") == 0) {
        *out = true;
        return 0;
    }
    if (text && strcasecmp(text, "false") == 0) {
        *out = false;
        return 0;
    }
    return EINVAL;
}

namespace {
// 0, EINVAL or ERANGE; *overflow tells a too-large value from a too-small one.
int parse_double(const char* text, double* value, bool* overflow) {
    *overflow = false;
    if (!text) return EINVAL;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    double v = strtod(text, &end);
    if (end == text) return EINVAL;
    *value = v;
    // ERANGE covers both ends: overflow returns an infinity and underflow a value near zero, so
    // comparing the magnitude with 1 separates them.
    if (errno == ERANGE) {
        *overflow = std::fabs(v) > 1.0;
        return ERANGE;
    }
    return 0;
}
}  // namespace

int str_to_double(const char* text, double* out) {
    double v = 0;
    bool overflow = false;
    int rc = parse_double(text, &v, &overflow);
    if (rc == EINVAL) return rc;
    // Only an overflowed number is replaced; the literal text "inf" raises no ERANGE and is passed
    // on as an infinity.
    if (overflow) v = v > 0 ? DBL_MAX : -DBL_MAX;
    *out = v;
    return rc;
}

int str_to_double_range(const char* text, double lo, double hi, double* out) {
    double v = 0;
    bool overflow = false;
    int rc = parse_double(text, &v, &overflow);
    if (rc == EINVAL) return rc;
    // An overflow is reported as ERANGE before any comparison, so it cannot pass as in range even
    // when the bound itself is infinite.
    if (overflow) {
        *out = v > 0 ? hi : lo;
        return ERANGE;
    }
    // An underflow is just a value near zero here; the range decides.
    if (v >= lo && v <= hi) {
        *out = v;
        return 0;
    }
    *out = v > hi ? hi : lo;  // NaN lands on lo
    return ERANGE;
}

bool parse_whole_int(const char* text, int* out) {
    char* e = nullptr;
    errno = 0;
    const long v = strtol(text, &e, 10);
    // The first two tests reject text without a number and trailing characters, errno catches
    // values beyond long, and the INT limits matter where long is wider than int. strtol skips
    // leading blanks, so they need their own test: " 12" fails, "+12" passes. text must not be
    // null.
    if (e == text || *e || errno || v < INT_MIN || v > INT_MAX || isspace((unsigned char)*text)) return false;
    *out = int(v);
    return true;
}

bool parse_whole_double(const char* text, double* out) {
    char* e = nullptr;
    errno = 0;
    const double v = strtod(text, &e);
    // ERANGE rejects underflow as well as overflow, so "1e-400" fails like "1e999", while a
    // literal "inf" passes.
    if (e == text || *e || errno == ERANGE || std::isnan(v) || isspace((unsigned char)*text)) return false;
    *out = v;
    return true;
}

template <>
std::string range_text<int>(int lo, int hi) {
    char buf[96];
    // Tested first, so a range open at both ends is worded by its lower bound.
    if (hi == INT_MAX)
        snprintf(buf, sizeof(buf), "not an integer >= %d", lo);
    else if (lo == INT_MIN)
        snprintf(buf, sizeof(buf), "not an integer <= %d", hi);
    else
        snprintf(buf, sizeof(buf), "out of range [%d, %d]", lo, hi);
    return buf;
}

template <>
std::string range_text<double>(double lo, double hi) {
    // "%f" of a large bound runs to hundreds of digits.
    char buf[768];
    if (hi == DBL_MAX)
        snprintf(buf, sizeof(buf), "not a double >= %f", lo);
    else
        snprintf(buf, sizeof(buf), "out of range [%f, %f]", lo, hi);
    return buf;
}

bool parse_int_list(const char* text, std::vector<int>& list, int minValue) {
    const bool append = text[0] == '+';
    const char* p = text + (append ? 1 : 0);
    std::vector<int> out;
    // Work happens on a copy that is swapped in at the end, which keeps list unchanged on failure.
    // With list {5}, "+0x10,010" gives {5, 16, 8}.
    if (append) out = list;
    for (;;) {
        char* e = nullptr;
        errno = 0;
        const long v = strtol(p, &e, 0);
        // An empty item, as in "1,,2" or after a trailing comma, leaves e at p and fails the whole
        // list.
        if (e == p || errno || v < minValue || v > INT_MAX || (*e != ',' && *e != 0)) return false;
        out.push_back(int(v));
        if (*e == 0) break;
        p = e + 1;
    }
    list.swap(out);
    return true;
}


void append_fixed(std::string& out, double v, int decimals) {
    static const uint64_t kScales[] = {1, 10, 100, 1000};
    uint64_t bits;
    // Copying the bytes is the defined way to see a double's bit pattern; a pointer cast would
    // break the aliasing rules.
    memcpy(&bits, &v, sizeof bits);
    const int exponent = (int)((bits >> 52) & 0x7ff);
    // Non-negative values below 2^53: v = m * 2^-shift exactly, and m times
    // the scale fits 64 bits, so the digits and the rounding are exact in
    // integers. Anything else (signs, huge values, NaN) is printed by the
    // library.
    if ((bits >> 63) == 0 && exponent < 1075 && decimals >= 0 && decimals <= 3) {
        const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
        // Normal numbers have an implicit leading 1 bit that is not stored; an exponent field of 0
        // marks zero and subnormals, which lack it and use the fixed shift 1074.
        const uint64_t m = exponent == 0 ? fraction : fraction | (uint64_t(1) << 52);
        const int shift = exponent == 0 ? 1074 : 1075 - exponent;
        const uint64_t scale = kScales[decimals];
        // m is below 2^53 and scale at most 1000, so the product stays below 2^63.
        const uint64_t p = m * scale;
        // From a shift of 64 the value is below a half: 0.
        uint64_t k = 0;
        if (shift < 64) {
            k = p >> shift;
            if (shift > 0) {
                const uint64_t rest = p & ((uint64_t(1) << shift) - 1), half = uint64_t(1) << (shift - 1);
                // Rounds to nearest, ties to even. With 2 decimals, 0.125 scales to 12.5: k is 12,
                // rest equals half and k is even, so it prints 0.12; 0.375 scales to 37.5, and the
                // odd 37 goes up to give 0.38.
                if (rest > half || (rest == half && (k & 1))) k++;
            }
        }
        char buf[32];
        char* end = std::to_chars(buf, buf + sizeof buf, k / scale).ptr;
        if (decimals > 0) {
            *end++ = '.';
            uint64_t digits = k % scale;
            // Filling from the right keeps leading zeros: k = 5 with scale 100 gives "05" after
            // the point.
            for (int i = decimals - 1; i >= 0; i--) {
                end[i] = (char)('0' + digits % 10);
                digits /= 10;
            }
            end += decimals;
        }
        out.append(buf, end);
        return;
    }
    char buf[400];
    const int n = snprintf(buf, sizeof buf, "%.*f", decimals, v);
    // snprintf returns a negative value on error and the untruncated length otherwise, so n is
    // clamped to what buf really holds.
    out.append(buf, (size_t)std::max(0, std::min(n, (int)sizeof buf - 1)));
}

std::vector<std::pair<const char*, const char*>> cut_at_newlines(const char* data, size_t size, size_t parts) {
    std::vector<std::pair<const char*, const char*>> pieces(std::max<size_t>(parts, 1));
    const char* const end = data + size;
    const char* at = data;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const char* cut = end;
        if (i + 1 < pieces.size()) {
            // The even split point is moved up to at when an earlier piece ran past it on a long
            // line, so pieces never overlap. "ab\ncd\nef\n" in 3 parts aims at offsets 3 and 6 but
            // cuts at 6 and 9, leaving the last piece empty.
            cut = std::max(at, data + size * (i + 1) / pieces.size());
            const char* nl = (const char*)memchr(cut, '\n', (size_t)(end - cut));
            cut = nl ? nl + 1 : end;
        }
        pieces[i] = {at, cut};
        at = cut;
    }
    return pieces;
}
