/*
 * Keeps or drops reads by comparing one aux tag, formatted as SAM text, with a condition string.
 * parse must succeed first, because it stores the condition and sizes the buffer that matches
 * writes into. Each clone gets its own buffer.
 */
#include "readdata/filters/ReadTagFilter.h"

#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"
#include "readdata/BAMRead.h"

ERROR_FORMATS("%s: tag missing\n", "%s: invalid tag %s\n");

bool ReadTagFilter::parse(const char* text) {
    if (!text) {
        fprintf(stderr, "%s: tag missing\n", name.c_str());
        return false;
    }
    if (*text == '-') {
        negate = true;
        ++text;
    } else if (*text == '+') {
        negate = false;
        ++text;
    }
    size_t n = strlen(text);
    // The length test comes first and guards the two index reads. Five characters, such as
    // "NM:i:", are the shortest condition.
    if (n <= 4 || text[2] != ':' || text[4] != ':') {
        fprintf(stderr, "%s: invalid tag %s\n", name.c_str(), text);
        return false;
    }
    condition = text;
    text_.assign(n + 1, 0);
    return true;
}

bool ReadTagFilter::matches(const Read* read) {
    if (!dynamic_cast<const BAMRead*>(read) || !read->bam) return false;
    const uint8_t* s = bam1_aux_get(read->bam, condition.c_str());
    if (!s) return false;
    int n = (int)condition.size();
    // Only the first n characters are ever compared: format into n + 1 bytes
    // and judge by the full length.
    int full = bam1_aux_format(text_.data(), n + 1, s - 2);
    if (full == n) return memcmp(text_.data(), condition.data(), n) == 0;
    // Only an empty VALUE may match a longer text: "NM:i:" accepts NM:i:12, but "NM:i:1" does not.
    if (full > n && n == 5) return memcmp(text_.data(), condition.data(), 5) == 0;
    return false;
}

// A read without the tag, or without a BAM record, does not match, so negation keeps it.
Read* ReadTagFilter::filter(Read* read) { return matches(read) != negate ? read : nullptr; }

ReadTransform* ReadTagFilter::clone(FAHandle*) const {
    ReadTagFilter* c = new ReadTagFilter(name);
    c->condition = condition;
    c->negate = negate;
    c->text_.assign(condition.size() + 1, 0);
    return c;
}

void ReadTagFilter::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,[-]TAG:TYPE:VALUE\n", n);
    fprintf(stderr, "\n");
}
