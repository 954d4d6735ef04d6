/*
 * Turns text about BAM flags into bit masks and implements two kinds of filter on them. One
 * compares the masked flag word with a list of values; the other folds ordered drop and pass rules
 * into one mode and one set of bits. Both read their pieces with the same helper, which takes
 * numbers and flag names. The folding also serves parseReadFlagMask, which starts from a given
 * mask instead of an empty one.
 */
#include "readdata/filters/ReadFlagFilter.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: Invalid value %s. Should be \"mask:v1[,v2,v3]\"\n",
              "%s: Invalid value %u, having bits not included mask\n",
              "%s: Unknown option %s\n", "%s: Empty %s\n",
              "%s: \"all\" cannot be combined with other flags with \"+\"\n",
              "%s: Unknown bam flag value %s\n", "%s: Invalid value \"%s\"\n", "%s: %s\n");

// The bits are those of the SAM flag field, one for each entry, lowest first. Name lookup and the
// help table both walk this array, so an entry changed here changes in both.
const ReadFlagName readFlagNames[12] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

namespace {
// The twelve SAM flag bits. Rules are cut down to them, so the status bits higher up in the
// extended flag word play no part in drop and pass rules.
const uint32_t ALL_FLAGS = 0xfff;

// One piece of a flag expression: a number below 0x80000000 or a flag name.
bool flagPiece(const std::string& piece, uint32_t& out) {
    uint32_t v = 0;
    if (parseBoundedUnsigned(piece.c_str(), 0, 4294967295u, v) == 0) {
        if (v >= 0x80000000u) return false;
        out = v;
        return true;
    }
    // Zero can stand for an unknown name because each named flag has a nonzero bit, and the number
    // 0 has already returned above.
    out = readFlagBit(piece.c_str());
    return out != 0;
}
} // namespace

uint32_t readFlagBit(const char* name) {
    for (const ReadFlagName& f : readFlagNames)
        if (strcasecmp(f.name, name) == 0) return f.bit;
    return 0;
}

// The pieces are ORed together: "READ1+0x80" gives 0xc0, and repeating a flag changes nothing.
bool parseReadFlagExpression(const char* text, uint32_t& out) {
    std::vector<std::string> pieces;
    split_string(text, "+", pieces);
    uint32_t v = 0;
    for (const std::string& p : pieces) {
        uint32_t b;
        if (!flagPiece(p, b)) return false;
        v |= b;
    }
    // Assigned only once all pieces are valid, so a failed parse leaves the caller's value as it
    // was.
    out = v;
    return true;
}

void printReadFlagTable(FILE* out) {
    fprintf(out, "  %*s\tflag\tdescr\n", 12, "abbr");
    fprintf(out, "  --------------------------------------------------------------------\n");
    for (const ReadFlagName& f : readFlagNames)
        fprintf(out, "  %*s\t0x%x\t%s\n", 12, f.name, f.bit, f.description);
    fprintf(out, "\n");
}

ReadFlagFilter::ReadFlagFilter(const std::string& name, uint32_t mask_, std::vector<uint32_t> values_)
    : ReadFilter(name), mask(mask_), values(std::move(values_)) {
    // Sets up the sorted, duplicate-free order that the binary search in parse relies on.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

bool ReadFlagFilter::parse(const char* text) {
    if (!text) return true;
    auto bad = [&]() {
        fprintf(stderr, "%s: Invalid value %s. Should be \"mask:v1[,v2,v3]\"\n", name.c_str(), text);
        return false;
    };
    std::vector<std::string> parts;
    split_string(text, ":", parts);
    mask = 0;
    if (parts.size() != 2 || !parseReadFlagExpression(parts[0].c_str(), mask)) return bad();
    std::vector<std::string> items;
    split_string(parts[1].c_str(), ",", items);
    if (items.empty()) return bad();
    for (const std::string& item : items) {
        uint32_t v;
        if (!parseReadFlagExpression(item.c_str(), v)) return bad();
        // A value with a bit outside the mask could never equal the masked flag word. For 0x4:0x5
        // the stray bit is 0x1, and the setting is refused.
        if (v & ~mask) {
            fprintf(stderr, "%s: Invalid value %u, having bits not included mask\n", name.c_str(), v);
            return false;
        }
        // Inserts at the sorted place and skips a value that is already there, so the list 1,0,1
        // adds just 0 and 1.
        auto it = std::lower_bound(values.begin(), values.end(), v);
        if (it == values.end() || *it != v) values.insert(it, v);
    }
    return true;
}

// Presets derived from this class are copied as a plain ReadFlagFilter, which behaves the same
// because they add nothing but constructor arguments.
ReadTransform* ReadFlagFilter::clone(FAHandle*) const { return new ReadFlagFilter(name, mask, values); }

void ReadFlagFilter::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "  %s option supports one flag mask against one or multiple values\n", n);
    fprintf(stderr, "  that reads will pass through if (mask & flag) is one of the listed values.\n");
    fprintf(stderr, "  Multiple %s will be applied one by one in order.\n", n);
    fprintf(stderr, "  Exmaples:\n");
    fprintf(stderr, "  1. Proper paired reads only\n");
    fprintf(stderr, "\t--%s 0x2:0x2\n", n);
    fprintf(stderr, "  2. No unmapped or mate unmapped\n");
    fprintf(stderr, "\t--%s 12:0\n", n);
    fprintf(stderr, "\n  BAM flag description:\n");
    printReadFlagTable(stderr);
}

