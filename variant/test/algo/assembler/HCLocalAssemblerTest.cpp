#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "TestUtil.h"
#include "base/Logger.h"

using GRAPH::ReadSequenceList;

namespace {

const char* const kSample = "S1";

// Bases without repeated 10-mers for the lengths used here.
std::string randomBases(size_t n, uint32_t seed)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

std::string withSnp(std::string s, size_t at)
{
    s[at] = s[at] == 'A' ? 'C' : 'A';
    return s;
}

// Read sequences: every window of length len of each text, one every step
// bases, each threaded copies times, each on bases of its own as a read's
// (k-mers are cached from a record's first base). The texts must outlive
// the list.
void addWindows(ReadSequenceList& list, const std::string& text, int len, int copies, int step = 5)
{
    for (int s = 0; s + len <= (int)text.size(); s += step)
        for (int c = 0; c < copies; ++c) list.addSequence("r", kSample, text.c_str() + s, 0, len, 1, false, 0, len);
}

struct Assembled {
    std::map<std::string, std::string> haps;  // bases -> CIGAR text
    std::vector<bool> isRef;
    int graphsBuilt = 0;
    std::string log;
};

// Runs the assembler over a list whose reference record is already in it;
// log lines of the run are kept.
Assembled run(HCLocalAssembler& a, ReadSequenceList& list, const std::string& ref)
{
    Haplotype h(ref.c_str(), ref.size(), GenomeLoc("chr1", 1000, 1000 + (int)ref.size()), true);
    AssemblyResultSet result;
    FILE* log = tmpfile();
    Logger::setOutput(log);
    a.runLocalAssembly(&list, h, result);
    Logger::setOutput(nullptr);
    Assembled out;
    rewind(log);
    char buf[4096];
    while (fgets(buf, sizeof buf, log)) out.log += buf;
    fclose(log);
    for (const auto& p : result.getHaplotypeList()) {
        out.haps[std::string(p->bases, p->len)] = formatCigar(p->cigar);
        out.isRef.push_back(p->isRef);
    }
    out.graphsBuilt = a.kmerGraphIds.nextId;
    EXPECT_EQ(result.getRefHaplotype(), result.getHaplotypeList().front().get());
    return out;
}

void addRef(ReadSequenceList& list, const std::string& ref)
{
    list.addSequence("ref", GRAPH::defaultSampleName, ref.c_str(), 0, (int)ref.size(), 1, true, 0, (int)ref.size());
}

// Assembles: the list's reference record from threadedRef, the reference
// haplotype from ref.
Assembled assemble(const std::string& threadedRef, const std::string& ref, const std::vector<std::string>& alts,
             std::vector<int> kmers, int readLen)
{
    ReadSequenceList list(*std::min_element(kmers.begin(), kmers.end()), 0);
    addRef(list, threadedRef);
    addWindows(list, ref, std::min(readLen, (int)ref.size()), 2);
    for (const std::string& a : alts) addWindows(list, a, std::min(readLen, (int)a.size()), 3);
    HCLocalAssembler a;
    a.kmerSizes = &kmers;
    return run(a, list, ref);
}

}  // namespace

TEST(HCLocalAssemblerTest, CandidateHaplotypes)
{
    const std::string ref = randomBases(60, 7);
    const std::string snp = withSnp(ref, 30);
    const std::string del = ref.substr(0, 30) + ref.substr(33);
    const std::string shortRef = ref.substr(0, 28);
    const std::string shortAlt = withSnp(shortRef, 14);
    struct Case {
        const char* what;
        std::string ref;
        std::vector<std::string> alts;
        std::vector<int> kmers;
        int readLen;
        std::map<std::string, std::string> expect;
    };
    const Case cases[] = {
        {"reads equal to the reference", ref, {}, {10}, 40, {{ref, ""}}},
        {"one SNP", ref, {snp}, {10}, 40, {{ref, ""}, {snp, "60M"}}},
        {"the same haplotype from two sizes kept once", ref, {snp}, {10, 15}, 40, {{ref, ""}, {snp, "60M"}}},
        {"a deletion", ref, {del}, {10}, 40, {{ref, ""}, {del, "27M3D30M"}}},
        // the deletion of CGG after CGG is left-aligned; the path spans the window but covers fewer than 30 reference bases
        {"short reference", shortRef, {shortAlt}, {10}, 28, {{shortRef, ""}}},
    };
    for (const Case& c : cases) {
        const Assembled run = assemble(c.ref, c.ref, c.alts, c.kmers, c.readLen);
        ASSERT_FALSE(run.isRef.empty()) << c.what;
        EXPECT_TRUE(run.isRef[0]) << c.what;
        std::map<std::string, std::string> got = run.haps;
        got[c.ref] = "";  // the reference as given carries no CIGAR
        EXPECT_EQ(got, c.expect) << c.what;
        EXPECT_EQ(run.haps.size(), c.expect.size()) << c.what;
        EXPECT_GT(run.graphsBuilt, 0) << c.what;
        EXPECT_EQ(run.log, "") << c.what;
    }
}

