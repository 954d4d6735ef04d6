// The active-locus scan of TNhaplotyper2 on small BAM fixtures: the tumour
// summary and verdict of a locus from the lines dbgloc='*#1' prints, and the
// callable count of <output>.stats; then the scan in process, counted by
// hand and warm, when it allocates nothing per read or locus.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/onco/TNhaplotyper2Fixture.h"

#include "algo/onco/TNhaplotyper2.h"
#include "algo/onco/TNhaplotyper2Engine.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"

using tnh2test::LocusLines;
using tnh2test::PairFixture;

namespace {

// The piles start 30 bases before it, so it sits at offset 30 of reads that cover 470 to 529. The
// cases with 30M ahead of an indel or clip start 29 before it instead, which makes it the last
// aligned base of that stretch.
const int kLocus = 500;  // 0-based; the lines show 501
const std::string kTumorOnly = "--algo TNhaplotyper2 --tumor_sample T --trim_itr_errors 0";
// Built from kTumorOnly during static initialization, which follows the order of definition within
// a file, so it has to stay below it. ActiveLocusCases searches the options for --normal_sample to
// tell pair cases from tumour-only ones.
const std::string kPair = kTumorOnly + " --normal_sample N";

// n qualities of q, with those at the offsets in `at` replaced. Offsets count from the first
// stored base, clipped and inserted bases included, and must be below n, as the index is not
// checked: quals(60, 30, {{29, 60}}) gives the thirtieth base 60 and the others 30.
std::vector<int> quals(int n, int q, const std::map<int, int>& at = {}) {
    std::vector<int> v(size_t(n), q);
    for (const auto& a : at) v[size_t(a.first)] = a.second;
    return v;
}

// The result is certain to differ from b: C for A, and A for anything else. Being the same for the
// same b, it also lets the germline record name the very ALT that tumorPile puts in the reads.
char otherBase(char b) { return b == 'A' ? 'C' : 'A'; }

// n tumour reads over the locus of which the first `alts` carry base `alt`
// there with quality q.
void tumorPile(PairFixture& f, int n, int alts, int q, char alt = 0, const std::string& rg = "T",
               const std::string& prefix = "t") {
    const int pos = kLocus - 30;
    // Zero means no base was chosen: the mismatch is then derived from the reference and cannot
    // equal it. A caller that passes its own base, such as 'N', has to see to that itself.
    if (!alt) alt = otherBase(f.ref[kLocus]);
    for (int i = 0; i < n; ++i) {
        std::map<int, char> change;
        if (i < alts) change[kLocus] = alt;
        // Names are prefix plus index, so a second pile in the same fixture needs another prefix
        // ("n" beside "t"), or its reads would share names with the first pile's.
        f.add(prefix + std::to_string(i), 0, pos, "60M", f.seq(pos, 60, change), quals(60, 30, {{30, i < alts ? q : 30}}),
              rg);
    }
}

struct Case {
    const char* what;
    std::function<void(PairFixture&)> build;
    std::string options;
    // The locus whose debug line `check` receives. It differs from kLocus where a case looks at a
    // deleted base or at the neighbour of a clipped edge.
    int position;  // 0-based
    std::function<void(const LocusLines&)> check;
};

}  // namespace