bool AlgoFlagFilterModifier::parse(const char* text) {
    if (!text) return true;
    // A new text replaces the earlier rules, whereas a null text leaves them alone.
    rules.clear();
    // Pairs rather than a map, because a key may repeat and the order decides the result:
    // drop=all,pass=READ1 keeps the READ1 reads, while pass=READ1,drop=all keeps none.
    std::vector<std::pair<std::string, std::string>> items;
    split_to_pairs(text, ",", "=", items);
    bool ok = true;
    for (const auto& item : items) {
        const std::string& key = item.first;
        if (key != "pass" && key != "drop") {
            readfilter::unknownOption(name, key);
            ok = false;
            continue;
        }
        std::vector<std::string> pieces;
        split_string(item.second.c_str(), "+", pieces);
        uint32_t b = 0;
        if (pieces.empty()) {
            fprintf(stderr, "%s: Empty %s\n", name.c_str(), key.c_str());
            ok = false;
        }
        for (const std::string& p : pieces) {
            if (p == "all") {
                if (pieces.size() > 1) {
                    fprintf(stderr, "%s: \"all\" cannot be combined with other flags with \"+\"\n",
                            name.c_str());
                    ok = false;
                }
                // Cut to ALL_FLAGS when the rule is stored, which is the value fold takes as a
                // change of mode.
                b = 0xffffffffu;
                continue;
            }
            uint32_t v;
            if (!flagPiece(p, v)) {
                fprintf(stderr, "%s: Unknown bam flag value %s\n", name.c_str(), p.c_str());
                ok = false;
                continue;
            }
            b |= v;
        }
        // The first member is true for a pass rule. Bits above the SAM flags are dropped here, so
        // 0x10400 counts as 0x400.
        rules.emplace_back(key == "pass", b & ALL_FLAGS);
    }
    // Folding starts in drop mode with no bits, the state that keeps each read, and the rules then
    // alter it.
    dropMode = true;
    bits = 0;
    fold(rules, dropMode, bits);
    return ok;
}

// Each rule acts on the state left by those before it. From an empty drop mode, drop=DUP+QCFAIL
// gives 0x600, and a following pass=DUP takes 0x400 out again and leaves 0x200.
void AlgoFlagFilterModifier::fold(const Rules& rs, bool& drop, uint32_t& b) {
    for (const auto& r : rs) {
        bool pass = r.first;
        // Rules for all flags clear the bits and set the mode: pass=all becomes drop mode with
        // nothing to drop, and drop=all becomes pass mode with nothing accepted. Naming all twelve
        // flags has the same effect as "all".
        if (r.second == ALL_FLAGS) {
            b = 0;
            drop = pass;
        } else if (drop != pass) {
            // A drop rule in drop mode, or a pass rule in pass mode.
            b |= r.second;
        } else {
            // A pass rule in drop mode, or a drop rule in pass mode, takes its bits back out of
            // the set.
            b &= ~r.second;
        }
    }
}

ReadTransform* AlgoFlagFilterModifier::clone(FAHandle*) const {
    AlgoFlagFilterModifier* c = new AlgoFlagFilterModifier(name);
    // The folded mode and bits are copied along with the rules, so the copy does not have to parse
    // or fold again.
    c->rules = rules;
    c->dropMode = dropMode;
    c->bits = bits;
    return c;
}

namespace {
void printRuleHelp(const char* n) {
    fprintf(stderr,
            "  %s option supports any combinations of drop and pass,\n"
            "  separated by ',', while drop/pass value could be 'all' or \n"
            "  combination of bam flags separated by '+'.\n"
            "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n", n);
    printReadFlagTable(stderr);
}
} // namespace

void AlgoFlagFilterModifier::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,drop=xxx,pass=yyy\n\n", n);
    printRuleHelp(n);
}

uint32_t parseReadFlagMask(uint32_t current, const char* text, uint32_t fixed) {
    AlgoFlagFilterModifier m("read_flag_mask");
    if (!m.parse(text))
        throw InvalidArgument(format_error("%s: Invalid value \"%s\"\n", "read_flag_mask", text ? text : ""));
    uint32_t result = current;
    // No rules, as after a null text, leave the mask unchanged.
    if (!m.rules.empty()) {
        bool drop = true;
        // Starts from the current mask in drop mode, so the rules amend it: with current 0x704 and
        // nothing fixed, pass=DUP gives 0x304.
        uint32_t b = current;
        AlgoFlagFilterModifier::fold(m.rules, drop, b);
        // The result is a drop mask in either mode, so the accepted bits of pass mode are
        // inverted: drop=all,pass=READ1 ends with bits 0x40 and gives 0xfbf.
        uint32_t computed = drop ? b : (~b & ALL_FLAGS);
        // Fixed bits are taken from current whatever the rules say. With current 0x704 and fixed
        // 0x4, pass=all computes 0, yet 0x4 stays set.
        result = (current & fixed) | (computed & ~fixed);
    }
    // Only the presence of the variable counts, not its value, and the printed line does not
    // affect the result.
    if (getenv("PRINT_READ_FLAG_MASK")) {
        char letters[32];
        format_read_flags(result, letters);
        fprintf(stderr, "%s: %s\n", "read_flag_mask", letters);
    }
    return result;
}