TEST(HCLocalAssemblerTest, ReferenceShorterThanEveryKmer)
{
    const std::string ref = randomBases(25, 3);
    const Assembled run = assemble(ref, ref, {withSnp(ref, 12)}, {30, 40}, 25);
    EXPECT_EQ(run.haps.size(), 1u);
    EXPECT_EQ(run.graphsBuilt, 0) << "no larger size is tried";
}

TEST(HCLocalAssemblerTest, ReferencePathMismatch)
{
    const std::string ref = randomBases(60, 11);
    const std::string snp = withSnp(ref, 30);
    struct Case {
        const char* what;
        std::string threaded;
        bool graphUsed;
    };
    const Case cases[] = {
        {"same length", withSnp(ref, 20), true},
        {"longer", ref + "ACGTA", false},
    };
    for (const Case& c : cases) {
        const Assembled run = assemble(c.threaded, ref, {snp}, {10}, 40);
        EXPECT_NE(run.log.find("WARN"), std::string::npos) << c.what;
        EXPECT_NE(run.log.find("chr1:1001-1060"), std::string::npos) << run.log;
        EXPECT_NE(run.log.find("kmer size 10"), std::string::npos) << run.log;
        EXPECT_EQ(run.log.find("not used") == std::string::npos, c.graphUsed) << run.log;
        EXPECT_EQ(run.haps.count(snp), c.graphUsed ? 1u : 0u) << c.what;
        if (!c.graphUsed) {
            EXPECT_EQ(run.haps.size(), 1u) << c.what;
        }
    }
}

TEST(HCLocalAssemblerTest, ZeroLengthReference)
{
    const std::string ref;
    ReadSequenceList list(10, 0);
    list.addSequence("ref", GRAPH::defaultSampleName, ref.c_str(), 0, 0, 1, true, 0, 0);
    HCLocalAssembler a;
    std::vector<int> kmers = {10};
    a.kmerSizes = &kmers;
    Haplotype h(ref.c_str(), 0, GenomeLoc("chr1", 5, 5), true);
    AssemblyResultSet result;
    FILE* log = tmpfile();
    Logger::setOutput(log);
    a.runLocalAssembly(&list, h, result);
    Logger::setOutput(nullptr);
    rewind(log);
    char buf[512] = "";
    const bool line = fgets(buf, sizeof buf, log) != nullptr;
    fclose(log);
    EXPECT_TRUE(line);
    EXPECT_NE(std::string(buf).find("WARN"), std::string::npos) << buf;
    EXPECT_NE(std::string(buf).find("Warning in Smith-Waterman: zero ref length"), std::string::npos) << buf;
    EXPECT_EQ(result.getHaplotypeCount(), 1u);
}

namespace {

// The k-mer sizes a debugGraphs run tried, in order, from its INFO lines:
// "10:cycle 20:complexity 30:used".
std::string kmerTrail(const std::string& log)
{
    std::string out;
    const std::string notUsing = "Not using kmer size of ", using_ = "Using kmer size of ";
    for (const std::string& line : testutil::lines(log)) {
        size_t at;
        std::string what;
        if ((at = line.find(notUsing)) != std::string::npos) {
            at += notUsing.size();
            what = line.find("cycle") != std::string::npos ? "cycle" : "complexity";
        } else if ((at = line.find(using_)) != std::string::npos) {
            at += using_.size();
            what = "used";
        } else {
            continue;
        }
        out += (out.empty() ? "" : " ") + std::to_string(atoi(line.c_str() + at)) + ":" + what;
    }
    return out;
}

// Runs the test's body with a temporary directory as the working directory
// (the dumps go there), restoring the old one on every way out.
struct InTempDir {
    testutil::TempDir dir;
    std::string old;
    InTempDir()
    {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.path.c_str()), 0);
    }
    ~InTempDir() { EXPECT_EQ(chdir(old.c_str()), 0); }
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A region given by its reads: the reference threaded once, whole windows
// of ref and of each alt (step 1 so that large k still chains), and single
// reads once each.
struct Region {
    std::string ref;
    std::vector<std::string> alts;
    int readLen;
    std::vector<std::string> singles = {};
};

