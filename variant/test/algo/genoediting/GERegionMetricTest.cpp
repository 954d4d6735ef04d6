// The gene-edit metric objects on hand-made candidates: the span each kind of
// candidate gets and the rows of the mutation files, and the indel size
// ratios with their order and sums.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/genoediting/GERegionMetric.h"

namespace {

using testutil::lines;
using testutil::readFile;
using testutil::TempDir;
typedef GeneEditEvaluator::Engine::CandidateInfo CandidateInfo;

Allele allele(const char* bases) { return Allele{bases, int(strlen(bases))}; }

struct Metrics {
    explicit Metrics(const std::string& dir, int debug = 0)
        : target{"chrT", 990, 1021, '+', "cut"},
          ctx{&target, dir + "/out_cut", "GeneEditEvaluator", ref.c_str(), false, debug, inRegion} {}
    IntervalList::Target target;
    std::string ref = std::string(31, 'A');
    ReadHashSet inRegion[2] = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {}};
    GERegionMetric::Context ctx;
};

TEST(GERegionMetric, SpansAndMutationRows) {
    TempDir dir("gemetricrows");
    struct Case {
        const char* ref;
        const char* alt;  // "" empty, nullptr NON_REF
        bool passing;
        uint32_t adjStart, adjEnd;  // for the locus 1000
        const char* row;            // the row's columns before the hashes; "" when not written
        int diffLen;
    };
    const std::vector<Case> cases = {
        {"C", "T", true, 1000, 1001, "chrT\t1000\t1000\tC\tT", 0},
        {"", "GG", true, 1001, 1002, "chrT\t1001\t1001\t-\tGG", 2},
        {"ACG", "", true, 1001, 1004, "chrT\t1001\t1003\tACG\t-", -3},
        // A three-base reference and a one-base alternate: End v + 3, not v + 2.
        {"ACG", "A", true, 1001, 1004, "chrT\t1001\t1003\tACG\tA", -2},
        {"TT", "GC", true, 1000, 1002, "chrT\t1000\t1001\tTT\tGC", 0},
        {"C", nullptr, true, 1001, 1002, "chrT\t1001\t1001\tC\t<NON_REF>", 0},
        // Control-flagged: written only with debug.
        {"C", "G", false, 1000, 1001, "", 0},
    };
    for (int debug : {0, 1}) {
        Metrics m(dir.path, debug);
        {
            GERegionMetric_Mutations mut(m.ctx);
            for (const Case& c : cases) {
                CandidateInfo vi;
                vi.locus = 1000;
                vi.key.ref = allele(c.ref);
                vi.key.alt = c.alt ? allele(c.alt) : NON_REF_ALLELE;
                setAdjustedSpan(vi);
                EXPECT_EQ(vi.adj_start, c.adjStart) << c.ref << " " << (c.alt ? c.alt : "NON_REF");
                EXPECT_EQ(vi.adj_end, c.adjEnd) << c.ref << " " << (c.alt ? c.alt : "NON_REF");
                vi.depth[0] = 20;
                vi.alt_cnt[0] = 2;
                vi.pvalue = 0.0123;
                const ReadHashSet hashes[2] = {{0, 64}, {}};
                mut.processVariant(1000, vi.key, vi, hashes, hashes, c.passing);
            }
            mut.done();
        }
        const std::vector<std::string> rows = lines(readFile(dir / "out_cut_mutations.txt"));
        const std::vector<std::string> nonRef = lines(readFile(dir / "out_cut_non_ref.txt"));
        ASSERT_EQ(rows.size(), debug ? 7u : 6u);
        ASSERT_EQ(nonRef.size(), 2u);
        const std::string header =
            "#CHROM\tStart\tEnd\tRef\tAlt\ttreatment_ReadHash\tcontrol_ReadHash\tregion\ttotal_reads_treatment\t"
            "edit_reads_treatment\ttotal_reads_control\tedit_reads_control\tpvalue\tdiff_len";
        EXPECT_EQ(rows[0], header + (debug ? "\tflag" : ""));
        EXPECT_EQ(nonRef[0], rows[0]);
        size_t r = 1;
        for (const Case& c : cases) {
            const std::string tail = "\tAAAAA|ABAAA\t.\tcut\t20\t2\t0\t0\t0.012\t" + std::to_string(c.diffLen) +
                                     (debug ? (c.passing ? "\tE" : "\tC") : "");
            if (!c.alt) {
                EXPECT_EQ(nonRef[1], c.row + tail);
            } else if (c.passing) {
                EXPECT_EQ(rows[r++], c.row + tail);
            } else if (debug) {
                EXPECT_EQ(rows[r++], "chrT\t1000\t1000\tC\tG" + tail);
            }
        }
    }
}

TEST(GERegionMetric, IndelSizeRatiosInLengthOrder) {
    TempDir dir("gemetricindel");
    struct Case {
        const char* ref;
        const char* alt;
        bool passing;
        ReadHashSet edited;
    };
    // Length differences 2, -1 and -3 come in that order; read 4 is edited
    // for two lengths and counts in both; a second 2 adds only read 9.
    const std::vector<Case> cases = {
        {"", "GG", true, {1, 2, 3, 4}},
        {"C", "", true, {4, 5, 6}},
        {"ACG", "", true, {7}},
        {"", "TT", true, {1, 9}},
        // No edited read: an entry of 0.
        {"ACGTACG", "", true, {}},
        // Not counted: a substitution, a control-flagged indel.
        {"C", "T", true, {8}},
        {"ACGTA", "", false, {8}},
    };
    Metrics m(dir.path);
    GERegionMetric_IndelSize sizes(m.ctx);
    for (const Case& c : cases) {
        CandidateInfo vi;
        vi.locus = 1000;
        vi.key.ref = allele(c.ref);
        vi.key.alt = allele(c.alt);
        setAdjustedSpan(vi);
        const ReadHashSet edit[2] = {c.edited, {}};
        sizes.processVariant(1000, vi.key, vi, edit, edit, c.passing);
    }
    sizes.done();
    // Sum 5 + 3 + 1 + 0.
    EXPECT_EQ(readFile(dir / "out_cut_normalized_indel_size_ratio_treatment.txt"),
              "Indel size\tNormalized ratio%\n-7\t0.00\n-3\t11.11\n-1\t33.33\n2\t55.56\n");

    // Indels without edited reads only: no file.
    TempDir none("gemetricindel0");
    Metrics m0(none.path);
    GERegionMetric_IndelSize empty(m0.ctx);
    CandidateInfo vi;
    vi.locus = 1000;
    vi.key.ref = allele("AC");
    vi.key.alt = allele("");
    const ReadHashSet edit[2] = {{}, {3}};
    empty.processVariant(1000, vi.key, vi, edit, edit, true);
    empty.done();
    EXPECT_FALSE(testutil::exists(none / "out_cut_normalized_indel_size_ratio_treatment.txt"));
}

}  // namespace
