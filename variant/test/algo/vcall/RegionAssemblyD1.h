#ifndef TEST_ALGO_VCALL_REGIONASSEMBLYD1_H
#define TEST_ALGO_VCALL_REGIONASSEMBLYD1_H

// The haplotype caller's engine over stretches of the shared D1 sample: it
// scans for activity, cuts regions and builds their tasks as a shard does,
// and the tasks are assembled (on a pool when threads > 1) and kept for the
// test instead of being called.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HaplotyperFixture.h"
#include "TestUtil.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/RegionAssembly.h"
#include "base/thread_coop.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"

namespace d1asm {

const std::string kData = QUANDREL_SHARED_DATA;

struct Stretch {
    const char* contig;
    Locus start, end;  // 0-based, half-open
};
// Where D1 has reads.
const Stretch kD1Stretches[] = {{"chr20_10M", 1500000, 1700000}, {"ecoli_MG1655", 2000000, 2200000}};

// One truth allele in VCF form.
struct TruthAllele {
    std::string contig;
    Locus pos;  // 0-based
    std::string ref, alt;
    bool snp() const { return ref.size() == 1 && alt.size() == 1; }
};

inline std::vector<TruthAllele> truthAlleles(const std::string& vcf = kData + "/D1/truth.vcf.gz") {
    std::vector<TruthAllele> out;
    for (const std::string& l : testutil::lines(testutil::peer("bcftools query -f '%CHROM %POS %REF %ALT\\n' " + vcf))) {
        std::istringstream in(l);
        std::string contig, ref, alts;
        long pos = 0;
        if (!(in >> contig >> pos >> ref >> alts)) continue;
        std::stringstream a(alts);
        for (std::string alt; std::getline(a, alt, ',');) out.push_back(TruthAllele{contig, Locus(pos - 1), ref, alt});
    }
    return out;
}

// The engine of a stage built from args over D1 (or another BAM of the
// shared data on the same reference).
class Harness {
public:
    explicit Harness(const std::vector<std::string>& args, const char* stage = "Haplotyper",
                     const std::string& bam = kData + "/D1/D1.bam") {
        fa_.reset(new FAHandle((kData + "/ref/ref.fa.gz").c_str()));
        inputs_.push_back(BAMHandle::create(bam.c_str(), nullptr, 1));
        cache_.reset(new ReadCache(inputs_, modifiers_));
        ctx_.reference = fa_.get();
        ctx_.readCache = cache_.get();
        ctx_.commandLine = "driver -i D1.bam";
        stage_ = hcfixture::newStage(ctx_, args, dir_.file("out.vcf"), stage);
    }
    ~Harness() {
        for (BAMHandle* h : inputs_) delete h;
    }

