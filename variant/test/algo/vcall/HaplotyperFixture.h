/*
 * Turns short read descriptions into a BAM file and runs single steps of the calling engine on it,
 * so that a test can look at the engine's buffers position by position. SetUp writes the
 * reference; load writes the reads and builds input handles, cache, stage and engine in that
 * order; activity or refConfidence then fills the buffers that depth and marked read. The reads
 * are borrowed from the cache and go back to it before it is destroyed. load has to run before any
 * engine call.
 */
#ifndef TEST_ALGO_VCALL_HAPLOTYPERFIXTURE_H
#define TEST_ALGO_VCALL_HAPLOTYPERFIXTURE_H

// A haplotype caller's engine over a BAM written by the test on a made-up
// 3,000-base contig "c1", for checking its per-position computations.

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamTestUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace hcfixture {

// One read: 0-based start, CIGAR (S and I take bases from ref too: a soft
// clip copies the reference before the start), substitutions by 0-based
// reference position.
struct R {
    int start;
    std::string cigar = "100M";
    std::map<int, char> subs = {};
    char qual = '?';  // 30
    int flag = 0;
    int mpos = -1;
    int isize = 0;
    std::map<int, char> quals = {};  // by read offset
    std::string name = {};  // empty: "r" and the read's serial number
};

// The stage of `driver ... --algo <stage> args out`: the Haplotyper or a
// caller built on it.
inline std::unique_ptr<Haplotyper> newStage(AlgoContext& ctx, std::vector<std::string> args, const std::string& out,
                                            const char* stage = "Haplotyper") {
    // The stage name takes the place of the program name in argv[0], and the output path goes
    // last, after the options.
    args.insert(args.begin(), stage);
    args.push_back(out);
    testutil::ArgVector v(args);
    // The cast gives null when the registered stage is neither a Haplotyper nor derived from one.
    return std::unique_ptr<Haplotyper>(
        dynamic_cast<Haplotyper*>(algoRegistry().at(stage)->create(ctx, v.argc(), v.argv())));
}

class Fixture : public testing::Test {
protected:
    static const int kContig = 3000;

    void SetUp() override {
        uint32_t x = 4242;
        ref.resize(kContig);
        for (char& c : ref) {
            // The fixed seed gives the same reference on each run. Bases come from bits 16 and 17
            // because the lowest bits of such a generator repeat after a few steps.
            x = x * 1103515245u + 12345u;
            c = "ACGT"[(x >> 16) & 3];
        }
        std::string fa = ">c1\n";
        for (int i = 0; i < kContig; i += 60) fa += ref.substr(size_t(i), 60) + "\n";
        testutil::writeFile(dir.file("ref.fa"), fa);
        testutil::run("samtools faidx " + dir.file("ref.fa"));
    }
    void TearDown() override {
        // Reads go back while the cache still exists, and the input handles are deleted last
        // because the cache was built on them.
        if (cache) cache->giveBack(reads);
        engine.reset();
        stage.reset();
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
        inputs.clear();
    }

    std::string sam(const std::vector<R>& rs) const {
        std::string s = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(kContig) +
                        "\n@RG\tID:ra\tSM:A\n";
        int serial = 0;
        for (const R& r : rs) {
            std::string seq;
            int p = r.start;
            std::istringstream c(r.cigar);
            int n;
            char op;
            while (c >> n >> op) {
                if (op == 'M' || op == 'S' || op == 'I') {
                    // A leading clip reaches back from the start: 5S95M at 100 copies 95 to 99,
                    // then 100 to 194. A trailing clip or an insertion copies forward from p, so a
                    // read must leave room for both inside the contig.
                    const int from = op == 'S' && seq.empty() ? p - n : p;
                    for (int k = 0; k < n; ++k) {
                        auto it = r.subs.find(from + k);
                        seq += it == r.subs.end() ? ref[size_t(from + k)] : it->second;
                    }
                    // An insertion leaves p alone: in 50M3I50M at 100 it copies 150 to 152 and the
                    // next M starts at 150 again, so a substitution at 150 shows up in both.
                    if (op == 'M') p += n;
                } else if (op == 'D') {
                    p += n;
                }
            }
            std::string q(seq.size(), r.qual);
            // Offsets count clipped and inserted bases too and must lie inside the read.
            for (const auto& e : r.quals) q[size_t(e.first)] = e.second;
            // Named reads use up a number as well: an unnamed read after two named ones is r3.
            const std::string serialName = "r" + std::to_string(++serial);
            s += (r.name.empty() ? serialName : r.name) + "\t" + std::to_string(r.flag) + "\tc1\t" +
                 std::to_string(r.start + 1) + "\t60\t" + r.cigar + "\t" + (r.mpos >= 0 ? "=" : "*") + "\t" +
                 std::to_string(r.mpos + 1) + "\t" + std::to_string(r.isize) + "\t" + seq + "\t" + q +
                 "\tRG:Z:ra\n";
        }
        return s;
    }

    // Writes the reads, builds the stage with args and its engine, and
    // fetches every read into `reads`.
    void load(const std::vector<R>& rs, std::vector<std::string> args = {}) {
        const std::string bam = dir.file("in" + std::to_string(++serial_) + ".bam");
        ASSERT_TRUE(bamtest::samToBam(sam(rs), bam));
        // On a second load the old objects go in the same order as in TearDown, before new ones
        // take their place.
        if (cache) cache->giveBack(reads);
        engine.reset();
        stage.reset();
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
        inputs.clear();
        fa.reset(new FAHandle(dir.file("ref.fa").c_str()));
        inputs.push_back(BAMHandle::create(bam.c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.reference = fa.get();
        ctx.readCache = cache.get();
        ctx.commandLine = "driver -i in.bam";
        stage = newStage(ctx, args, dir.file("out.vcf"), stageName);
        ctx.contig = cache->setContig("c1");
        ctx.shard.contig = "c1";
        ctx.shard.start = 0;
        ctx.shard.end = kContig;
        engine.reset(static_cast<Haplotyper::Engine*>(stage->newEngine(ctx)));
        cache->load(0, kContig);
        cache->fetch(0, kContig, 0, reads);
    }

    // Activity evidence over [b, m).
    void activity(Locus b, Locus m) {
        engine->resetLocusBuffers(int(m - b));
        engine->calcLocusLikelihoods(b, m, ref.data() + b, reads);
    }
    // Reference confidence over [a, e) from whole-read clips.
    void refConfidence(Locus a, Locus e) {
        clips.clear();
        makeReadClips(0, kContig, uint8_t(engine->param.min_base_qual), reads, clips, 2);
        linkMateClips(clips, 20, 0, 255);
        engine->resetLocusBuffers(int(e - a));
        engine->calcRefConfidence(a, e, a, kContig, ref.data() + a, clips, 6, 10);
    }
    // The top bit of an entry is the mark and the other 31 bits are the depth. Entry 0 belongs to
    // the first position of the last activity or refConfidence call, so b must be that call's
    // start.
    int depth(Locus b, Locus p) const { return engine->locusDepth[p - b] & 0x7fffffff; }
    bool marked(Locus b, Locus p) const { return engine->locusDepth[p - b] < 0; }

    const char* stageName = "Haplotyper";
    testutil::TempDir dir{"hcfix"};
    std::string ref;
    std::unique_ptr<FAHandle> fa;
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
    std::unique_ptr<Haplotyper> stage;
    std::unique_ptr<Haplotyper::Engine> engine;
    std::list<Read*> reads;
    std::vector<ReadClip> clips;

private:
    int serial_ = 0;
};

}  // namespace hcfixture

#endif
