/*
 * Parses one read-group replacement option and applies it to raw records. The constructor does all
 * the checking and throws on a bad value, so filter() can rely on two non-empty IDs and only
 * compares and rewrites the tag in place.
 */
#include "readdata/ReadGroupModifier.h"

#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: Empty option", "%s: Invalid option \"%s\"", "%s: Invalid option \"%s\", no ID for readgroup %s");

namespace {
const char* const kOption = "--replace_rg";
}

ReadGroupModifier::ReadGroupModifier(const char* value, int input) : RawReadFilter("ReadGroupModifier"), input_(input) {
    if (!value || !*value) throw InvalidArgument(format_error("%s: Empty option", kOption));
    const char* eq = strchr(value, '=');
    // The first '=' splits the value and later ones stay in the fields; an empty side is refused.
    if (!eq || eq == value || !eq[1]) throw InvalidArgument(format_error("%s: Invalid option \"%s\"", kOption, value));
    oldId_.assign(value, eq - value);
    std::string text;
    for (const char* p = eq + 1; *p; ++p) {
        if (p[0] == '\\' && p[1] == 't') {
            text += '\t';
            ++p;
        } else {
            text += *p;
        }
    }
    if (text.compare(0, 4, "@RG\t") == 0) text.erase(0, 4);
    // Fields are TAB-separated TAG:VALUE pairs.
    size_t start = 0;
    // The <= lets an empty last field reach the check, so a trailing tab is refused.
    while (start <= text.size()) {
        size_t tab = text.find('\t', start);
        if (tab == std::string::npos) tab = text.size();
        std::string field = text.substr(start, tab - start);
        if (field.size() < 3 || field[2] != ':' || !isalpha((unsigned char)field[0]))
            throw InvalidArgument(format_error("%s: Invalid option \"%s\"", kOption, value));
        if (field.compare(0, 3, "ID:") == 0) newId_ = field.substr(3);
        start = tab + 1;
    }
    if (newId_.empty())
        throw InvalidArgument(format_error("%s: Invalid option \"%s\", no ID for readgroup %s", kOption, value,
                                           oldId_.c_str()));
    line_ = "@RG\t" + text;
}

bam1_t* ReadGroupModifier::filter(bam1_t* record, int input) {
    if (input != input_ || oldId_ == newId_) return record;
    uint8_t* rg = bam1_aux_get(record, "RG");
    // The tag data starts with its type byte, so the text begins one byte further on.
    if (!rg || *rg != 'Z' || strcmp((const char*)rg + 1, oldId_.c_str()) != 0) return record;
    // The length includes the terminating NUL: "rg2" is passed as 4 bytes.
    bam1_aux_update(record, "RG", 'Z', (int)newId_.size() + 1, newId_.c_str());
    return record;
}
