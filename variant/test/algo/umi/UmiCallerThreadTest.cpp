// One consensus caller shared by eight threads gives the records it gives
// on one, and each thread's workspace goes with its thread. The records of
// every procedure (single reads, aligned and column consensus, soft-clip
// consensus, read pairs) pass ValidateSamFile.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "UmiCallerTestUtil.h"

using namespace callertest;

namespace {

// The group owns the reads, and the pairs only point into it, so they are valid as long as the
// group lives. An empty pair list marks a family to be called as single reads.
struct ThreadFamily {
    Group g;
    std::vector<std::pair<BAMRead*, BAMRead*>> pairs;
};

// Families of every kind at distinct loci: single reads, reads sharing one
// alignment, reads with indels and clips, and read pairs that overlap or
// not.
std::vector<std::unique_ptr<ThreadFamily>> families(int count) {
    // The fixed seed makes each call draw the same sequence, so the 120 families of one test equal
    // the first 120 of the other's 400.
    std::mt19937 rng(77);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<std::unique_ptr<ThreadFamily>> out;
    for (int f = 0; f < count; ++f) {
        out.emplace_back(new ThreadFamily);
        ThreadFamily& fam = *out.back();
        std::string truth;
        for (int i = 0; i < 60; ++i) truth += "ACGT"[pick(0, 3)];
        // Loci lie 500 apart and a family reaches at most 250 past its start (a mate at +200 with
        // 50 bases), so neighbours never overlap. The kind cycles with the index: family 6 is of
        // kind 2, family 7 of kind 3.
        const int pos = 1000 + 500 * f, kind = f % 4;
        const int n = kind == 0 ? 1 : pick(2, 9);
        for (int r = 0; r < n; ++r) {
            const std::string name = "f" + std::to_string(f) + "r" + std::to_string(r);
            std::string seq = truth.substr(0, 50), cigar = "50M";
            int p = pos;
            // The second draw is made only when the first fails, so about 1/3 of these reads carry
            // the deletion, 2/9 the clip and 4/9 align plainly.
            if (kind == 2 && pick(0, 2) == 0) {
                // Bases 20 and 21 of the truth are left out, which matches the 2D: 50 read bases
                // span 52 reference positions.
                seq = truth.substr(0, 20) + truth.substr(22, 30);
                cigar = "20M2D30M";
            } else if (kind == 2 && pick(0, 2) == 0) {
                // The position stays put because it names the first aligned base, not the first
                // clipped one.
                seq = "TTGCA" + truth.substr(0, 45);
                cigar = "5S45M";
            }
            std::vector<uint8_t> q(seq.size());
            for (size_t i = 0; i < seq.size(); ++i) {
                q[i] = (uint8_t)(pick(0, 4) ? 37 : 12);
                // The drawn base may equal the one it replaces, so about a quarter of these draws
                // change nothing.
                if (pick(0, 50) == 0) seq[i] = "ACGT"[pick(0, 3)];
            }
            if (kind == 3) {
                // Odd pairs overlap by 30 bases (50 - 20); even pairs leave a gap of 150 (200 -
                // 50).
                const int matePos = r % 2 ? pos + 20 : pos + 200;
                BAMRead* a = fam.g.add(name, 0x1 | 0x40 | 0x20, p, cigar, seq, q);
                BAMRead* b = fam.g.add(name, 0x1 | 0x80 | 0x10, matePos, "50M", truth.substr(10, 50),
                                       std::vector<uint8_t>(50, 30));
                // Later additions to the group may move its owning pointers but not the reads, so
                // these stay valid.
                fam.pairs.emplace_back(a, b);
            } else {
                fam.g.add(name, 0, p, cigar, seq, q);
            }
        }
    }
    return out;
}

// Every record of one family, as bytes.
std::string consensusOf(const UMIConsensusCaller& caller, ThreadFamily& f, int index) {
    // Frees the records on return, so their bytes are copied out first.
    Out out;
    ConsensusCounts st;
    const std::string name = "UMI-" + std::to_string(index);
    if (!f.pairs.empty())
        caller.callPairConsensus(name, UMIConsensusCaller::noWindow(), f.pairs, -1, out.recs, st, nullptr);
    else
        caller.callConsensus(name, UMIConsensusCaller::noWindow(), f.g.reads, nullptr, out.recs, st, nullptr);
    std::string bytes;
    for (bam1_t* b : out.recs) {
        bytes.append((const char*)&b->core, sizeof b->core);
        bytes.append((const char*)b->data, (size_t)b->data_len);
    }
    // The counts join the bytes, so a difference in them alone also fails the comparison.
    bytes += std::to_string(st.nobs) + "/" + std::to_string(st.nsub) + "/" + std::to_string(st.nins) + "/" +
             std::to_string(st.ndel);
    return bytes;
}

TEST(UmiCallerThreadTest, EightThreadsGiveTheRecordsOfOne) {
    Models m;
    UMIParam p;
    p.mode = 2;
    p.min_base_qual = 10;
    p.softclip_consensus_mode = 1;
    p.prepare();
    const UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
    std::vector<std::unique_ptr<ThreadFamily>> fams = families(400);
    // Sized up front, so each thread writes its own elements and nothing reallocates.
    std::vector<std::string> one(fams.size()), eight(fams.size());
    // Bases decoded once, before any thread reads them.
    for (auto& f : fams)
        for (BAMRead* r : f->g.reads) r->getBases();
    std::thread single([&] {
        for (size_t i = 0; i < fams.size(); ++i) one[i] = consensusOf(caller, *fams[i], (int)i);
    });
    single.join();
    // Taken after the single thread has joined, as a baseline that allows for workspaces already
    // alive elsewhere.
    const int before = ConsensusWorkspace::liveCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Stepping by 8 keeps threads off each other's families and slots. As 8 is a multiple
            // of 4, a thread meets one kind only: thread 3 takes 3, 11, 19, all pairs.
            for (size_t i = (size_t)t; i < fams.size(); i += 8) eight[i] = consensusOf(caller, *fams[i], (int)i);
        });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < fams.size(); ++i) EXPECT_EQ(eight[i], one[i]) << "family " << i;
    // Each thread's workspace ended with its thread.
    EXPECT_EQ(ConsensusWorkspace::liveCount(), before);
}

