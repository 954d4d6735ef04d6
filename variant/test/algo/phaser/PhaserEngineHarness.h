/*
 * Sets up the reference, read cache and phasing stage once, then lets a test run engines on shards
 * of its choice. begin() fills the shared context and must come first, since it creates the engine
 * that window() uses; walk() calls it itself. Both load reads into the cache before the engine
 * sees the loci that need them. The context holds plain pointers into the harness, which therefore
 * has to outlive the engine.
 */
#ifndef TEST_ALGO_PHASER_PHASERENGINEHARNESS_H
#define TEST_ALGO_PHASER_PHASERENGINEHARNESS_H

// A phasing stage and its engine over one BAM, driven shard by shard and
// step by step as the driver's walker does, or window by window.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/phaser/VariantPhaser.h"
#include "algo/phaser/VariantPhaserEngine.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"

namespace phasertest {

struct EngineHarness {
    EngineHarness(const std::string& ref, const std::string& bam, const std::string& vcf,
                  std::vector<std::string> options, const std::string& out) {
        reference.reset(new FAHandle(ref.c_str()));
        inputs.push_back(BAMHandle::create(bam.c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.reference = reference.get();
        ctx.readCache = cache.get();
        reference->getContigs(contigs, contigIndex);
        std::vector<std::string> args = {"VariantPhaser", "-v", vcf};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(out);
        testutil::ArgVector v(args);
        // optind is getopt's global position; without the reset, a second harness in the same
        // process would start parsing where the last one stopped.
        optind = 1;
        stage.reset(new VariantPhaser(ctx, v.argc(), v.argv()));
    }
    ~EngineHarness() {
        // The engine goes before the stage that made it, and both before the cache they reach
        // through ctx. The BAM handles are plain pointers owned here, so they are deleted last.
        engine.reset();
        stage.reset();
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }

    // A fresh engine on the shard [start, end) of contig, initialised.
    VariantPhaser::Engine& begin(const char* contig, Locus start, Locus end) {
        // at() throws for a contig name the reference lacks, instead of adding an entry for it.
        const Contig& c = contigs[size_t(contigIndex.at(contig))];
        ctx.shard.contig = c.name;
        ctx.shard.start = start;
        ctx.shard.end = end;
        ctx.contig = &c;
        cache->setContig(c.name);
        engine.reset(static_cast<VariantPhaser::Engine*>(stage->newEngine(ctx)));
        engine->init();
        return *engine;
    }
    // One walk window with the reads it needs loaded.
    void window(Locus b, Locus e) {
        cache->load(engine->readVariantTracker.getStart(), e);
        engine->execLoci(b, e);
    }
    // The shard walked as the driver walks it; the engine's result.
    std::unique_ptr<VariantPhaser::Result> walk(const char* contig, Locus start, Locus end,
                                                PHASER::LociObserver* observer = nullptr, Locus step = 1000) {
        begin(contig, start, end);
        engine->observer = observer;
        const Locus length = ctx.contig->length;
        Locus lo = engine->start, hi = std::min(engine->end, length);
        for (Locus s = start; s < end; s += step) {
            const Locus e = std::min(s + step, end);
            // The engine may need reads past the shard's end, and each step keeps that same
            // margin: with end 5000, hi 5300 and e 2000, reads are loaded up to 2300.
            Locus limit = hi - end + e;
            if (e >= length) limit = Interval::kContigEnd;
            if (lo < limit) cache->load(lo, limit);
            engine->exec(s, e);
            // exec() can move the engine's start, and the next load begins from there.
            lo = engine->start;
        }
        return std::unique_ptr<VariantPhaser::Result>(static_cast<VariantPhaser::Result*>(engine->done()));
    }

    std::unique_ptr<FAHandle> reference;
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    AlgoContext ctx;
    std::unique_ptr<VariantPhaser> stage;
    std::unique_ptr<VariantPhaser::Engine> engine;
};

}  // namespace phasertest

#endif
