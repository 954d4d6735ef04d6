/*
 * Builds in-memory BAM reads for tests: single reads with an optional tag and a read group, or
 * pairs with chosen bases beside a random reference. Both builders fill a RecSpec, turn it into a
 * record and wrap that in a BAMRead kept in owned. The lists and pairs hold raw pointers into
 * owned, so they are good only while the group lives. tagOf reads a tag back as text for
 * comparison.
 */
#ifndef QUANDREL_TEST_ALGO_UMI_UMITESTUTIL_H
#define QUANDREL_TEST_ALGO_UMI_UMITESTUTIL_H

// Reads with UMI tags built in memory for the UMI unit tests.

#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "readdata/BAMRead.h"
#include "readdata/ReadGroup.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

namespace umitest {

struct Reads {
    ReadGroup rg{"A", 0};
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;

    // tag "" adds no tag; a tag type other than 'Z' stores the number 7.
    BAMRead* add(const std::string& name, int flag, int pos, const char* umi, const std::string& cigar = "10M",
                 char type = 'Z', const char* tag = "RX", int mpos = -1, uint8_t qual = 30) {
        readstest::RecSpec s;
        s.name = name;
        s.flag = flag;
        s.pos = pos;
        s.cigar = cigar;
        // A negative mpos, the default, leaves the mate without a contig; otherwise the mate lies
        // on contig 0.
        s.mtid = mpos >= 0 ? 0 : -1;
        s.mpos = mpos;
        std::vector<uint32_t> cig = readstest::parseCigar(cigar);
        s.qual.assign((size_t)cigar_query_len((int)cig.size(), cig.data()), qual);
        readstest::BamPtr b = readstest::makeRecord(s);
        // Only a null umi leaves the tag out; a string is stored together with its terminating
        // NUL, hence the + 1.
        if (umi) {
            if (type == 'Z') {
                bam1_aux_append(b.get(), tag, 'Z', (int)strlen(umi) + 1, umi);
            } else {
                // The text of umi is ignored here, and the stored type is 'i' whatever other
                // letter was passed.
                const int32_t v = 7;
                bam1_aux_append(b.get(), tag, 'i', 4, &v);
            }
        }
        owned.emplace_back(new BAMRead(b.get(), &rg, 0));
        list.push_back(owned.back().get());
        return owned.back().get();
    }
};

// Reads with given bases in pairs over a random reference, and the reads a
// realignment makes (deleted with the group).
struct PairGroup {
    std::string ref;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<std::pair<BAMRead*, BAMRead*>> pairs;
    // Freed by the destructor, so a pointer from owned must not be put here.
    std::vector<BAMRead*> made;
    PairGroup(uint32_t seed, int refLen) {
        std::mt19937 rng(seed);
        for (int i = 0; i < refLen; ++i) ref += "ACGT"[rng() % 4];
    }
    ~PairGroup() {
        for (BAMRead* r : made) delete r;
    }
    BAMRead* read(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& seq,
                  int qual = 30) {
        readstest::RecSpec s;
        s.name = name;
        s.flag = flag;
        s.pos = pos;
        s.cigar = cigar;
        s.seq = seq;
        // The length follows seq, not the CIGAR, so the caller must keep the two in agreement.
        s.qual.assign(seq.size(), (uint8_t)qual);
        readstest::BamPtr b = readstest::makeRecord(s);
        owned.emplace_back(new BAMRead(b.get(), nullptr, 0));
        return owned.back().get();
    }
    void add(BAMRead* a, BAMRead* b) { pairs.push_back({a, b}); }
};

inline std::string tagOf(const bam1_t* b, const char* tag) {
    const uint8_t* s = bam1_aux_get(b, tag);
    if (!s) return "-";
    if (*s == 'Z') return std::string((const char*)s + 1);
    return std::to_string(bam1_aux2i(s));
}

} // namespace umitest

#endif
