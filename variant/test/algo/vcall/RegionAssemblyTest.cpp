// Region assembly of the haplotype caller on small made-up regions: which
// assemblers run, the haplotypes of given alleles, trimming limits, debug
// selection and output, and the assembly histograms.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "HaplotyperFixture.h"
#include "TestUtil.h"
#include "algo/assembler/Cigar.h"
#include "algo/vcall/RegionAssembly.h"
#include "base/TimerStats.h"

namespace {

using hcfixture::R;

// Checks which assemblers are chosen for a region and what they leave in its task. The choice is
// first tested alone as a table of modes, depths and given alleles. The other tests share a
// fixture: load puts reads into it, task cuts a padded window with its clips and reference bases,
// and assembleRegion or buildGivenHaplotypes runs on that task. Results are read from the task's
// haplotypes, trimmed windows and state, and from side effects: timer call counts, stderr and the
// engine's histograms. Debug output is steered by an environment variable, which takes effect when
// callerDebugLoci().load() is called after setting it.
TEST(RegionAssemblyChoice, ModeTable) {
    // Passed as the depth threshold. Rows with deep - 1 and deep lie on its two sides: mode 1
    // keeps the local assembler at 9999 and moves to the feature graph at 10000, so the limit
    // itself counts as deep.
    const int deep = 10000;
    const struct {
        int mode, depth;
        bool given;
        // The fallback is apart from fg: mode 4 below the threshold expects fg false and fallback
        // true, because the feature graph then runs only if the local assembler brings back
        // nothing but the reference.
        bool local, multiKmer, fg, fallback;
    } cases[] = {
        {0, 50, false, true, false, false, false},
        {0, deep, false, true, false, false, false},
        {1, deep - 1, false, true, false, false, false},
        {1, deep, false, false, false, true, false},  // depth equal to resample_depth
        {2, 50, false, false, false, true, false},
        {3, 50, false, true, false, true, false},
        {4, deep - 1, false, true, false, false, true},
        {4, deep, false, false, false, true, false},
        {5, 50, false, false, false, false, false},
        {6, deep, false, false, false, false, false},
        {7, 50, false, false, false, false, false},
        {9, 50, false, true, true, false, false},
        {9, deep, false, false, true, true, false},
        {8, 50, false, true, true, false, false},
        // Given alleles force the local assembler and rule out the feature graph.
        {2, 50, true, true, false, false, false},
        {1, deep, true, true, false, false, false},
        {7, 50, true, true, false, false, false},
        {10, 50, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        const AssemblerChoice got = chooseAssemblers(c.mode, c.depth, deep, c.given);
        EXPECT_EQ(got.local, c.local) << c.mode << " " << c.depth << " " << c.given;
        EXPECT_EQ(got.multiKmer, c.multiKmer) << c.mode;
        EXPECT_EQ(got.featureGraph, c.fg) << c.mode << " " << c.depth << " " << c.given;
        EXPECT_EQ(got.featureGraphFallback, c.fallback) << c.mode << " " << c.depth;
    }
}

class RegionAssembly : public hcfixture::Fixture {
protected:
    // The debug loci are shared by all tests of the process, so the selection, the level and the
    // variable are reset here. GoogleTest calls this after a failed ASSERT too, so a test that
    // stops early does not leave debugging on for the next one.
    void TearDown() override {
        DebugLoci& d = callerDebugLoci();
        d.loci.clear();
        d.texts.clear();
        d.level = 0;
        unsetenv("dbgloc");
        hcfixture::Fixture::TearDown();
    }

    // A task of region [rs, re) padded by 100, with the fixture's reads.
    std::unique_ptr<Haplotyper::AssemblyTask> task(Locus rs, Locus re) {
        std::unique_ptr<Haplotyper::AssemblyTask> t(new Haplotyper::AssemblyTask);
        t->region = Interval("c1", rs, re);
        t->padded = Interval("c1", rs - 100, re + 100);
        // Covers the same window as padded, so refBases[k] is the base at rs - 100 + k. The caller
        // must keep rs at 100 or more and re + 100 within the reference.
        t->refBases.assign(ref.begin() + (rs - 100), ref.begin() + (re + 100));
        makeReadClips(t->padded.start, t->padded.end, uint8_t(engine->param.min_base_qual), reads, t->clips, 2);
        // Works on the clips makeReadClips has just filled in, so it has to come second.
        linkMateClips(t->clips, 20, 0, 255);
        // Matches the number of reads from reads20. Tests overwrite it to reach a depth branch
        // without loading that many reads.
        t->depth = 20;
        // Parameters and histograms are borrowed from the engine, not copied: a task sees later
        // changes to engine->param, and must not be used after that engine is gone.
        t->param = &engine->param;
        t->histograms = &engine->histograms;
        return t;
    }

    // 20 reads over [1000, 1300), every other one with alt at site.
    std::vector<R> reads20(int site = -1, char alt = 0) const {
        std::vector<R> rs;
        for (int i = 0; i < 20; ++i) {
            // Starts run from 980 to 1132 in steps of 8, so the first three reads (980, 988, 996)
            // begin before a window that starts at 1000.
            R r{980 + 8 * i};
            // Odd reads get the alternative base, which makes 10 of 20; with the default site of
            // -1 all reads stay equal to the reference.
            if (site >= 0 && i % 2) r.subs[site] = alt;
            rs.push_back(r);
        }
        return rs;
    }

    // Differs from the reference base whatever that is (A gives C, anything else gives A), so a
    // substitution made with it is a real mismatch.
    char other(int pos) const { return ref[size_t(pos)] == 'A' ? 'C' : 'A'; }

    // Looks the base up by plain offset: in a haplotype starting at 1130, position 1150 is index
    // 20. That holds only without indels, hence the demand for a CIGAR of one M run over the full
    // length. The bounds are tested before the base is read, as a trimmed haplotype may not reach
    // pos.
    bool carries(const Haplotyper::AssemblyTask& t, int pos, char alt) const {
        for (const auto& h : t.haplotypes) {
            const int at = pos - h->loc.start;
            if (!h->isRef && formatCigar(h->cigar) == std::to_string(h->len) + "M" && at >= 0 && at < int(h->len) &&
                h->bases[at] == alt)
                return true;
        }
        return false;
    }

    static uint64_t calls(const char* timer) { return TimerStats::lookup(timer)->calls(); }
};

TEST_F(RegionAssembly, GivenAllelesBecomeHaplotypesWithTheirCigars) {
    // No reads are needed, since these haplotypes come from the reference and the alleles alone.
    // Six alleles go in; three haplotypes and four events come out, because the empty ALT gives
    // only an event and the two alleles that do not fit [1000, 1300) give nothing.
    load({});
    std::unique_ptr<Haplotyper::AssemblyTask> t = task(1100, 1200);  // padded [1000, 1300)
    auto R_ = [&](int p, int n) { return ref.substr(size_t(p), size_t(n)); };
    const std::string snpAlt(1, other(1100));
    t->givenAlleles[1100].push_back(GivenAllele{-1, R_(1100, 1), snpAlt});
    t->givenAlleles[1150].push_back(GivenAllele{-1, R_(1150, 1), R_(1150, 1) + "GT"});
    t->givenAlleles[1200].push_back(GivenAllele{-1, R_(1200, 4), R_(1200, 1)});
    t->givenAlleles[1250].push_back(GivenAllele{-1, R_(1250, 1), ""});
    // REF covers 1298 to 1300, and 1300 is already outside the half-open window.
    t->givenAlleles[1298].push_back(GivenAllele{-1, R_(1298, 3), R_(1298, 1)});  // ends past the window
    // Before the window (a negative region_extension narrows it inside the region).
    t->givenAlleles[990].push_back(GivenAllele{-1, R_(990, 3), R_(990, 1)});
    // The event of the empty ALT keeps a pointer to this haplotype, so it has to live as long as g
    // is used.
    Haplotype refHap(t->refBases.data(), t->refBases.size(), GenomeLoc("c1", 1000, 1300), true);
    GivenHaplotypes g;
    buildGivenHaplotypes(*t, refHap, g);

    ASSERT_EQ(g.haplotypes.size(), 3u);
    // The base before an indel belongs to the first match. For the insertion at 1150 that is 1150
    // - 1000 + 1 = 151M, then 2I, then the remaining 149M; for the deletion at 1200 it is 201M, 3D
    // and 96M, which again add up to 300 reference bases.
    const struct {
        const char* cigar;
        std::string bases;
        // An event spans its REF allele, and length is that of ALT: the insertion covers [1150,
        // 1151) with length 3, the deletion [1200, 1204) with length 1.
        int type, start, stop, length;
    } want[] = {
        {"300M", R_(1000, 100) + snpAlt + R_(1101, 199), Event::SUBSTITUTION, 1100, 1101, 1},
        {"151M2I149M", R_(1000, 151) + "GT" + R_(1151, 149), Event::INSERTION, 1150, 1151, 3},
        {"201M3D96M", R_(1000, 201) + R_(1204, 96), Event::DELETION, 1200, 1204, 1},
    };
    ASSERT_EQ(g.events.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        const Haplotype& h = *g.haplotypes[i];
        EXPECT_EQ(formatCigar(h.cigar), want[i].cigar) << i;
        EXPECT_EQ(std::string(h.bases, h.len), want[i].bases) << i;
        EXPECT_EQ(h.loc.start, 1000);
        // The location is the reference span, not the number of bases: it stays 1000 to 1300 for
        // the insertion's 302 bases and the deletion's 297.
        EXPECT_EQ(h.loc.stop, 1300);
        EXPECT_FALSE(h.isRef);
        EXPECT_FALSE(h.ownsBases);
        EXPECT_EQ(h.score, 0);
        EXPECT_EQ(g.pointers[i], &h);
        // One buffer, haplotype after haplotype.
        if (i) EXPECT_EQ(h.bases, g.haplotypes[i - 1]->bases + g.haplotypes[i - 1]->len);
        const Event& e = g.events[i];
        EXPECT_EQ(e.type, want[i].type) << i;
        EXPECT_EQ(e.loc.start, want[i].start) << i;
        EXPECT_EQ(e.loc.stop, want[i].stop) << i;
        EXPECT_EQ(e.source, &h);
        EXPECT_EQ(e.offset, 0);
        EXPECT_EQ(e.length, want[i].length) << i;
    }
    // An empty ALT: a deletion event on the reference, no haplotype.
    const Event& del = g.events[3];
    EXPECT_EQ(del.type, Event::DELETION);
    EXPECT_EQ(del.loc.start, 1250);
    EXPECT_EQ(del.loc.stop, 1251);
    EXPECT_EQ(del.source, &refHap);
    EXPECT_EQ(del.length, 0);
}

TEST_F(RegionAssembly, SnpRegionAssembledByEachAssembler) {
    const int site = 1150;
    load(reads20(site, other(site)));
    // At depth 20 modes 0 and 1 use the local assembler, 2 the feature graph alone, and 9 the
    // local and multi-k-mer assemblers together. Each mode gets a fresh task because assembly
    // writes its results into it.
    for (int mode : {0, 1, 2, 9}) {
        engine->param.assemble_mode = mode;
        std::unique_ptr<Haplotyper::AssemblyTask> t = task(1100, 1200);
        assembleRegion(*t);
        // State 1 says that the task is finished, not that it has haplotypes: regions where
        // nothing is assembled end with it too.
        EXPECT_EQ(t->state, 1);
        EXPECT_TRUE(carries(*t, site, other(site))) << mode;
        ASSERT_FALSE(t->haplotypes.empty());
        // SNPs only: the trimmed window is the SNP padding around the site.
        EXPECT_EQ(t->trimmedRegion.start, Locus(site - 20)) << mode;
        // The end is exclusive, so 20 bases on either side of 1150 make [1130, 1171), well inside
        // the region [1100, 1200).
        EXPECT_EQ(t->trimmedRegion.end, Locus(site + 21)) << mode;
        EXPECT_STREQ(t->trimmedRegion.contig, "c1");
    }
}

TEST_F(RegionAssembly, ModesAboveFourAssembleNothing) {
    const int site = 1150;
    load(reads20(site, other(site)));
    for (int mode : {5, 6, 7}) {
        engine->param.assemble_mode = mode;
        // An empty haplotype list alone would not show that an assembler ran and its result was
        // dropped, so the timers must stand still as well.
        const uint64_t local = calls("assemble_region"), fg = calls("fg_assemble");
        std::unique_ptr<Haplotyper::AssemblyTask> t = task(1100, 1200);
        assembleRegion(*t);
        EXPECT_EQ(t->state, 1);
        EXPECT_TRUE(t->haplotypes.empty()) << mode;
        EXPECT_EQ(calls("assemble_region"), local);
        EXPECT_EQ(calls("fg_assemble"), fg);
    }
}

TEST_F(RegionAssembly, FeatureGraphRunsAsTheModeAndDepthSay) {
    const int site = 1150;
    const struct {
        int mode, depth;
        // Decides whether half the reads carry a SNP, and so whether the local assembler finds a
        // second haplotype or only the reference.
        bool variant;
        int local, fg;
    } cases[] = {
        {1, 20, true, 1, 0},
        {1, 10000, true, 0, 1},  // depth equal to resample_depth
        {2, 20, true, 0, 1},
        {3, 20, true, 1, 1},
        {4, 20, true, 1, 0},     // two haplotypes from the local assembler
        {4, 20, false, 1, 1},    // only the reference: the feature graph as well
        {4, 10000, false, 0, 1},
    };
    for (const auto& c : cases) {
        load(c.variant ? reads20(site, other(site)) : reads20());
        engine->param.assemble_mode = c.mode;
        std::unique_ptr<Haplotyper::AssemblyTask> t = task(1100, 1200);
        t->depth = c.depth;
        const uint64_t local = calls("assemble_region"), fg = calls("fg_assemble");
        assembleRegion(*t);
        // The timers keep running totals across cases and tests, so only the difference from the
        // count taken just before the call has meaning.
        EXPECT_EQ(calls("assemble_region") - local, uint64_t(c.local)) << c.mode << " " << c.depth;
        EXPECT_EQ(calls("fg_assemble") - fg, uint64_t(c.fg)) << c.mode << " " << c.depth << " " << c.variant;
    }
}

TEST_F(RegionAssembly, GivenAllelesForceTheLocalAssemblerAndAWiderExtension) {
    // Reads with a 3-base deletion after 1105, just inside the region start.
    std::vector<R> rs;
    for (int i = 0; i < 20; ++i) {
        // The number of bases up to and including 1105. The read with i = 1 starts at 994 and gets
        // 112M3D88M, losing 1106 to 1108; reads with and without the deletion all have 200 bases.
        const int s = 990 + 4 * i, before = 1106 - s;
        rs.push_back(R{s, i % 2 ? std::to_string(before) + "M3D" + std::to_string(200 - before) + "M" : "200M"});
    }
    load(rs);
    const Locus rstart = 1100, rend = 1160;
    for (bool given : {false, true}) {
        // Mode 2 would normally pick the feature graph, so its unchanged timer shows that the
        // given allele overrides the mode.
        engine->param.assemble_mode = given ? 2 : 0;
        std::unique_ptr<Haplotyper::AssemblyTask> t = task(rstart, rend);
        if (given) t->givenAlleles[1105].push_back(GivenAllele{-1, ref.substr(1105, 4), ref.substr(1105, 1)});
        const uint64_t fg = calls("fg_assemble");
        assembleRegion(*t);
        EXPECT_EQ(calls("fg_assemble"), fg);
        ASSERT_FALSE(t->haplotypes.empty()) << given;
        // With the given allele the trimmed window reaches the task's whole padding, [1000, 1260);
        // without it, the window is [1075, 1185).
        const Locus ext = given ? 100 : 25;  // the window's own limit, or the trimmer's 25
        EXPECT_EQ(t->trimmedPadded.start, rstart - ext) << given;
        EXPECT_EQ(t->trimmedPadded.end, rend + ext) << given;
    }
}

TEST_F(RegionAssembly, EmptyRegionTakesNoLock) {
    load(reads20());
    // Selecting every region rules out that the lock is left alone merely because nothing is being
    // debugged.
    setenv("dbgloc", "*#7", 1);
    ASSERT_TRUE(callerDebugLoci().load());
    std::unique_ptr<Haplotyper::AssemblyTask> t = task(1100, 1200);
    // Emptied only after the task is built, so clips and reference bases are present and the
    // interval alone marks the region as empty.
    t->region.end = t->region.start;
    std::atomic<bool> done{false};
    std::unique_lock<std::mutex> held(callerDebugLoci().lock);
    std::thread worker([&] {
        assembleRegion(*t);
        done = true;
    });
    // Polls for about 5 seconds instead of joining at once: a worker waiting for the held lock
    // then gives a failed check rather than a hung test.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read before the unlock, since a blocked worker could finish right after it and hide the
    // failure. The unlock in turn must precede the join, or such a worker would never end.
    const bool finished = done;
    held.unlock();
    worker.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(t->state, 1);
    EXPECT_TRUE(t->haplotypes.empty());
}

TEST_F(RegionAssembly, DebugLociSelectRegionsAndPrintTheirAssembly) {
    const int site = 1150;
    load(reads20(site, other(site)));
    // The padded window is [1000, 1300): 1-based 1001-1300.
    const struct {
        // Loci are 1-based with both ends included, and they are matched against the padded
        // window, not the region: 1300 and 1001 each share one base with it, 1301 and 1000 none.
        const char* dbgloc;
        bool selected;
    } cases[] = {
        {"*", true},
        {"c2:1-5000", false},
        {"c1:1301-1400", false},  // starts at the window end
        {"c1:1300-1400", true},
        {"c1:1-1001", true},
        {"c1:1-1000", false},
    };
    for (const auto& c : cases) {
        setenv("dbgloc", c.dbgloc, 1);
        // Must be repeated after each setenv, and has to replace the previous loci: if "*" were
        // kept, the c2 case would still be selected.
        ASSERT_TRUE(callerDebugLoci().load());
        std::unique_ptr<Haplotyper::AssemblyTask> t = task(1100, 1200);
        testing::internal::CaptureStderr();
        assembleRegion(*t);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("@c1:1101-1200 c1:1001-1300\n") != std::string::npos, c.selected) << c.dbgloc << err;
        EXPECT_EQ(err.find("#c1:") != std::string::npos, c.selected) << c.dbgloc;
        EXPECT_EQ(err.find("refHaplotype"), std::string::npos) << c.dbgloc;  // level 1: headers only
    }
    // Level 4: the assembly diagnostics, INFO lines included.
    setenv("dbgloc", "c1:1150#4", 1);
    ASSERT_TRUE(callerDebugLoci().load());
    std::unique_ptr<Haplotyper::AssemblyTask> t = task(1100, 1200);
    testing::internal::CaptureStderr();
    assembleRegion(*t);
    const std::string err = testing::internal::GetCapturedStderr();
    // The header and closing lines print 1-based positions, so the trimmed region [1130, 1171)
    // appears as 1131-1171, while the diagnostics print the window as it is stored, 1000-1300.
    for (const char* want :
         {"@c1:1101-1200 c1:1001-1300\n", "extened active region c1:1001-1300\n", "refHaplotype : bases=",
          "c1:1000-1300, 20 reads, doFeatureAssemble=f doHCAssemble=t", "after local assembler, got 2 haplotypes on "
          "c1:1000-1300", "read clips matching haps:\n", "Total 0 unmatched reads\n", "p_cover\tp_distinct\to_distinct\to_cover\n",
          "haplotype after assembleReads:2\n0 : bases=", "\n1 : bases=", "#c1:1131-1171 R20 H2\n"})
        EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
    // The region with its output is the same as without debugging.
    unsetenv("dbgloc");
    ASSERT_FALSE(callerDebugLoci().load());
    // Cleared by hand so that the quiet run has no selection left from the level 4 run, whatever
    // load does when the variable is unset.
    callerDebugLoci().loci.clear();
    std::unique_ptr<Haplotyper::AssemblyTask> quiet = task(1100, 1200);
    assembleRegion(*quiet);
    ASSERT_EQ(quiet->haplotypes.size(), t->haplotypes.size());
    for (size_t i = 0; i < t->haplotypes.size(); ++i)
        EXPECT_EQ(std::string(quiet->haplotypes[i]->bases, quiet->haplotypes[i]->len),
                  std::string(t->haplotypes[i]->bases, t->haplotypes[i]->len));
}

// The feature graph's region at levels 4 and 5: the whole dump, its own
// lines and the INFO lines of the region included, matches the golden file.
TEST_F(RegionAssembly, FeatureGraphDumpGolden) {
    std::vector<R> rs = reads20();
    for (size_t i = 0; i < rs.size(); ++i)
        if (i % 2) {
            rs[i].subs[1150] = other(1150);
            // Reads 1, 5, 9, 13 and 17 carry both SNPs, giving 10 reference reads, 5 with 1150
            // alone and 5 with both. The golden file depends on this mix and on the read starts in
            // reads20.
            if (i % 4 == 1) rs[i].subs[1170] = other(1170);
        }
    load(rs);
    engine->param.assemble_mode = 2;
    const std::string want = testutil::readFile(std::string(QUANDREL_TEST_DATA) + "/vcall/region_fg_dump.txt");
    // Both levels are compared with the same text, so level 5 may add nothing to a feature graph
    // region.
    for (const char* dbgloc : {"c1:1150#4", "c1:1150#5"}) {
        setenv("dbgloc", dbgloc, 1);
        ASSERT_TRUE(callerDebugLoci().load());
        std::unique_ptr<Haplotyper::AssemblyTask> t = task(1100, 1200);
        testing::internal::CaptureStderr();
        assembleRegion(*t);
        EXPECT_EQ(testutil::withoutStamps(testing::internal::GetCapturedStderr()), want) << dbgloc;
        EXPECT_TRUE(carries(*t, 1150, other(1150)));
    }
}

TEST_F(RegionAssembly, HistogramsCountHaplotypesAndUnmatchedReads) {
    const int site = 1150;
    load(reads20(site, other(site)), {"--output_assemble_metric"});
    std::unique_ptr<Haplotyper::AssemblyTask> t = task(1100, 1200);
    assembleRegion(*t);
    // Refers into the current engine, so it is read only before the next load; the last check goes
    // through engine again.
    const AssemblyHistograms& h = engine->histograms;
    // The reference and the SNP haplotype; every read sequence lies in one of them.
    EXPECT_EQ(h.hist_org_hcnt[2], 1);
    // Bin 0 stands for no unmatched reads, while the haplotype histogram above is indexed by the
    // count itself.
    EXPECT_EQ(h.hist_unmatched_read_ratio[0], 1);
    // The sums prove that one region adds exactly one entry to each of these two histograms, and
    // that assembly leaves the other two untouched.
    int64_t org = 0, ratio = 0, later = 0;
    for (int64_t c : h.hist_org_hcnt) org += c;
    for (int64_t c : h.hist_unmatched_read_ratio) ratio += c;
    for (int64_t c : h.hist_hcnt) later += c;
    for (int64_t c : h.hist_poor_read_ratio) later += c;
    EXPECT_EQ(org, 1);
    EXPECT_EQ(ratio, 1);
    EXPECT_EQ(later, 0);
    // Without the option nothing is counted.
    load(reads20(site, other(site)));
    std::unique_ptr<Haplotyper::AssemblyTask> quiet = task(1100, 1200);
    assembleRegion(*quiet);
    for (int64_t c : engine->histograms.hist_org_hcnt) EXPECT_EQ(c, 0);
}

}  // namespace
