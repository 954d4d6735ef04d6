#ifndef READDATA_READFLAGFILTER_H
#define READDATA_READFLAGFILTER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "readdata/Read.h"
#include "readdata/ReadFilter.h"

// The BAM flag names, case-insensitive: PAIRED .. SUPPLEMENTARY.
struct ReadFlagName {
    const char* name;
    uint32_t bit;
    const char* description;
};
extern const ReadFlagName readFlagNames[12];

// The bit of a flag name (whole, any letter case), 0 when none.
uint32_t readFlagBit(const char* name);
// A flag expression: numbers (decimal, 0x hex, leading-zero octal) and flag
// names joined by '+'; the empty text is 0. False when a piece is neither or
// a number is 0x80000000 or more.
bool parseReadFlagExpression(const char* text, uint32_t& out);
// The abbreviation table of the help texts.
void printReadFlagTable(FILE* out);

// Keeps a read when its extended flag word (status << 16 | flag) masked with
// mask equals one of the accepted values. Settings "mask:v1[,v2,...]".
class ReadFlagFilter : public ReadFilter {
public:
    explicit ReadFlagFilter(const std::string& name, uint32_t mask = 0,
                            std::vector<uint32_t> values = {});
    Read* filter(Read* read) override {
        uint32_t v = read->extendedFlag() & mask;
        for (uint32_t a : values)
            if (a == v) return read;
        return nullptr;
    }
    bool parse(const char* settings) override;
    ReadTransform* clone(FAHandle* reference) const override;
    static void printHelp(const char* name);

    uint32_t mask;
    std::vector<uint32_t> values;  // sorted, no duplicates
};

// Reads with either malformed-N-CIGAR status bit.
class MalformedReadFilter : public ReadFlagFilter {
public:
    explicit MalformedReadFilter(const std::string& name)
        : ReadFlagFilter(name, 0x220000, {0x20000, 0x200000, 0x220000}) {}
};
// Reads with neither malformed-N-CIGAR status bit.
class WellformedReadFilter : public ReadFlagFilter {
public:
    explicit WellformedReadFilter(const std::string& name) : ReadFlagFilter(name, 0x220000, {0}) {}
};
// Reads with the bad-CIGAR status bit.
class BadCigarReadFilter : public ReadFlagFilter {
public:
    explicit BadCigarReadFilter(const std::string& name)
        : ReadFlagFilter(name, 0x100000, {0x100000}) {}
};
// Reads without the bad-CIGAR status bit.
class GoodCigarReadFilter : public ReadFlagFilter {
public:
    explicit GoodCigarReadFilter(const std::string& name) : ReadFlagFilter(name, 0x100000, {0}) {}
};

// Keeps or drops reads by "drop" and "pass" rules over the BAM flag bits. In
// drop mode bits are the flags that drop a read; in pass mode a read needs at
// least one of them.
class AlgoFlagFilterModifier : public ReadFilter {
public:
    typedef std::vector<std::pair<bool, uint32_t>> Rules;  // (pass, bits)

    explicit AlgoFlagFilterModifier(const std::string& name) : ReadFilter(name) {}
    Read* filter(Read* read) override {
        uint32_t hit = read->extendedFlag() & bits;
        return (dropMode ? hit == 0 : hit != 0) ? read : nullptr;
    }
    bool parse(const char* settings) override;
    ReadTransform* clone(FAHandle* reference) const override;
    static void printHelp(const char* name);
    // Applies rules in order to the state (dropMode, bits).
    static void fold(const Rules& rules, bool& dropMode, uint32_t& bits);

    Rules rules;
    bool dropMode = true;
    uint32_t bits = 0;
};

// Declared with the registry too: the read-flag mask after one read_flag_mask
// option. Throws InvalidArgument on a bad text.
uint32_t parseReadFlagMask(uint32_t current, const char* text, uint32_t fixed);

#endif
