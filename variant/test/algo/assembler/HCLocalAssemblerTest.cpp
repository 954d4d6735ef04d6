#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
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

// Read sequences: every window of length len of each text, step 5, each
// threaded copies times. The texts must outlive the list.
void addWindows(ReadSequenceList& list, const std::string& text, int len, int copies)
{
    for (int s = 0; s + len <= (int)text.size(); s += 5)
        for (int c = 0; c < copies; ++c) list.addSequence("r", kSample, text.c_str(), s, s + len, 1, false, 0, len);
}

struct Assembled {
    std::map<std::string, std::string> haps;  // bases -> CIGAR text
    std::vector<bool> isRef;
    int graphsBuilt = 0;
    std::string log;
};

// Assembles: the list's reference record from threadedRef, the reference
// haplotype from ref.
Assembled assemble(const std::string& threadedRef, const std::string& ref, const std::vector<std::string>& alts,
             std::vector<int> kmers, int readLen)
{
    ReadSequenceList list(*std::min_element(kmers.begin(), kmers.end()), 0);
    list.addSequence("ref", GRAPH::defaultSampleName, threadedRef.c_str(), 0, (int)threadedRef.size(), 1, true, 0,
                     (int)threadedRef.size());
    addWindows(list, ref, std::min(readLen, (int)ref.size()), 2);
    for (const std::string& a : alts) addWindows(list, a, std::min(readLen, (int)a.size()), 3);
    HCLocalAssembler a;
    a.kmerSizes = &kmers;
    Haplotype h(ref.c_str(), ref.size(), GenomeLoc("chr1", 1000, 1000 + (int)ref.size()), true);
    AssemblyResultSet result;
    FILE* log = tmpfile();
    Logger::setOutput(log);
    a.runLocalAssembly(&list, h, result);
    Logger::setOutput(nullptr);
    Assembled run;
    rewind(log);
    char buf[4096];
    while (fgets(buf, sizeof buf, log)) run.log += buf;
    fclose(log);
    for (const auto& p : result.getHaplotypeList()) {
        run.haps[std::string(p->bases, p->len)] = formatCigar(p->cigar);
        run.isRef.push_back(p->isRef);
    }
    run.graphsBuilt = a.kmerGraphIds.nextId;
    EXPECT_EQ(result.getRefHaplotype(), result.getHaplotypeList().front().get());
    return run;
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
        if (!c.graphUsed) EXPECT_EQ(run.haps.size(), 1u) << c.what;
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
