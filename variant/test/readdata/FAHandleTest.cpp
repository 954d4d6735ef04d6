/*
 * Compares sequence windows read through FAHandle with what samtools faidx prints for the same
 * region, and checks results fixed by hand for clamping, contig tables, build names and open
 * errors. The suite set-up unpacks the shared reference into a temporary directory and writes a
 * tiny FASTA beside it, and both get an index before the tests open them. Ranges in the tests are
 * 0-based and half-open, while samtools regions are 1-based and inclusive. The samtools, bgzip and
 * gzip programs must be on the path.
 */
#include "readdata/FAHandle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "TestUtil.h"
#include "base/Exception.h"

namespace {

using testutil::run;

// Sequence of a samtools faidx answer, upper-cased, without header and line ends.
std::string oracle(const std::string& fasta, const std::string& region) {
    std::string text = run("samtools faidx '" + fasta + "' '" + region + "' 2>/dev/null");
    std::string seq;
    size_t p = text.find('\n');
    // Output without a line end, such as nothing at all after a failed command, skips the loop and
    // gives an empty sequence.
    for (size_t i = p == std::string::npos ? text.size() : p + 1; i < text.size(); ++i)
        if (text[i] != '\n') seq += (char)toupper((unsigned char)text[i]);
    return seq;
}

class FAHandleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_.reset(new testutil::TempDir("fahandle"));
        dir_ = tmp_->path;
        plain_ = dir_ + "/ref.fa";
        std::string src = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
        ASSERT_EQ(0, system(("bgzip -dc '" + src + "' > '" + plain_ + "' && samtools faidx '" + plain_ + "'").c_str()));
        // Lower case, odd line width, CRLF-free, a short last line.
        small_ = dir_ + "/small.fa";
        std::ofstream f(small_);
        // Contig "one" has 7 + 7 + 3 = 17 bases and "two" has 7 + 2 = 9; the clamping cases depend
        // on these lengths. The build test needs the word GRCh38 in the description.
        f << ">one desc GRCh38 assembly\nacgtACG\nTTgcaNn\nacg\n>two\nAAAAAAA\nCC\n";
        // Closed first so that the buffered text is on disk when samtools, another process, reads
        // it.
        f.close();
        ASSERT_EQ(0, system(("samtools faidx '" + small_ + "'").c_str()));
    }
    static void TearDownTestSuite() { tmp_.reset(); }

    static std::unique_ptr<testutil::TempDir> tmp_;
    static std::string dir_, plain_, small_;
};
std::unique_ptr<testutil::TempDir> FAHandleTest::tmp_;
std::string FAHandleTest::dir_, FAHandleTest::plain_, FAHandleTest::small_;

// Returns the bases of [b, e), cut to the count that fetch reports, or "<error>" for a negative
// count, which no sequence can equal. A reversed range gets an empty buffer, since e - b would not
// be a usable size.
std::string fetchString(FAHandle& fa, const char* contig, Locus b, Locus e) {
    std::string out(e > b ? e - b : 0, '\0');
    int n = fa.fetch(contig, b, e, &out[0]);
    if (n < 0) return "<error>";
    out.resize(n);
    return out;
}