Assembled assembleRegion(const Region& r, std::vector<int> kmers, bool keepKmerSizes, bool pruneFirst = false)
{
    ReadSequenceList list(kmers[0], 0);
    addRef(list, r.ref);
    addWindows(list, r.ref, std::min(r.readLen, (int)r.ref.size()), 2, 1);
    for (const std::string& a : r.alts) addWindows(list, a, std::min(r.readLen, (int)a.size()), 3, 1);
    for (const std::string& s : r.singles) addWindows(list, s, (int)s.size(), 1);
    HCLocalAssembler a;
    a.kmerSizes = &kmers;
    a.keepKmerSizes = keepKmerSizes;
    a.pruneBeforeCycleCheck = pruneFirst;
    a.debugGraphs = true;
    InTempDir cwd;
    return run(a, list, r.ref);
}

}  // namespace

// Which k-mer sizes are tried and which one serves. A tandem duplication of
// d bases read by reads too short to hold a k-mer twice closes a cycle for
// every k up to d; held whole by every read it makes the graph repetitive.
TEST(HCLocalAssemblerTest, KmerSizeRetries)
{
    const std::string ref120 = randomBases(120, 21), ref180 = randomBases(180, 22), ref200 = randomBases(200, 23);
    // d 25: cycles at 10 and 20.
    const std::string dup25 = ref120.substr(0, 75) + ref120.substr(50);
    // d 120 inside whole-haplotype reads: too repetitive up to 60 and still
    // at 70, where the check is off.
    const std::string dup120 = ref180.substr(0, 150) + ref180.substr(30);
    // d 80: a cycle at every size tried.
    const std::string dup80 = ref200.substr(0, 140) + ref200.substr(60);
    struct Case {
        const char* what;
        Region region;
        bool keep;
        std::string trail;
        std::string alt;  // expected among the candidates, or empty for reference only
    };
    const Case cases[] = {
        {"cycle at 10 and 20", {ref120, {dup25}, 34}, false, "10:cycle 20:cycle 30:used", dup25},
        {"cycle, sizes kept", {ref120, {dup25}, 34}, true, "10:cycle", ""},
        {"repetitive up to +50", {ref180, {dup120}, 300}, false,
         "10:complexity 20:complexity 30:complexity 40:complexity 50:complexity 60:complexity 70:used", dup120},
        {"repetitive, sizes kept", {ref180, {dup120}, 300}, true, "10:used", dup120},
        {"cycle at every size", {ref200, {dup80}, 85}, false,
         "10:cycle 20:cycle 30:cycle 40:cycle 50:cycle 60:cycle 70:cycle", ""},
    };
    for (const Case& c : cases) {
        const Assembled got = assembleRegion(c.region, {10}, c.keep);
        EXPECT_EQ(kmerTrail(got.log), c.trail) << c.what << "\n" << got.log;
        EXPECT_EQ(got.haps.size(), c.alt.empty() ? 1u : 2u) << c.what;
        if (c.alt.empty()) continue;
        ASSERT_EQ(got.haps.count(c.alt), 1u) << c.what;
        // The duplication aligns as one insertion of its length.
        const std::string ins = std::to_string(c.alt.size() - c.region.ref.size()) + "I";
        EXPECT_NE(got.haps.at(c.alt).find(ins), std::string::npos) << c.what << " " << got.haps.at(c.alt);
    }
}

// Pruning first removes a cycle that only a weak chain closes; a well
// supported cycle survives pruning and still rejects the size.
TEST(HCLocalAssemblerTest, PruneBeforeCycleCheck)
{
    const std::string ref = randomBases(120, 21);
    const std::string dup25 = ref.substr(0, 75) + ref.substr(50);
    // One read over the duplication's seam: at k 10 it returns into the
    // reference path, at 20 it ends before doing so.
    const Region weak{ref, {}, 34, {dup25.substr(58, 34)}};
    const Region strong{ref, {dup25}, 34};
    struct Case {
        const char* what;
        const Region& region;
        bool pruneFirst;
        std::string trail;
        size_t haps;
    };
    const Case cases[] = {
        {"weak cycle, checked first", weak, false, "10:cycle 20:used", 1},
        {"weak cycle, pruned first", weak, true, "10:used", 1},
        {"strong cycle, pruned first", strong, true, "10:cycle 20:cycle 30:used", 2},
    };
    for (const Case& c : cases) {
        const Assembled got = assembleRegion(c.region, {10}, false, c.pruneFirst);
        EXPECT_EQ(kmerTrail(got.log), c.trail) << c.what << "\n" << got.log;
        EXPECT_EQ(got.haps.size(), c.haps) << c.what;
    }
}