// A failed ASSERT leaves the whole test, so after a failed run or an absent locus the remaining
// cases are not tried; a failed EXPECT inside `check` lets the loop go on.
TEST(TNhaplotyper2EngineTest, ActiveLocusCases) {
    const char* germline = "germline.vcf.gz";
    const std::vector<Case> cases = {
        {"one mismatch of quality 30 in 20 reads", [](PairFixture& f) { tumorPile(f, 20, 1, 30); }, kTumorOnly, kLocus,
         [](const LocusLines& l) {
             // A base mismatch weighs its quality plus 5: 30 + 5 = 35 here, 2 x 35 = 70 in the
             // next case and 7 + 5 = 12 for quality 7. The LODs 0.872 and 3.393 lie on either side
             // of the tumour threshold.
             EXPECT_EQ(l.altCount, 1);
             EXPECT_EQ(l.refCount, 19);
             EXPECT_EQ(l.qualSum, 35);
             EXPECT_NEAR(l.lod, 0.872, 5e-4);
             EXPECT_FALSE(l.active);
             EXPECT_EQ(l.reason, "tumorLod");
         }},
        {"two such mismatches", [](PairFixture& f) { tumorPile(f, 20, 2, 30); }, kTumorOnly, kLocus,
         [](const LocusLines& l) {
             EXPECT_EQ(l.qualSum, 70);
             EXPECT_NEAR(l.lod, 3.393, 5e-4);
             EXPECT_TRUE(l.active);
         }},
        {"quality 6 is no evidence", [](PairFixture& f) { tumorPile(f, 20, 3, 6); }, kTumorOnly, kLocus,
         [](const LocusLines& l) {
             // Three mismatches leave the count at zero as well as the sum, so the quality floor
             // decides whether a base is counted at all, not merely how much it weighs.
             EXPECT_EQ(l.altCount, 0);
             EXPECT_EQ(l.qualSum, 0);
         }},
        {"quality 7 is", [](PairFixture& f) { tumorPile(f, 20, 1, 7); }, kTumorOnly, kLocus,
         [](const LocusLines& l) {
             EXPECT_EQ(l.altCount, 1);
             EXPECT_EQ(l.qualSum, 12);
         }},
        {"inside the mate's span quality 40 counts 25",
         [](PairFixture& f) {
             const int pos = kLocus - 30;
             // The last argument puts the mate at the read's own start, and flag 0x41 says paired
             // and first in pair, so the locus falls inside the mate's span. Of the expected 25, 5
             // is the boost: the next case has the same reads and gets 20 without it.
             f.add("m", 0x41, pos, "60M", f.seq(pos, 60, {{kLocus, otherBase(f.ref[kLocus])}}), quals(60, 40), "T", pos);
             f.addPlain("r", 9, pos, 60, 30, "T");
         },
         kTumorOnly, kLocus, [](const LocusLines& l) { EXPECT_EQ(l.qualSum, 25); }},
        {"with dont_boost_quals 20",
         [](PairFixture& f) {
             const int pos = kLocus - 30;
             f.add("m", 0x41, pos, "60M", f.seq(pos, 60, {{kLocus, otherBase(f.ref[kLocus])}}), quals(60, 40), "T", pos);
             f.addPlain("r", 9, pos, 60, 30, "T");
         },
         kTumorOnly + " --dont_boost_quals", kLocus, [](const LocusLines& l) { EXPECT_EQ(l.qualSum, 20); }},
        {"outside a mate's span 45", [](PairFixture& f) { tumorPile(f, 10, 1, 40); }, kTumorOnly, kLocus,
         [](const LocusLines& l) { EXPECT_EQ(l.qualSum, 45); }},
        {"an N of quality 40 counts 20", [](PairFixture& f) { tumorPile(f, 10, 1, 40, 'N'); }, kTumorOnly, kLocus,
         [](const LocusLines& l) {
             // The N is counted as an ALT read like any other mismatch; what changes is its
             // weight, 20 where a called base of the same quality gives 40 + 5 = 45.
             EXPECT_EQ(l.altCount, 1);
             EXPECT_EQ(l.qualSum, 20);
         }},
        {"a 3-base deletion: 50 at the anchor",
         [](PairFixture& f) {
             const int pos = kLocus - 29;  // anchor at kLocus
             // 30M covers 471 to 500 and 3D removes 501 to 503, so the second stretch resumes at
             // 504, which is kLocus + 4. The plain reads are 63 long to span the same 471 to 533.
             f.add("d", 0, pos, "30M3D30M", f.seq(pos, 30) + f.seq(kLocus + 4, 30), quals(60, 30), "T");
             f.addPlain("r", 9, pos, 63, 30, "T");
         },
         kTumorOnly, kLocus, [](const LocusLines& l) {
             EXPECT_EQ(l.altCount, 1);
             EXPECT_EQ(l.qualSum, 50);
         }},
        {"and 50 at a deleted locus",
         [](PairFixture& f) {
             const int pos = kLocus - 29;
             f.add("d", 0, pos, "30M3D30M", f.seq(pos, 30) + f.seq(kLocus + 4, 30), quals(60, 30), "T");
             f.addPlain("r", 9, pos, 63, 30, "T");
         },
         kTumorOnly, kLocus + 2, [](const LocusLines& l) {
             // Locus 502 is the middle one of the deleted bases. The read has no base there, yet
             // it counts as one ALT beside the nine REF reads, with the same weight as at the
             // anchor.
             EXPECT_EQ(l.altCount, 1);
             EXPECT_EQ(l.refCount, 9);
             EXPECT_EQ(l.qualSum, 50);
         }},
        {"a 13-base deletion is capped at 127",
         [](PairFixture& f) {
             const int pos = kLocus - 29;
             // The deletion takes out 501 to 513, hence the resumption at kLocus + 14 and plain
             // reads of 73 bases. The locus checked, 505, lies inside it.
             f.add("d", 0, pos, "30M13D30M", f.seq(pos, 30) + f.seq(kLocus + 14, 30), quals(60, 30), "T");
             f.addPlain("r", 9, pos, 73, 30, "T");
         },
         kTumorOnly, kLocus + 5, [](const LocusLines& l) { EXPECT_EQ(l.qualSum, 127); }},
        // A mismatch of quality 60 (65 as base evidence) on the edge base of
        // an aligned stretch: the neighbouring operation decides.
        {"before an insertion: the insertion's 40, not the base",
         [](PairFixture& f) {
             const int pos = kLocus - 29;  // the last aligned base at kLocus
             const char alt = otherBase(f.ref[kLocus]);
             // The inserted GG takes read indexes 30 and 31, hence 62 qualities, and index 29 is
             // the mismatch just before it. Base evidence alone would give 65 and both together
             // 105, so a sum of 40 shows that the insertion replaces the base.
             f.add("i", 0, pos, "30M2I30M", f.seq(pos, 30, {{kLocus, alt}}) + "GG" + f.seq(kLocus + 1, 30),
                   quals(62, 30, {{29, 60}}), "T");
             f.addPlain("r", 9, pos, 60, 30, "T");
         },
         kTumorOnly, kLocus, [](const LocusLines& l) {
             EXPECT_EQ(l.altCount, 1);
             EXPECT_EQ(l.qualSum, 40);
         }},
        {"before a soft clip: 30",
         [](PairFixture& f) {
             const int pos = kLocus - 29;
             const char alt = otherBase(f.ref[kLocus]);
             // The clipped bases continue the reference past 500, so the mismatch at index 29 is
             // the read's one difference. A result of 65 instead of 30 would mean the clip next to
             // it was overlooked.
             f.add("s", 0, pos, "30M30S", f.seq(pos, 30, {{kLocus, alt}}) + f.seq(kLocus + 1, 30),
                   quals(60, 30, {{29, 60}}), "T");
             f.addPlain("r", 9, pos, 60, 30, "T");
         },
         kTumorOnly, kLocus, [](const LocusLines& l) {
             EXPECT_EQ(l.altCount, 1);
             EXPECT_EQ(l.qualSum, 30);
         }},
        {"after a soft clip: 30",
         [](PairFixture& f) {
             const char alt = otherBase(f.ref[kLocus]);
             // A read's position is that of its first aligned base, not of the clip before it: the
             // read starts at kLocus, while the base lying there has index 30 in the sequence and
             // the qualities.
             f.add("s", 0, kLocus, "30S30M", f.seq(kLocus - 30, 30) + f.seq(kLocus, 30, {{kLocus, alt}}),
                   quals(60, 30, {{30, 60}}), "T");
             f.addPlain("r", 9, kLocus - 29, 60, 30, "T");
         },
         kTumorOnly, kLocus, [](const LocusLines& l) {
             EXPECT_EQ(l.altCount, 1);
             EXPECT_EQ(l.qualSum, 30);
         }},
        {"the next base: base evidence again",
         [](PairFixture& f) {
             const char alt = otherBase(f.ref[kLocus + 1]);
             // The same read shape with the mismatch moved one base inward, to index 31. It no
             // longer borders the clip and weighs 60 + 5 = 65.
             f.add("s", 0, kLocus, "30S30M", f.seq(kLocus - 30, 30) + f.seq(kLocus, 30, {{kLocus + 1, alt}}),
                   quals(60, 30, {{31, 60}}), "T");
             f.addPlain("r", 9, kLocus - 29, 60, 30, "T");
         },
         kTumorOnly, kLocus + 1, [](const LocusLines& l) {
             EXPECT_EQ(l.altCount, 1);
             EXPECT_EQ(l.qualSum, 65);
         }},
        {"normal evidence with a quality sum of 120",
         [](PairFixture& f) {
             tumorPile(f, 20, 6, 30);
             // Four normal mismatches weigh 25 + 5 each, 120 in all. The tumour reads pass by
             // themselves, so the verdict rests on the normal evidence.
             tumorPile(f, 10, 4, 25, 0, "N", "n");
         },
         kPair, kLocus, [](const LocusLines& l) {
             EXPECT_TRUE(l.lod > 2);
             EXPECT_EQ(l.normalAltCount, 4);
             EXPECT_EQ(l.normalQualSum, 120);
             EXPECT_FALSE(l.active);
             EXPECT_EQ(l.reason, "normalAltCount");
         }},
        {"a sum of exactly 100 is no evidence",
         [](PairFixture& f) {
             tumorPile(f, 20, 6, 30);
             // 4 x (20 + 5) = 100. The number of normal ALT reads is that of the case above; the
             // sum has moved to the bound itself, which must be exceeded to reject the locus.
             tumorPile(f, 10, 4, 20, 0, "N", "n");
         },
         kPair, kLocus, [](const LocusLines& l) {
             EXPECT_EQ(l.normalQualSum, 100);
             EXPECT_TRUE(l.active);
         }},
        {"call_germline_sites skips the normal test",
         [](PairFixture& f) {
             tumorPile(f, 20, 6, 30);
             tumorPile(f, 10, 4, 25, 0, "N", "n");
         },
         kPair + " --call_germline_sites", kLocus, [](const LocusLines& l) {
             // The same reads give 120 when the normal test runs. Here -1 stands for a sum that
             // was not taken, as distinct from a sum of 0.
             EXPECT_EQ(l.normalQualSum, -1);
             EXPECT_TRUE(l.active);
         }},
        {"tumour-only: germline AF above max_germline_af", [](PairFixture& f) { tumorPile(f, 20, 6, 30); },
         kTumorOnly + " --germline_vcf " + germline, kLocus, [](const LocusLines& l) {
             // The record carries AF 0.05, which is above the default maximum. The next case
             // raises the maximum to 0.1 and the same record no longer stops the locus.
             EXPECT_FALSE(l.active);
             EXPECT_EQ(l.reason, "germline");
         }},
        {"an AF below it", [](PairFixture& f) { tumorPile(f, 20, 6, 30); },
         kTumorOnly + " --germline_vcf " + germline + " --max_germline_af 0.1", kLocus,
         [](const LocusLines& l) { EXPECT_TRUE(l.active); }},
        {"call_germline_sites skips the germline test", [](PairFixture& f) { tumorPile(f, 20, 6, 30); },
         kTumorOnly + " --germline_vcf " + germline + " --call_germline_sites", kLocus,
         [](const LocusLines& l) { EXPECT_TRUE(l.active); }},
        {"a panel-of-normals record", [](PairFixture& f) { tumorPile(f, 20, 6, 30); },
         kTumorOnly + " --pon " + germline, kLocus, [](const LocusLines& l) {
             // The panel is the same file as the germline one, so the reason is what shows which
             // of the two tests rejected the locus.
             EXPECT_FALSE(l.active);
             EXPECT_EQ(l.reason, "pon");
         }},
        {"call_pon_sites skips it", [](PairFixture& f) { tumorPile(f, 20, 6, 30); },
         kTumorOnly + " --pon " + germline + " --call_pon_sites", kLocus,
         [](const LocusLines& l) { EXPECT_TRUE(l.active); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PairFixture f;
        // Tumour-only cases carry no normal sample in the fixture. This has to be set before
        // f.bam() below, as do the reads that `build` adds.
        if (k.options.find("--normal_sample") == std::string::npos) f.samples = {"T"};
        k.build(f);
        f.bam();
        // One record at POS 501, the 1-based form of kLocus. REF comes from the fixture's
        // reference and ALT from otherBase, so both agree with the reads of tumorPile. It is
        // written for each case, though few options name it.
        testutil::writeFile(f.dir / "germline.vcf",
                            "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000>\n"
                            "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                            "c1\t501\t.\t" +
                                std::string(1, f.ref[kLocus]) + "\t" + otherBase(f.ref[kLocus]) + "\t.\t.\tAF=0.05\n");
        // The / that joins a path binds tighter than +, so each file name is attached to the
        // directory before the command is put together. tabix needs the compressed file, hence the
        // && after bgzip.
        testutil::peer("bgzip -f " + f.dir / "germline.vcf" + " && tabix -p vcf " + f.dir / germline, true);
        // With its last argument left at the default, run() prints the debug lines that
        // activityLines parses; the plain run below passes an empty string to go without them.
        const testutil::DriverRun r = f.run("-i in.bam " + k.options + " out.vcf");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::map<int, LocusLines> lines = tnh2test::activityLines(r.err);
        auto it = lines.find(k.position + 1);
        ASSERT_NE(it, lines.end()) << r.err.substr(0, 2000);
        k.check(it->second);
        // The debug lines change no output: the records of a run without them.
        const testutil::DriverRun plain = f.run("-i in.bam " + k.options + " plain.vcf", "");
        ASSERT_EQ(plain.status, 0) << plain.err;
        // Header lines are left out of the comparison. grep exits with 1 when it selects no line,
        // so the "|| true" keeps a VCF without records from looking like a failed command.
        auto body = [&](const char* name) { return testutil::peer("grep -v '^#' " + f.dir / name + " || true", true); };
        EXPECT_EQ(body("out.vcf"), body("plain.vcf"));
    }
}

// Callable loci: depth at callable_depth, or activity (an active locus or a
// given allele) in a step that has reads.
TEST(TNhaplotyper2EngineTest, CallableLoci) {
    PairFixture f;
    f.samples = {"T"};
    f.addPlain("low", 5, 100, 60, 30, "T");  // depth 5, inactive: none
    // Depth is 1 here, so the mismatch at 330 is what makes one locus of this read callable; the
    // other 59 fail on depth.
    f.add("one", 0, 300, "60M", f.seq(300, 60, {{330, otherBase(f.ref[330])}}), quals(60, 40), "T");  // 1 active
    f.addPlain("deep", 10, 600, 50, 30, "T");  // 50 at depth 10
    f.bam();
    // Three given records in 0-based terms: 130 and 140 lie under the "low" reads, the second with
    // a failing FILTER, and 1500 lies where there are no reads. The first lists two ALTs but is
    // one locus.
    testutil::writeFile(f.dir / "given.vcf",
                        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                        "c1\t131\t.\t" + std::string(1, f.ref[130]) + "\tT,G\t.\tPASS\t.\n"
                        "c1\t141\t.\t" + std::string(1, f.ref[140]) + "\tT\t.\tLowQual\t.\n"
                        "c1\t1501\t.\t" + std::string(1, f.ref[1500]) + "\tT\t.\t.\t.\n");
    testutil::peer("bgzip -f " + f.dir / "given.vcf" + " && tabix -p vcf " + f.dir / "given.vcf.gz", true);
    struct Run {
        std::string options;
        long callable;
    };
    // The sums: 50 deep loci + 1 active = 51; at depth 5 the 60 "low" loci join, 111; at depth 11
    // the active locus alone is left. Given locus 130 makes 52, and including filtered records
    // adds 140 for 53.
    const std::vector<Run> runs = {
        {"", 51},
        {" --callable_depth 5", 111},
        {" --callable_depth 11", 1},
        // The given record in a step with reads counts; the one in a step
        // without reads and the filtered one do not.
        {" --given given.vcf.gz", 52},
        {" --given given.vcf.gz --given_include_all 1", 53},
    };
    for (const Run& k : runs) {
        SCOPED_TRACE(k.options);
        const testutil::DriverRun r = f.run("-i in.bam " + kTumorOnly + k.options + " out.vcf", "");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(f.callable("out.vcf.stats"), k.callable);
    }
}

// One engine of the stage over all of a fixture's reads, fetched: the scan
// tests' set-up.
struct ScanSetUp {
    // Order matters among these members. ctx points at ref and cache, and the stage is built from
    // ctx and the argv held by args, so what is used is declared before its user and is destroyed
    // after it.
    FAHandle ref;
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
    testutil::ArgVector args;
    std::unique_ptr<TNhaplotyper2> stage;
    std::list<Read*> reads;
    std::unique_ptr<TNhaplotyper2::Engine> e;
    ScanSetUp(PairFixture& f, std::vector<std::string> stageArgs)
        : ref((f.dir / "ref.fa").c_str()), args(std::move(stageArgs)) {
        // The handles are raw pointers owned by this struct and deleted in its destructor. They
        // are opened before the cache, which is constructed over the list. f.bam() is called here,
        // so a test must have added its reads before creating a ScanSetUp.
        inputs.push_back(BAMHandle::create(f.bam().c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.reference = &ref;
        ctx.readCache = cache.get();
        ctx.mode = kModeTraversal;
        stage.reset(new TNhaplotyper2(ctx, args.argc(), args.argv()));
        // The contig is chosen first, then its range loaded, then the reads fetched from what was
        // loaded. 0 to 2000 is the whole of the fixture's c1.
        cache->setContig("c1");
        cache->load(0, 2000);
        cache->fetch(0, 2000, 0, reads);
        e.reset(static_cast<TNhaplotyper2::Engine*>(stage->newEngine(ctx)));
    }
    ~ScanSetUp() {
        // Fetched reads go back while the cache still exists. After that the teardown runs from
        // user to used: engine, stage, cache and last the file handles.
        cache->giveBack(reads);
        e.reset();
        stage.reset();
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }
};

// The scan in process against a count done by hand: one mismatch per read,
// at every offset of its aligned stretch (both ends and each place within a
// group of bases), some of them below the quality floor, in steps that cut
// reads at both ends.
TEST(TNhaplotyper2EngineTest, ScanCountsEveryMismatchWhereverItLiesInTheRead) {
    PairFixture f;
    f.samples = {"T"};
    const int kLen = 60;
    std::map<int, int> altQual;  // locus -> quality of its one mismatch
    std::vector<int> starts;
    for (int k = 0; k < kLen; ++k) {
        // Read k starts at 100 + 3k and has its mismatch at offset k, so at locus 100 + 4k. These
        // loci are all different, which is why one quality per locus is enough. Read 10, for
        // example, starts at 130 and differs at 140.
        const int pos = 100 + 3 * k, at = pos + k;
        // Six of the sixty reads (k = 9, 19, ... 59) get quality 6, one below the floor: they must
        // add to the depth but not to the ALT count.
        const int q = k % 10 == 9 ? 6 : 30;
        altQual[at] = q;
        starts.push_back(pos);
        f.add("r" + std::to_string(k), 0, pos, std::to_string(kLen) + "M",
              f.seq(pos, kLen, {{at, otherBase(f.ref[size_t(at)])}}), quals(kLen, 30, {{k, q}}), "T");
    }
    ScanSetUp s(f, {"TNhaplotyper2", "--tumor_sample", "T", "--trim_itr_errors", "0", f.dir / "out.vcf"});
    ASSERT_EQ(s.reads.size(), size_t(kLen));
    TNhaplotyper2::Engine* e = s.e.get();
    // The windows are 95 to 191, 130 to 226 and 211 to 307, while the reads cover 100 to 336. They
    // start and end at different places within reads, so the mismatches fall at varying distances
    // from a cut.
    for (Locus b : {Locus(95), Locus(130), Locus(211)}) {
        SCOPED_TRACE(b);
        const Locus n = 97;
        e->refBases.assign(f.ref.begin() + b, f.ref.begin() + b + n);
        e->refStart = b;
        e->tumorStats.resize(n);
        e->normalStats.resize(n);
        // From the second window on, resize() finds the size unchanged and keeps the old entries,
        // so without a reset they would still hold the previous window's counts.
        for (auto& st : e->tumorStats) st.reset();
        for (auto& st : e->normalStats) st.reset();
        e->lociCalcSingleRead1(b, b + n, s.reads);
        for (Locus i = 0; i < n; ++i) {
            const int locus = int(b + i);
            int depth = 0;
            // Reads cover the half-open range from pos to pos + kLen. All of them count here,
            // those with a low-quality mismatch too, since depth does not depend on the base
            // quality at the locus.
            for (int pos : starts) depth += pos <= locus && locus < pos + kLen;
            auto a = altQual.find(locus);
            const bool evidence = a != altQual.end() && a->second >= 7;
            const auto& st = e->tumorStats[i];
            ASSERT_EQ(st.depth, depth) << locus;
            ASSERT_EQ(st.altCount, evidence ? 1 : 0) << locus;
            ASSERT_EQ(st.qualSum, evidence ? 35 : 0) << locus;
        }
    }
}

// The driver cuts shards where a reader starting the stage's lead before
// them seeks to an index window's start: the lead is where an engine
// starts reading, clamped at the contig's start.
TEST(TNhaplotyper2EngineTest, ShardLeadIsHowFarBeforeItsShardAnEngineReads) {
    PairFixture f;
    f.samples = {"T"};
    f.add("r", 0, 100, "60M", f.seq(100, 60), quals(60, 30), "T");
    ScanSetUp s(f, {"TNhaplotyper2", "--tumor_sample", "T", f.dir / "out.vcf"});
    const Locus lead = s.stage->shardLead();
    ASSERT_GT(lead, 0u);
    const Contig contig{"c1", 0, Locus(f.ref.size())};
    // The engine was created with s.ctx before these fields were filled in, so the test relies on
    // init() reading them from that same object.
    s.ctx.contig = &contig;
    s.ctx.shard.contig = "c1";
    // Starts below, at and just past the lead: up to and including the lead itself the engine must
    // begin at 0, and lead + 1 must give 1. The comparison in the check keeps the subtraction from
    // going below zero.
    for (Locus start : {Locus(0), lead / 2, lead, lead + 1, Locus(1200)}) {
        SCOPED_TRACE(start);
        s.ctx.shard.start = start;
        s.ctx.shard.end = start + 500;
        s.e->init();
        EXPECT_EQ(s.e->start, start > lead ? start - lead : 0);
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// The scan of a warm engine: pileups, summaries and activity of a step
// allocate nothing per read or locus.
TEST(TNhaplotyper2EngineTest, WarmScanAllocatesNothing) {
    PairFixture f;
    for (int i = 0; i < 200; ++i) {
        const int pos = 50 + (i * 7) % 600;
        std::map<int, char> change;
        if (i % 3 == 0) change[pos + 10] = otherBase(f.ref[size_t(pos + 10)]);
        // A mix of shapes: each fifth read has a soft clip and a deletion (5 + 20 + 35 = 60 bases,
        // resuming at pos + 22 after 2D) and ignores `change`; each fourth belongs to the normal;
        // flags alternate between first mate and reversed second mate.
        f.add("r" + std::to_string(i), i % 2 ? 0x41 : 0x91, pos, i % 5 ? "60M" : "5S20M2D35M",
              i % 5 ? f.seq(pos, 60, change) : f.seq(pos, 5) + f.seq(pos, 20) + f.seq(pos + 22, 35), quals(60, 20 + i % 20),
              i % 4 ? "T" : "N", pos + 20, i % 2 ? 80 : -80);
    }
    ScanSetUp s(f, {"TNhaplotyper2", "--tumor_sample", "T", "--normal_sample", "N", "--trim_itr_errors", "0",
                    f.dir / "out.vcf"});
    ASSERT_EQ(s.reads.size(), 200u);
    TNhaplotyper2::Engine* e = s.e.get();
    // Sets by hand the window state that the two calls at the end work on. The activity check
    // comes last because it judges the summaries that the scan has just filled.
    auto step = [&](Locus b) {
        e->refBases.assign(f.ref.begin() + b, f.ref.begin() + b + 400);
        e->refStart = b;
        e->tumorStats.resize(400);
        e->normalStats.resize(400);
        for (auto& st : e->tumorStats) st.reset();
        for (auto& st : e->normalStats) st.reset();
        e->locusFlags.assign(400, 0);
        e->lociCalcSingleRead1(b, b + 400, s.reads);
        e->checkActiveLoci(b);
    };
    // Both windows are walked once before counting, so buffers have reached the size they need.
    // The four counted rounds then revisit the same two windows.
    step(100);
    step(300);
    const long before = testutil::allocationCount();
    for (int round = 0; round < 4; ++round) step(round % 2 ? 100 : 300);
    EXPECT_EQ(testutil::allocationCount() - before, 0);
    // Guards against an empty success: a scan that found nothing active would also allocate
    // nothing. The flags read here are those of the last round, the window at 100.
    size_t active = 0;
    for (size_t i = 0; i < 400; ++i) active += e->isActive(i);
    EXPECT_GT(active, 0u);
}

// Whole steps of a shard as the driver walks them, with the read cache moving
// along: fetches through the stage's read filters, pileups, activity, both
// trackers, the region cut and the region's reads and clips allocate nothing
// once warm (no assembler runs: assemble_mode 5).
TEST(TNhaplotyper2EngineTest, WarmStepsAllocateNothing) {
    const int length = 8000;
    PairFixture f(length);
    for (int pos = 0, i = 0; pos + 80 < length; pos += 3, ++i) {
        std::map<int, char> change;
        if (i % 4 == 0) change[pos + 40] = otherBase(f.ref[size_t(pos + 40)]);
        f.add("r" + std::to_string(i), i % 2 ? 0x63 : 0x93, pos, "80M", f.seq(pos, 80, change), quals(80, 30),
              i % 3 ? "T" : "N", pos + 30, i % 2 ? 110 : -110);
    }
    f.add("short", 0, 100, "20M", f.seq(100, 20), quals(20, 30), "T");  // dropped by the length filter
    const std::string bam = f.bam();
    FAHandle ref((f.dir / "ref.fa").c_str());
    std::vector<BAMHandle*> inputs{BAMHandle::create(bam.c_str(), nullptr, 1)};
    std::vector<ReadGroupModifier*> modifiers;
    {
        // The inner block makes the engine, stage and cache go out of scope before the file
        // handles under them are deleted.
        ReadCache cache(inputs, modifiers);
        AlgoContext ctx;
        ctx.reference = &ref;
        ctx.readCache = &cache;
        ctx.mode = kModeTraversal;
        ctx.tempDir = f.dir.path;
        testutil::ArgVector args({"TNhaplotyper2", "--tumor_sample", "T", "--normal_sample", "N", "--trim_itr_errors",
                                  "0", "--assemble_mode", "5", f.dir / "out.vcf"});
        std::unique_ptr<TNhaplotyper2> stage(new TNhaplotyper2(ctx, args.argc(), args.argv()));
        stage->init();
        const Interval bounds("c1", 0, Locus(length));
        const Contig contig{"c1", 0, uint32_t(length)};
        ctx.shard.contig = "c1";
        ctx.shard.start = 0;
        ctx.shard.end = Locus(length);
        ctx.shard.interval = &bounds;
        ctx.contig = &contig;
        std::unique_ptr<TNhaplotyper2::Engine> e(static_cast<TNhaplotyper2::Engine*>(stage->newEngine(ctx)));
        cache.setContig("c1");
        e->init();
        // Steps 0 to 3500 warm the engine up and the six from 4000 to 6500 are counted. `used` is
        // taken before step 7000, the first whose load is cut off at the contig's end. Its initial
        // -1 fails the check if that mark is never reached.
        long before = 0, used = -1;
        for (Locus s = 0; s < Locus(length); s += 500) {
            if (s == 4000) before = testutil::allocationCount();
            if (s == 7000) used = testutil::allocationCount() - before;
            // Loading starts where the engine still needs reads, not at the step, and runs 800
            // past the step's end. It lies within the counted stretch, so the cache must not
            // allocate either.
            cache.load(e->start, std::min<Locus>(Locus(length), s + 500 + 800));
            e->exec(s, std::min<Locus>(s + 500, Locus(length)));
        }
        EXPECT_EQ(used, 0);
        std::unique_ptr<Algo::Result> r(e->done());
        // Shows that the steps did real work: most of the 8000 loci must have been found callable.
        // It is read before release() hands the result to merge() and leaves r empty.
        EXPECT_GT(static_cast<TNhaplotyper2::Result*>(r.get())->callable, 5000u);
        stage->merge(ctx.shard, r.release());
    }
    for (BAMHandle* h : inputs) delete h;
}
#endif
