#ifndef ALGO_OPTIONTABLE_H
#define ALGO_OPTIONTABLE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct option;

// Command-line options of the driver or of a stage, declared as static
// null-terminated Entry tables and parsed with getopt_long.
class OptionTable {
public:
    // Also the layout of every static option table; a null name ends it.
    struct Entry {
        const char* name;  // long name without "--"
        int has_arg;       // 0 none, 1 required, 2 optional
        char val;          // short letter, 0 for none
        const char* help;  // may contain '\n'; null hides the option
    };

    OptionTable() : longopts(nullptr) {}
    explicit OptionTable(const Entry* table) : longopts(nullptr) { addTable(table); }
    ~OptionTable();
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    OptionTable& addTable(const Entry* table);
    OptionTable& addEntry(const Entry& entry);
    // Drops the getopt data; the next parse starts again at argv[1].
    void invalidate();

    // One getopt_long step; -1 at the end. Options without a short letter
    // return 0 and store their position in entries through longindex.
    int parse(int argc, char** argv, int* longindex);
    // Name of the entry a long-only option returned (longindex), or null.
    const char* nameAt(int longindex) const {
        return longindex >= 0 && (size_t)longindex < entries.size() ? entries[longindex].name : nullptr;
    }

    // The help block: format (printf-style header) when not null, then one
    // line per entry with help, help text starting in column 24. Prints
    // nothing at all for an empty table.
    void printHelp(FILE* out, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::vector<Entry> entries;
    std::string shortopts;
    struct option* longopts;
};

// Integer option value within [*min, *max] (null bound = no bound). Base
// as strtol base 0; trailing text is ignored. Returns 0 (stored), EINVAL
// (no number; value untouched) or ERANGE (value set to the crossed bound).
int parse_int_range(const char* text, const int* min, const int* max, int* value);

// Lenient option values, as the callers' options document them: text that is
// no number reads as 0.
int32_t option_int(const char* text);
double option_double(const char* text);

#endif