TEST(UmiCallerThreadTest, RecordsOfEveryProcedurePassValidation) {
    Models m;
    testutil::TempDir dir("umicallerval");
    Out all;
    std::vector<std::unique_ptr<ThreadFamily>> fams = families(120);
    for (int mode : {2, 10}) {
        UMIParam p;
        p.mode = mode;
        p.min_base_qual = 10;
        p.softclip_consensus_mode = 1;
        p.prepare();
        const UMIConsensusCaller caller(p, m.base.get(), m.indel.get());
        for (size_t i = 0; i < fams.size(); ++i) {
            ConsensusCounts st;
            // The mode is part of the name because both modes' records go into one BAM.
            const std::string name = "UMI-" + std::to_string(mode) + "-" + std::to_string(i);
            const size_t before = all.size();
            if (!fams[i]->pairs.empty())
                caller.callPairConsensus(name, UMIConsensusCaller::noWindow(), fams[i]->pairs, -1, all.recs, st, nullptr);
            else
                caller.callConsensus(name, UMIConsensusCaller::noWindow(), fams[i]->g.reads, nullptr, all.recs, st,
                                     nullptr);
            // Compares with the size before the call, so a family that yields no record stops the
            // test.
            ASSERT_GT(all.size(), before) << i;
        }
    }
    for (const bam1_t* b : all.recs) {
        // A missing tag reads as "-", of length 1, and so fails here for any longer record.
        EXPECT_EQ(ztag(b, "BI").size(), (size_t)b->core.l_qseq) << bam1_qname(b);
        EXPECT_EQ(ztag(b, "BD").size(), (size_t)b->core.l_qseq) << bam1_qname(b);
    }
    Header h({{"chrT", 1000000}});
    writeBam(dir / "all.bam", h, std::vector<const bam1_t*>(all.recs.begin(), all.recs.end()));
    // Mate fields are the template's until the stage fixes the pair up.
    EXPECT_EQ(validate(dir / "all.bam",
                       "IGNORE=MISSING_READ_GROUP IGNORE=RECORD_MISSING_READ_GROUP IGNORE=MATE_NOT_FOUND IGNORE=MISMATCH_MATE_ALIGNMENT_START "
                       "IGNORE=INVALID_INSERT_SIZE IGNORE=MISMATCH_FLAG_MATE_NEG_STRAND IGNORE=MATES_ARE_SAME_END "
                       "IGNORE=INVALID_FLAG_MATE_UNMAPPED IGNORE=MISMATCH_FLAG_MATE_UNMAPPED"),
              "");
}

} // namespace
