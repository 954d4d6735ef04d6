/*
 * Finds a read's 5' coordinate from its strand and clips, and its strand digit from a tag.
 */
#include "algo/umi/UmiReadEnds.h"

#include <cstring>

#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

int64_t get_5prime_pos(const Read* r, bool unclipped) {
    int head = 0, tail = 0;
    if (unclipped) r->getSoftClips(head, tail);
    // end is exclusive: a reverse read with end 150 and a 5-base trailing clip gives 149, or 154
    // unclipped.
    if (r->flag & BAM_FREVERSE) return (int64_t)r->end - 1 + tail;
    return (int64_t)r->pos - head;
}

int32_t get_umi_strand(const BAMRead* r, const std::string& tag) {
    if (!r || !r->bam || tag.size() != 2) return -1;
    const uint8_t* s = r->auxGet(tag.c_str());
    if (!s || (*s != 'Z' && *s != 'H')) return -1;
    const char* v = (const char*)s + 1;
    const size_t n = strlen(v);
    // An empty value has no last character to read.
    if (!n) return -1;
    return (int32_t)(int8_t)(v[n - 1] - '0');
}