// debugGraphs writes one DOT file per step into the working directory and
// logs the size used and every accepted haplotype; debug bit 4 logs the
// haplotypes only; neither writes or logs nothing.
TEST(HCLocalAssemblerTest, DebugOutput)
{
    const std::string ref = randomBases(60, 7);
    const std::string snp = withSnp(ref, 30);
    const std::vector<std::string> steps = {
        "chr1:1001-1060-sequenceGraph.10.0.0.pruneLowWeightChains.dot",
        "chr1:1001-1060-sequenceGraph.10.0.0.raw_readthreading_graph.dot",
        "chr1:1001-1060-sequenceGraph.10.0.0.recoverDanglingHeads.dot",
        "chr1:1001-1060-sequenceGraph.10.0.0.recoverDanglingTails.dot",
        "chr1:1001-1060-sequenceGraph.10.0.1.cleaned_readthreading_graph.dot",
        "chr1:1001-1060-sequenceGraph.10.0.1.initial_seqgraph.dot",
        "chr1:1001-1060-sequenceGraph.10.0.2.initial_seqgraph.dot",
        "sequenceGraph.10.1.dot",
        "sequenceGraph.10.2.zipped.dot",
        "sequenceGraph.10.3.pruned.dot",
        "sequenceGraph.10.3.removeSingletonOrphanVertices.dot",
        "sequenceGraph.10.4.merged.dot",
        "sequenceGraph.10.5.final.dot",
    };
    const std::string used = "INFO :Using kmer size of 10 in read threading assembler\n";
    const std::string added = "INFO :Adding haplotype 60M from graph with kmer 10\n";
    struct Case {
        const char* what;
        bool debugGraphs;
        int debugFlags;
        std::vector<std::string> alts;
        bool files;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"off", false, 0, {snp}, false, {}},
        {"graphs", true, 0, {snp}, true, {used, added}},
        {"bit 4", false, 4, {snp}, false, {added}},
        {"reads equal to the reference", true, 0, {}, true, {used}},
    };
    for (const Case& c : cases) {
        std::vector<int> kmers = {10};
        ReadSequenceList list(10, 0);
        addRef(list, ref);
        addWindows(list, ref, 40, 2);
        for (const std::string& a : c.alts) addWindows(list, a, 40, 3);
        HCLocalAssembler a;
        a.kmerSizes = &kmers;
        a.debugGraphs = c.debugGraphs;
        a.debugFlags = c.debugFlags;
        InTempDir cwd;
        testing::internal::CaptureStderr();  // simplification traces of bit 4
        const Assembled got = run(a, list, ref);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.haps.size(), c.alts.size() + 1) << c.what;
        const std::vector<std::string> lines = testutil::lines(got.log);
        ASSERT_EQ(lines.size(), c.lines.size()) << c.what << "\n" << got.log;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE((lines[i] + "\n").find(c.lines[i]), std::string::npos) << c.what << " " << lines[i];
        EXPECT_EQ(cwd.files(), c.files ? steps : std::vector<std::string>{}) << c.what;
        if (!c.files) continue;
        for (const std::string& f : steps)
            EXPECT_EQ(testutil::readFile(cwd.dir / f).rfind("digraph assemblyGraphs {\n", 0), 0u) << f;
        const std::string final = testutil::readFile(cwd.dir / steps.back());
        if (!c.alts.empty()) continue;
        // The graph collapsed to the reference vertex; the empty one after it
        // is joined by a reference edge of multiplicity 0.
        size_t vertices = 0;
        for (size_t at = 0; (at = final.find(",shape=box]", at)) != std::string::npos; ++at) ++vertices;
        EXPECT_EQ(vertices, 2u) << final;
        EXPECT_NE(final.find("_" + ref + " [label=\"" + ref + "\",shape=box]"), std::string::npos) << final;
        EXPECT_NE(final.find("_ [label=\"\",shape=box]"), std::string::npos) << final;
        EXPECT_NE(final.find("_ [label=\"0\"];"), std::string::npos) << final;
        EXPECT_NE(final.find("_ [color=red];"), std::string::npos) << final;
    }
}