    // Every region of the stretch as a task, assembled, in region order;
    // the engine's histograms in *hist when given. Before its tasks are
    // added, beforeAdd sees the pool; afterAdd sees the engine once they are.
    std::vector<std::unique_ptr<Haplotyper::AssemblyTask>> assemble(
        const Stretch& s, int threads, AssemblyHistograms* hist = nullptr,
        const std::function<void(thread_coop&)>& beforeAdd = nullptr,
        const std::function<void(Haplotyper::Engine&)>& afterAdd = nullptr) {
        thread_coop pool;
        if (threads > 1) pool.start(threads);
        if (beforeAdd) beforeAdd(pool);
        ctx_.pool = threads > 1 ? &pool : nullptr;
        ctx_.contig = cache_->setContig(s.contig);
        ctx_.shard.contig = s.contig;
        ctx_.shard.start = s.start;
        ctx_.shard.end = s.end;
        std::unique_ptr<Haplotyper::Engine> engine(static_cast<Haplotyper::Engine*>(stage_->newEngine(ctx_)));
        engine->init();
        const Locus lo = s.start > 1000 ? s.start - 1000 : 0, hi = s.end + 1000;
        cache_->load(lo, hi);
        engine->scanLoci(s.start, s.end);
        engine->tracker.flush(s.end);
        unsigned rs = 0, re = 0;
        std::vector<Interval> pieces;
        while (engine->tracker.popRegion(rs, re, 50, unsigned(engine->param.max_region_size))) {
            splitByIntervals(ctx_.shard, Interval(s.contig, rs, re), engine->param.max_region_size, pieces);
            for (const Interval& piece : pieces) engine->addRegion(piece);
        }
        if (afterAdd) afterAdd(*engine);
        std::vector<std::unique_ptr<Haplotyper::AssemblyTask>> out;
        for (auto& task : engine->pendingTasks) {
            if (task->hasFuture)
                task->future.get();
            else if (task->state == 0)
                engine->assembleTask(*task);
            cache_->giveBack(task->reads);
            if (task->region.start < task->region.end) out.push_back(std::move(task));
        }
        engine->pendingTasks.clear();
        if (hist) *hist = engine->histograms;
        engine.reset();
        if (threads > 1) pool.stop();
        ctx_.pool = nullptr;
        return out;
    }

private:
    testutil::TempDir dir_{"hcasm"};
    std::unique_ptr<FAHandle> fa_;
    std::vector<BAMHandle*> inputs_;
    std::vector<ReadGroupModifier*> modifiers_;
    std::unique_ptr<ReadCache> cache_;
    AlgoContext ctx_;
    std::unique_ptr<Haplotyper> stage_;
};

// A task's windows and trimmed haplotypes as text.
inline std::string taskText(const Haplotyper::AssemblyTask& t) {
    std::string s = t.region.toString() + " " + t.trimmedRegion.toString() + " " + t.trimmedPadded.toString() + "\n";
    for (const auto& h : t.haplotypes)
        s += "  " + std::string(h->bases, h->len) + " " + formatCigar(h->cigar) + " " + h->loc.toString() +
             (h->isRef ? " ref\n" : "\n");
    return s;
}

// The task's padded reference over [w0, w1) with ref at pos replaced by
// alt; empty when the allele or the span does not fit.
inline std::string applied(const Haplotyper::AssemblyTask& t, Locus w0, Locus w1, Locus pos, const std::string& ref,
                           const std::string& alt) {
    const Locus S = t.padded.start;
    if (w0 < S || w1 > S + t.refBases.size() || pos < w0 || pos + ref.size() > w1) return "";
    const char* R = t.refBases.data();
    return std::string(R + (w0 - S), pos - w0) + alt + std::string(R + (pos + ref.size() - S), w1 - pos - ref.size());
}

struct Recall {
    int regions = 0, haplotypes = 0;
    int snps = 0, snpHits = 0, indels = 0, indelHits = 0, outside = 0;
    std::string misses;
};

// Truth alleles inside the active regions of D1 that some trimmed
// haplotype's event reproduces (the same bases around the site, so an indel
// placed elsewhere in a repeat still counts).
inline Recall assemblyRecall(int assembleMode, int threads = 4, const char* stage = "Haplotyper",
                             std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--assemble_mode", std::to_string(assembleMode)});
    Harness h(args, stage);
    const std::vector<TruthAllele> truth = truthAlleles();
    Recall r;
    for (const Stretch& s : kD1Stretches) {
        const auto tasks = h.assemble(s, threads);
        for (const auto& t : tasks) {
            ++r.regions;
            r.haplotypes += int(t->haplotypes.size());
        }
        for (const TruthAllele& a : truth) {
            if (a.contig != s.contig) continue;
            const Haplotyper::AssemblyTask* in = nullptr;
            for (const auto& t : tasks)
                if (a.pos >= t->region.start && a.pos < t->region.end) in = t.get();
            if (!in) {
                ++r.outside;
                continue;
            }
            const Locus w0 = a.pos > 25 ? a.pos - 25 : 0, w1 = a.pos + Locus(a.ref.size()) + 25;
            const std::string want = applied(*in, w0, w1, a.pos, a.ref, a.alt);
            Haplotype ref(in->refBases.data(), in->refBases.size(),
                          GenomeLoc(in->padded.contig, int32_t(in->padded.start), int32_t(in->padded.end)), true);
            ref.cigar.add(uint32_t(in->refBases.size()), CIGAR_M);
            bool hit = false;
            std::vector<Event> events;
            for (const auto& hap : in->haplotypes) hap->getEvents(ref, events, 0);
            for (const Event& e : events) {
                const Locus p = Locus(e.loc.start);
                const std::string eref(in->refBases.data() + (p - in->padded.start), size_t(e.loc.stop - e.loc.start));
                hit = hit || (!want.empty() && applied(*in, w0, w1, p, eref, e.allele()) == want);
            }
            (a.snp() ? r.snps : r.indels) += 1;
            (a.snp() ? r.snpHits : r.indelHits) += hit;
            if (!hit)
                r.misses += " " + a.contig + ":" + std::to_string(a.pos + 1) + ":" + a.ref + ">" + a.alt + " in " +
                            in->region.toString() + "(" + std::to_string(in->haplotypes.size()) + " haps)";
        }
    }
    return r;
}

// Prints the recall of a stage's region assembly on D1 and checks it:
// nearly every truth site lies in an active region, 99% of the SNP and 95%
// of the indel alleles there are among the trimmed haplotypes' events.
inline void expectRecall(int assembleMode, const char* stage = "Haplotyper",
                         const std::vector<std::string>& args = {}) {
    const Recall r = assemblyRecall(assembleMode, 4, stage, args);
    printf("%s assemble_mode %d: %d regions, %d trimmed haplotypes; truth SNPs %d/%d, indels %d/%d, %d outside "
           "active regions; missed:%s\n",
           stage, assembleMode, r.regions, r.haplotypes, r.snpHits, r.snps, r.indelHits, r.indels, r.outside,
           r.misses.c_str());
    EXPECT_GT(r.snps + r.indels, 380);
    EXPECT_GE(r.snpHits, 0.99 * r.snps) << r.misses;
    EXPECT_GE(r.indelHits, 0.95 * r.indels) << r.misses;
}

}  // namespace d1asm

#endif
