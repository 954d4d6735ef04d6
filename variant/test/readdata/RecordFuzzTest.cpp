/*
 * Damages a valid record in one of four ways per round and passes it to bam1_validate(). Records
 * that are accepted go to touch(), which reads them through the accessors and converts them back,
 * so a check that validation lacks shows up as a bad access or a failed expectation.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "ReadsTestUtil.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

using namespace readstest;

namespace {

// Exercises every accessor of a record that passed validation.
void touch(const bam1_t* b) {
    BAMRead r(b, nullptr, 0);
    // Writes to a volatile must be carried out, so the compiler cannot drop the reads that feed
    // it.
    volatile int sink = 0;
    const char* s = r.getBases();
    for (int i = 0; i < r.len; ++i) sink += s[i] + r.getQuals()[i];
    try { if (r.getBI()) sink += 1; } catch (...) {}
    Read::AlignIter it;
    r.initAlignIter(it, 0, 0xffffffffu, 0x8000001f);
    while (r.nextAlignIter(it)) sink += it.qend;
    int a, c;
    r.getSoftClips(a, c);
    r.countClippedQuals(a, c, 10);
    r.getAlignment(0, 0xffffffffu, a, c);
    char buf[64];
    for (const uint8_t *p = bam1_aux(b), *e = b->data + b->data_len; p < e;) {
        bam1_aux_format(buf, sizeof buf, p);
        p += bam1_aux_field_size(p, e);
    }
    // A read made from an accepted record must convert back to a record that validates too. Its
    // data buffer belongs to this function afterwards.
    bam1_t out = {};
    r.toBam(&out);
    EXPECT_EQ(bam1_validate(&out), 0);
    free(out.data);
    (void)sink;
}

} // namespace

TEST(RecordFuzzTest, RandomAndTruncatedRecords) {
    // The fixed seed gives the same records on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    RecSpec s;
    s.cigar = "3S20M2I5M3D10M1H";
    BamPtr base = makeRecord(s);
    int32_t v = 5;
    bam1_aux_append(base.get(), "NM", 'i', 4, &v);
    bam1_aux_append(base.get(), "RG", 'Z', 3, "g1");
    uint8_t arr[] = {'s', 2, 0, 0, 0, 1, 0, 2, 0};
    bam1_aux_append(base.get(), "XB", 'B', sizeof arr, arr);
    ASSERT_EQ(bam1_validate(base.get()), 0);
    int valid = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        bam1_t b = {};
        int len = base->data_len;
        b.data = (uint8_t*)malloc(len);
        memcpy(b.data, base->data, len);
        b.core = base->core;
        b.l_aux = base->l_aux;
        b.data_len = len;
        b.m_data = len;
        switch (iter % 4) {
        case 0:  // truncated
            b.data_len = rng() % (len + 1);
            // len - base->l_aux is the size of everything before the aux fields, so l_aux turns
            // negative when the cut falls ahead of them.
            b.l_aux = b.data_len - (len - base->l_aux);
            break;
        case 1:  // flipped data bytes
            for (int k = 0; k < 4; ++k) b.data[rng() % len] ^= (uint8_t)(1u << (rng() % 8));
            break;
        case 2: {  // random core fields
            uint8_t* c = (uint8_t*)&b.core;
            c[rng() % sizeof b.core] = (uint8_t)rng();
            break;
        }
        default:  // random bytes throughout
            for (int k = 0; k < len; ++k) b.data[k] = (uint8_t)rng();
            break;
        }
        if (bam1_validate(&b) == 0) {
            ++valid;
            touch(&b);
        }
        free(b.data);
    }
    // Without this the test would pass even if validation refused every record and touch() never
    // ran.
    EXPECT_GT(valid, 0);
}
