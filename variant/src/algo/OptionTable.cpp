/*
 * Collects option entries, turns them into the two forms getopt_long wants, and prints their help.
 * The getopt data is built at the first parse and dropped whenever entries are added, so a table
 * should be complete before parsing starts. The scan position lives in getopt's globals: optarg
 * must be read after each step, and parses of two tables cannot be interleaved.
 */
#include "algo/OptionTable.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

OptionTable::~OptionTable() {
    invalidate();
}

OptionTable& OptionTable::addTable(const Entry* table) {
    for (const Entry* e = table; e && e->name; ++e) entries.push_back(*e);
    invalidate();
    return *this;
}

OptionTable& OptionTable::addEntry(const Entry& entry) {
    entries.push_back(entry);
    invalidate();
    return *this;
}

void OptionTable::invalidate() {
    delete[] longopts;
    longopts = nullptr;
    shortopts.clear();
}

int OptionTable::parse(int argc, char** argv, int* longindex) {
    if (!longopts) {
        longopts = new struct option[entries.size() + 1];
        shortopts.clear();
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            // A letter t with a required argument adds "t:", with an optional one "t::". Entries
            // without a letter are reachable by their long name alone.
            if (e.val) {
                shortopts += e.val;
                if (e.has_arg == 1) shortopts += ':';
                else if (e.has_arg == 2) shortopts += "::";
            }
            longopts[i] = {e.name, e.has_arg, nullptr, e.val};
        }
        // getopt_long finds the end of the array by this zero entry, hence the extra slot.
        longopts[entries.size()] = {nullptr, 0, nullptr, 0};
        // 0 rather than 1: glibc then also drops the scan state left by an
        // earlier parse (a half-read cluster of short options).
        optind = 0;
    }
    return getopt_long(argc, argv, shortopts.c_str(), longopts, longindex);
}

void OptionTable::printHelp(FILE* out, const char* format, ...) {
    if (entries.empty()) return;
    if (format) {
        va_list ap;
        va_start(ap, format);
        vfprintf(out, format, ap);
        va_end(ap);
    }
    static const char kIndent[] = "                        ";  // 24 blanks
    for (const Entry& e : entries) {
        if (!e.help) continue;
        int w = e.val ? fprintf(out, "  -%c, --%s", e.val, e.name) : fprintf(out, "      --%s", e.name);
        // "  -t, --threads" takes 15 columns, so 9 blanks follow; a label of 24 or more puts the
        // help on its own line.
        if (w >= 24) fprintf(out, "\n%s", kIndent);
        else fprintf(out, "%*s", 24 - w, "");
        const char* line = e.help;
        for (;;) {
            const char* nl = strchr(line, '\n');
            if (!nl) {
                fprintf(out, "%s\n", line);
                break;
            }
            fprintf(out, "%.*s\n%s", (int)(nl - line), line, kIndent);
            line = nl + 1;
        }
    }
}

int parse_int_range(const char* text, const int* min, const int* max, int* value) {
    // Bounds are held as long so that, where long is wider than int, 3000000000 is clamped instead
    // of wrapped.
    const long lo = min ? *min : INT_MIN;
    const long hi = max ? *max : INT_MAX;
    char* endp = nullptr;
    errno = 0;
    const long v = strtol(text, &endp, 0);
    // On overflow strtol returns its own limit, which is then clamped: a 30-digit number with *max
    // 9 stores 9.
    if ((errno == ERANGE && (v == LONG_MAX || v == LONG_MIN)) || (errno != 0 && v == 0)) {
        *value = (int)(v < lo ? lo : v > hi ? hi : v);
        return ERANGE;
    }
    if (endp == text) return EINVAL;
    if (v < lo) {
        *value = (int)lo;
        return ERANGE;
    }
    if (v > hi) {
        *value = (int)hi;
        return ERANGE;
    }
    *value = (int)v;
    return 0;
}

// Base 10 is fixed here, so "010" reads as 10, while parse_int_range reads it as 8.
int32_t option_int(const char* text) { return int32_t(strtol(text, nullptr, 10)); }
double option_double(const char* text) { return strtod(text, nullptr); }