TEST_F(FAHandleTest, FetchMatchesSamtoolsPlainAndBgzf) {
    struct Case { const char* contig; Locus begin, end; };
    const Case cases[] = {
        {"chr20_10M", 0, 1},            {"chr20_10M", 0, 60},          {"chr20_10M", 59, 61},
        {"chr20_10M", 1234567, 1240000}, {"chr20_10M", 2999990, 3000000}, {"chr20_34M", 897080, 897100},
        {"ecoli_MG1655", 4639600, 4639675}, {"ecoli_MG1655", 100000, 170000},  // crosses BGZF blocks
        {"chr20_34M", 0, 3000000},
    };
    FAHandle plain(plain_.c_str());
    FAHandle bgzf((std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz").c_str());
    // The copy is read by turns with its original, so neither may depend on where the other last
    // read.
    FAHandle copy(bgzf);
    for (const Case& c : cases) {
        // Only the begin shifts: [59, 61) becomes 60-61, still two bases.
        std::string region = std::string(c.contig) + ":" + std::to_string(c.begin + 1) + "-" + std::to_string(c.end);
        std::string want = oracle(plain_, region);
        // Stops on a failed samtools call, whose empty answer says nothing about the handles.
        ASSERT_EQ(c.end - c.begin, want.size()) << region;
        EXPECT_EQ(want, fetchString(plain, c.contig, c.begin, c.end)) << region;
        EXPECT_EQ(want, fetchString(bgzf, c.contig, c.begin, c.end)) << region;
        EXPECT_EQ(want, fetchString(copy, c.contig, c.begin, c.end)) << region;
    }
}

// A reader that fetches windows ahead of its calls and back again by turns
// touches more blocks than the handle keeps inflated.
TEST_F(FAHandleTest, WindowsAheadAndBehindByTurnsReadTheSameBases) {
    FAHandle plain(plain_.c_str());
    FAHandle bgzf((std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz").c_str());
    std::mt19937 rng(7);
    Locus at = 100000;
    for (int i = 0; i < 400; ++i, at += 997) {
        // Odd rounds jump up to 6 * 70000 = 420000 bases ahead and even rounds return to the
        // slowly moving position. The furthest end is below 921000, well inside the contig, and
        // the fixed seed repeats the same windows on each run.
        const Locus b = i % 2 ? at + Locus(rng() % 7) * 70000 : at;
        const Locus e = b + 1 + Locus(rng() % 3000);
        ASSERT_EQ(fetchString(plain, "chr20_10M", b, e), fetchString(bgzf, "chr20_10M", b, e)) << b << "-" << e;
    }
}

TEST_F(FAHandleTest, ClampsUpperCasesAndRefusesUnknownContigs) {
    FAHandle fa(small_.c_str());
    struct Case { const char* contig; Locus begin, end; const char* want; };
    // In "one" the range [5, 9) takes CG from the end of the first line and TT from the second, so
    // the line end must be skipped. A known contig with nothing to read gives zero bases, not an
    // error.
    const Case cases[] = {
        {"one", 0, 17, "ACGTACGTTGCANNACG"},
        {"one", 5, 9, "CGTT"},
        {"one", 14, 100, "ACG"},     // end clamped
        {"one", 17, 20, ""},          // begins at the end
        {"one", 40, 50, ""},          // past the end
        {"one", 6, 6, ""},            // empty range
        {"one", 9, 3, ""},            // reversed range
        {"two", 6, 9, "ACC"},
        {"three", 0, 10, "<error>"},  // unknown contig
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, fetchString(fa, c.contig, c.begin, c.end)) << c.contig << ":" << c.begin << "-" << c.end;
    EXPECT_EQ(oracle(small_, "one:2-16"), fetchString(fa, "one", 1, 16));
}

TEST_F(FAHandleTest, ContigsAndBuild) {
    FAHandle fa((std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz").c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    fa.getContigs(contigs, index);
    ASSERT_EQ(3u, contigs.size());
    EXPECT_STREQ("chr20_34M", contigs[1].name);
    EXPECT_EQ(4639675u, contigs[2].length);
    EXPECT_EQ(2, index["ecoli_MG1655"]);
    EXPECT_EQ(nullptr, fa.build());
    EXPECT_EQ(1, fa.contigIndex("chr20_34M"));
    FAHandle small(small_.c_str());
    // A .fai index does not keep the description, so this name has to come from the header line in
    // the FASTA itself.
    EXPECT_STREQ("GRCh38", small.build());
}

TEST_F(FAHandleTest, OpenErrors) {
    std::string noIndex = dir_ + "/noindex.fa";
    // The temporary stream closes at the end of this statement, so gzip below sees the whole file.
    std::ofstream(noIndex) << ">x\nACGT\n";
    std::string gz = dir_ + "/plain.fa.gz";
    ASSERT_EQ(0, system(("gzip -c '" + noIndex + "' > '" + gz + "'").c_str()));
    struct Case { std::string path; const char* expect; };
    const Case cases[] = {
        {noIndex, "samtools faidx"},
        {plain_ + ".fai", "is an index file"},
        {dir_ + "/absent.fa", "Failed to open FASTA file"},
        {gz, "not BGZF"},
    };
    for (const Case& c : cases) {
        try {
            FAHandle fa(c.path.c_str());
            ADD_FAILURE() << c.path << " opened";
        } catch (const RuntimeError& e) {
            EXPECT_NE(nullptr, strstr(e.what(), c.expect)) << e.what();
        }
    }
}

TEST_F(FAHandleTest, BgzfWithoutGziScansBlocks) {
    std::string gz = dir_ + "/nogzi.fa.gz";
    // Without an index option bgzip writes no .gzi. The .fai can be copied because its offsets
    // count uncompressed bytes, which are the same for both files.
    ASSERT_EQ(0, system(("bgzip -c '" + plain_ + "' > '" + gz + "' && cp '" + plain_ + ".fai' '" + gz + ".fai'").c_str()));
    FAHandle fa(gz.c_str());
    EXPECT_EQ(oracle(plain_, "ecoli_MG1655:4000001-4001000"), fetchString(fa, "ecoli_MG1655", 4000000, 4001000));
}

TEST_F(FAHandleTest, TruncatedFile) {
    std::string cut = dir_ + "/cut.fa";
    // The handmade index promises 17 bases from byte 5, with 7 bases in 8 bytes per line, but the
    // file stops after 7 + 2 = 9.
    ASSERT_EQ(0, system(("printf '>one\\nACGTACG\\nTT' > '" + cut +
                         "' && printf 'one\\t17\\t5\\t7\\t8\\n' > '" + cut + ".fai'").c_str()));
    FAHandle fa(cut.c_str());
    char buf[32];
    EXPECT_EQ(-1, fa.fetch("one", 0, 17, buf));
    // The failed read before must leave the handle usable for a range that the file does hold.
    EXPECT_EQ(9, fa.fetch("one", 0, 9, buf));
}

}  // namespace
