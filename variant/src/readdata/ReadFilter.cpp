/*
 * Turns the text values of filter settings into bounded numbers and prints the filter's message
 * when a value is unusable. The unsigned and floating-point readers take a status code from a
 * parser and hand it to one shared reporter, while the signed reader does its own conversion and
 * range check. Nothing here throws: a caller learns of a failure from the false result.
 */
#include "readdata/ReadFilter.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"

ERROR_FORMATS("%s: Unknown option %s\n", "%s: Invalid %s value %s\n", "%s: %s val %s is %s\n");

int parseBoundedUnsigned(const char* text, const uint32_t& lo, const uint32_t& hi, uint32_t& out) {
    if (!text) return EINVAL;
    // strtoul leaves errno alone on success, so a stale ERANGE from an earlier call could
    // otherwise pass for an overflow.
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 0);
    if (errno == ERANGE && v == ULONG_MAX) {
        out = hi;
        return ERANGE;
    }
    // Tested before the range, because v is 0 when no digits were read and would otherwise be
    // accepted or clamped.
    if (end == text) return EINVAL;
    if (v < lo) {
        out = lo;
        return ERANGE;
    }
    // With bounds [1, 100], "0x80" parses as 128, so out becomes 100 and the result is ERANGE.
    if (v > hi) {
        out = hi;
        return ERANGE;
    }
    out = (uint32_t)v;
    return 0;
}

namespace readfilter {

namespace {
void invalidValue(const std::string& name, const std::string& key, const std::string& value) {
    fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
}

void outOfRange(const std::string& name, const std::string& key, const std::string& value,
                const char* range) {
    fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(), range);
}
} // namespace

void unknownOption(const std::string& name, const std::string& key) {
    fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
}

// Turns a parser's code (0, ERANGE, other) into the settings message.
static bool reportParse(int rc, const std::string& name, const std::string& key, const std::string& value,
                        const char* range) {
    if (rc == 0) return true;
    if (rc == ERANGE)
        outOfRange(name, key, value, range);
    else
        invalidValue(name, key, value);
    return false;
}

bool readUnsigned(const std::string& name, const std::string& key, const std::string& value,
                  uint32_t lo, uint32_t hi, uint32_t& out) {
    char range[64];
    snprintf(range, sizeof range, "out of range [%u, %u]", lo, hi);
    return reportParse(parseBoundedUnsigned(value.c_str(), lo, hi, out), name, key, value, range);
}

bool readInt(const std::string& name, const std::string& key, const std::string& value,
             int32_t lo, int32_t hi, int32_t& out) {
    const char* text = value.c_str();
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 0);
    if (end == text) {
        invalidValue(name, key, value);
        return false;
    }
    // On overflow v is LONG_MIN or LONG_MAX, so it still shows on which side the value fell.
    bool overflow = errno == ERANGE;
    if (!overflow && v >= lo && v <= hi) {
        out = (int32_t)v;
        return true;
    }
    // With [-10, 10], "-12" leaves -10 in out and "50" leaves 10, and both return false.
    out = v < lo ? lo : hi;
    char range[64];
    snprintf(range, sizeof range, "out of range [%d, %d]", lo, hi);
    outOfRange(name, key, value, range);
    return false;
}

bool readDouble(const std::string& name, const std::string& key, const std::string& value,
                double lo, double hi, double& out) {
    char range[96];
    snprintf(range, sizeof range, "out of range [%g, %g]", lo, hi);
    // The parser's code is read as elsewhere: 0 passes, ERANGE gives the range message, anything
    // else the invalid-value one.
    return reportParse(str_to_double_range(value.c_str(), lo, hi, &out), name, key, value, range);
}

} // namespace readfilter
