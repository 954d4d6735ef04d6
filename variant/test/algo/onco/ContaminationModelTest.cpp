/*
 * Runs the driver's ContaminationModel algorithm and compares the tables and partial files it
 * writes with expected bytes, with each other and with bcftools. The small tests build a fresh
 * one-contig reference, VCF and BAM in a temporary directory, so their expected counts can be
 * traced read by read. The tests on the larger data share one set of results, made on first use
 * and copied into a directory of this process. A failure while making that set is kept as text,
 * and tests check it before they read the tables. Merge runs need the partial files of earlier
 * runs, so the order of the runs matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OncoTestUtil.h"
#include "readdata/BamTestUtil.h"

// --algo ContaminationModel through the driver: site selection and counting
// on a hand-made pair, option and input errors, partial files, and DS1
// against bcftools.

namespace {

using oncotest::rows;
using oncotest::scriptDir;
using testutil::TempDir;

// Returns the error text and hands the exit status back through the pointer, so a test can check
// both. The arguments name files such as pop.vcf.gz without a path, so dir has to be the directory
// that holds them.
std::string driverRun(const std::string& args, const std::string& dir, int* status) {
    testutil::DriverRun r = testutil::runDriver(args, dir);
    *status = r.status;
    return r.err;
}

// A one-contig pair: 1,200 random bases, population sites at chosen
// positions and reads of the tumour (T) and normal (N) groups.
struct SmallPair {
    TempDir dir{"contam"};
    std::string seq;

    SmallPair() {
        // A fixed seed gives the same bases in every run. The engine's sequence is set by the C++
        // standard, and taking the remainder avoids the library's distributions, whose results may
        // differ between platforms.
        std::mt19937 gen(77);
        const char* b = "ACGT";
        for (int i = 0; i < 1200; ++i) seq += b[gen() % 4];
        testutil::writeFile(dir / "ref.fa", ">chrT\n" + seq + "\n");
        testutil::peer("samtools faidx " + testutil::shellQuote(dir / "ref.fa"), true);
    }
    // Positions here are 1-based as in VCF and SAM, so position 1 reads seq[0]. There is no range
    // check: pos1 has to lie in 1 to 1200.
    char refAt(int pos1) const { return seq[pos1 - 1]; }
    // Lists the three bases that differ from the reference, in the order A, C, G, T, and picks the
    // k-th, so k has to be 0 to 2. With reference C the list is AGT: k = 0 gives A and k = 1 gives
    // G. Two different k at one position therefore never give the same base.
    char otherThan(int pos1, int k) const {
        std::string o;
        for (char c : std::string("ACGT"))
            if (c != refAt(pos1)) o += c;
        return o[k];
    }
    // A SNV line at a 1-based position with ALT the first other base.
    std::string snv(int pos1, const std::string& info) const {
        // The to_string call makes the left side a std::string early on, so the single characters
        // that follow are appended as text and not added as numbers.
        return "chrT\t" + std::to_string(pos1) + "\t.\t" + refAt(pos1) + "\t" + otherThan(pos1, 0) + "\t.\tPASS\t" +
               info + "\n";
    }
    // The body has to be in position order, because tabix refuses unsorted input. Setting withAf
    // to false drops only the header declaration of AF; the records keep whatever the caller
    // wrote. A different contigLine lets a test declare a length that disagrees with the
    // reference.
    void writeVcf(const std::string& name, const std::string& body, bool withAf = true,
                  const std::string& contigLine = "##contig=<ID=chrT,length=1200>\n") const {
        std::string text = "##fileformat=VCFv4.2\n";
        if (withAf) text += "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n";
        text += "##INFO=<ID=MAF,Number=A,Type=Float,Description=\"Minor\">\n";
        text += "##INFO=<ID=NFE_AF,Number=A,Type=Float,Description=\"Other\">\n";
        text += contigLine + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + body;
        const std::string plain = dir / (name + ".vcf");
        testutil::writeFile(plain, text);
        // bgzip replaces the plain file by name.vcf.gz, and tabix can index only that
        // block-compressed form, so the two are chained in this order. The -f flags let a second
        // call with the same name overwrite the first.
        testutil::peer("bgzip -f " + testutil::shellQuote(plain) + " && tabix -f -p vcf " +
                           testutil::shellQuote(plain + ".gz"),
                       true);
    }
    // A 100M read at a 1-based start; subs maps 1-based positions to bases.
    std::string read(const std::string& name, const std::string& rg, int start, const std::map<int, char>& subs,
                     int mapq = 60, const std::string& cigar = "100M") const {
        // The sequence is built by walking the CIGAR along the reference. Only M and D are
        // handled, so a CIGAR with insertions or clips would give a record whose sequence and
        // CIGAR disagree.
        std::string s;
        // Aligned length follows the CIGAR: M consumes both, D the reference only.
        int refPos = start, len = 0;
        std::istringstream c(cigar);
        int n;
        char op;
        while (c >> n >> op) {
            if (op == 'M') {
                for (int i = 0; i < n; ++i, ++refPos) {
                    auto it = subs.find(refPos);
                    // A substitution outside the aligned bases is never looked up and so has no
                    // effect: a 100M read from 151 ends at 250.
                    s += it != subs.end() ? it->second : refAt(refPos);
                }
                len += n;
            } else if (op == 'D') {
                refPos += n;
            }
        }
        // The quality string has to be as long as the sequence, hence len and not the reference
        // span: 79M3D21M spans 103 reference bases but has 100 bases and 100 qualities. Each
        // quality is I, which is 40 in Phred+33.
        return name + "\t0\tchrT\t" + std::to_string(start) + "\t" + std::to_string(mapq) + "\t" + cigar +
               "\t*\t0\t0\t" + s + "\t" + std::string(len, 'I') + "\tRG:Z:" + rg + "\n";
    }
    void writeBam(const std::string& body) const {
        // Three read groups belong to three samples, so a test can tell whether reads are chosen
        // by sample and not just taken from the whole BAM.
        const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrT\tLN:1200\n@RG\tID:rgT\tSM:T\n"
                                "@RG\tID:rgN\tSM:N\n@RG\tID:rgX\tSM:X\n" + body;
        // A fatal assertion returns only from this function, which is why it returns void. The
        // fixture's constructor carries on after it, and the failure is recorded for the test.
        ASSERT_TRUE(bamtest::samToBam(sam, dir / "pair.bam"));
    }
    std::string base() const {
        return "-r " + testutil::shellQuote(dir / "ref.fa") + " -i " + testutil::shellQuote(dir / "pair.bam");
    }
};

// Sites, 1-based: 200 a plain site; 300 twice (a SNV and an indel); 400 a
// two-base REF; 450 two ALTs; 500 and 520 at min_af and max_af; 540 with AF
// after MAF; 560 with NFE_AF before an AF outside the band; 600 a site under
// a deletion and a low-quality read; 650 a site where the only read has N.
struct SiteFixture : SmallPair {
    SiteFixture() {
        std::string vcf = snv(200, "AF=0.1");
        vcf += snv(300, "AF=0.1");
        // The one-character std::string is needed: a literal plus a bare char would move the
        // pointer instead of joining text.
        vcf += "chrT\t300\t.\t" + std::string(1, refAt(300)) + refAt(301) + "\t" + refAt(300) + "\t.\tPASS\tAF=0.1\n";
        vcf += "chrT\t400\t.\t" + std::string(1, refAt(400)) + refAt(401) + "\t" + otherThan(400, 0) + "\t.\tPASS\tAF=0.1\n";
        vcf += "chrT\t450\t.\t" + std::string(1, refAt(450)) + "\t" + otherThan(450, 0) + "," + otherThan(450, 1) +
               "\t.\tPASS\tAF=0.1,0.05\n";
        vcf += snv(500, "AF=0.01");
        vcf += snv(520, "AF=0.2");
        // A search for the bare text AF= would hit inside MAF=0.5 and put the site outside the
        // band. The expected table has this site with 0.15, so the key has to match as a whole.
        vcf += snv(540, "MAF=0.5;AF=0.15");
        // The opposite trap: the 0.1 of NFE_AF lies inside the band, while the real AF of 0.5 does
        // not. Reads cover 560, yet the site has to be absent from the table.
        vcf += snv(560, "NFE_AF=0.1;AF=0.5");
        vcf += snv(600, "AF=0.05");
        vcf += snv(650, "AF=0.1");
        writeVcf("pop", vcf);
        std::string sam;
        const char alt200 = otherThan(200, 0), other200 = otherThan(200, 1);
        // Covers 151 to 250 and gives the single ALT at 200.
        sam += read("tA", "rgT", 151, {{200, alt200}, {300, otherThan(300, 0)}, {240, 'N'}});
        sam += read("nD", "rgN", 151, {{200, alt200}});
        // Has no substitution inside 171 to 270, so it gives the single REF at 200.
        sam += read("tB", "rgT", 171, {{450, 'A'}});
        // Carries the second non-reference base at 200, which is neither REF nor the site's ALT,
        // and so gives the single other_alt_count there.
        sam += read("tC", "rgT", 181, {{200, other200}});
        sam += read("xX", "rgX", 181, {{200, alt200}});  // a third sample: not counted
        // Covers 531 to 630: an ALT at 540 and, with no substitution there, the only REF counted
        // at 600.
        sam += read("tE", "rgT", 531, {{540, otherThan(540, 0)}, {500, otherThan(500, 0)}});
        sam += read("tG", "rgT", 531, {{540, otherThan(540, 0)}}, 10);  // below min_map_qual
        // The first 79 bases cover 521 to 599, the deletion takes 600 to 602, and the last 21
        // bases cover 603 to 623. The read therefore gives a REF at 540 and no base at 600.
        sam += read("tF", "rgT", 521, {}, 60, "79M3D21M");               // deletion over 600
        // Starts one base after 600, so it cannot add to that site, and its N at 650 is the only
        // base there.
        sam += read("tH", "rgT", 601, {{650, 'N'}});
        writeBam(sam);
    }
};

TEST(ContaminationModelStage, SitesAndCounts) {
    SiteFixture f;
    int st = 0;
    const std::string err = driverRun(f.base() + " --algo ContaminationModel -v pop.vcf.gz --tumor_sample T "
                                                  "--normal_sample N --tumor_pileup tp.tsv --normal_pileup np.tsv "
                                                  "--tumor_segments seg.tsv cont.tsv",
                                      f.dir.path, &st);
    ASSERT_EQ(st, 0) << err;
    const std::string t = std::string(1, f.refAt(200));
    // 540: a REF and an ALT read, one filtered by mapping quality; 600: one
    // REF read, a deletion and a filtered read; 650 has no coverage (an N).
    EXPECT_EQ(testutil::readFile(f.dir / "tp.tsv"),
              "#<METADATA>SAMPLE=T\n"
              "contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n"
              "chrT\t200\t1\t1\t1\t0.1\n"
              "chrT\t540\t1\t1\t0\t0.15\n"
              "chrT\t600\t1\t0\t0\t0.05\n");
    // Only nD belongs to the normal sample. The row keeps the normal's counts apart from the
    // tumour's, although both samples come from one BAM.
    EXPECT_EQ(testutil::readFile(f.dir / "np.tsv"),
              "#<METADATA>SAMPLE=N\n"
              "contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n"
              "chrT\t200\t0\t1\t0\t0.1\n");
    // Too few records for any estimate: no segments, the defaults.
    EXPECT_EQ(testutil::readFile(f.dir / "seg.tsv"), "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n");
    // The defaults are a contamination of 0 with an error of 1. The run still succeeds and writes
    // each table with its header.
    EXPECT_EQ(testutil::readFile(f.dir / "cont.tsv"), "sample\tcontamination\terror\nT\t0\t1\n");

    // min_base_qual above every quality (I = 40) counts nothing but the
    // filtered reads; tumour-only writes no normal table.
    const std::string err2 = driverRun(f.base() + " --algo ContaminationModel -v pop.vcf.gz --tumor_sample T "
                                                  "--min_base_qual 41 --tumor_pileup tp2.tsv --normal_pileup np2.tsv cont2.tsv",
                                       f.dir.path, &st);
    ASSERT_EQ(st, 0) << err2;
    // The two rows are the sites under tG, the read of mapping quality 10, and show that a row may
    // have all three counts at 0. Site 200 has no such read and drops out altogether.
    EXPECT_EQ(testutil::readFile(f.dir / "tp2.tsv"),
              "#<METADATA>SAMPLE=T\n"
              "contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n"
              "chrT\t540\t0\t0\t0\t0.15\n"
              "chrT\t600\t0\t0\t0\t0.05\n");
    // The option names a normal pileup, but without --normal_sample the file must not be created,
    // not even empty.
    EXPECT_FALSE(testutil::exists(f.dir / "np2.tsv"));
}

// A partial file built byte by byte, independent of the stage's writer.
struct PartialBytes {
    std::string b;
    // Appends the value's bytes in the machine's own order. The width of the field is that of T,
    // so callers name the type where a literal would have another one: put(1) would write four
    // bytes, put<uint8_t>(1) writes one.
    template <class T>
    PartialBytes& put(T v) {
        b.append(reinterpret_cast<const char*>(&v), sizeof v);
        return *this;
    }
    // A name is a 64-bit length followed by its characters, with no terminating zero. The name T
    // takes nine bytes.
    PartialBytes& name(const std::string& s) {
        put<int64_t>(int64_t(s.size()));
        b += s;
        return *this;
    }
    // The position is 0-based here, while the text tables are 1-based. With contig chrT a record
    // takes 12 + 4 + 12 + 8 = 36 bytes.
    PartialBytes& record(const std::string& contig, uint32_t pos0, int32_t ref, int32_t alt, int32_t other,
                         double af) {
        name(contig).put(pos0).put(ref).put(alt).put(other).put(af);
        return *this;
    }
};

// Writes the tumour name, a flag for the normal, the normal's name if there is one, and then a
// counted block per sample. A null normal leaves out both its name and its block; the flag has to
// agree with that, since nothing else in the bytes marks the difference.
std::string partial(const std::string& tumor, const std::string* normal, int records) {
    PartialBytes p;
    p.name(tumor).put<uint8_t>(normal ? 1 : 0);
    if (normal) p.name(*normal);
    for (int block = 0; block < (normal ? 2 : 1); ++block) {
        p.put<int32_t>(records);
        // The reference count is 20 in the tumour block and 21 in the normal block, so the two
        // blocks differ in content.
        for (int i = 0; i < records; ++i) p.record("chrT", uint32_t(100 + i), 20 + block, 5, 0, 0.1);
    }
    return p.b;
}

TEST(ContaminationModelStage, RefusedRunsLeaveTheOutput) {
    SiteFixture f;
    // The record still carries AF=0.1. Only the header line is gone, so the refusal has to come
    // from the header.
    f.writeVcf("noaf", f.snv(200, "AF=0.1"), false);
    f.writeVcf("othercontig", f.snv(200, "AF=0.1"), true, "##contig=<ID=chrT,length=999>\n");
    const std::string N = "N", M = "M";
    testutil::writeFile(f.dir / "good.bin", partial("T", &N, 3));
    testutil::writeFile(f.dir / "otherT.bin", partial("U", &N, 3));
    testutil::writeFile(f.dir / "noN.bin", partial("T", nullptr, 3));
    testutil::writeFile(f.dir / "otherN.bin", partial("T", &M, 3));
    const std::string good = partial("T", &N, 3);
    // Dropping five bytes leaves three of the eight bytes of the last record's frequency, so the
    // file ends inside a value and not between two records.
    testutil::writeFile(f.dir / "cut.bin", good.substr(0, good.size() - 5));
    // A name length of 2^60 with a single byte behind it. The expected message quotes the length,
    // 1152921504606846976.
    testutil::writeFile(f.dir / "huge.bin", PartialBytes().put<int64_t>(int64_t(1) << 60).b + "T");
    // Valid up to the record count, which is the largest 32-bit signed value and has no record
    // behind it.
    testutil::writeFile(f.dir / "hugecount.bin",
                        PartialBytes().name("T").put<uint8_t>(0).put<int32_t>(0x7fffffff).b);
    const std::string algo = " --algo ContaminationModel ";
    const std::string ok = " -v pop.vcf.gz --tumor_sample T --normal_sample N ";
    struct Case {
        std::string args;
        std::string message;
    };
    // Each message is only a part of the expected error text. The first case gives min_af alone,
    // so it also fixes the default max_af at 0.2 and shows that equal bounds are refused.
    const Case cases[] = {
        {f.base() + algo + ok + "--min_af 0.2 out.tsv", "ContaminationModel: max_af 0.2 has to be larger than min_af 0.2"},
        {f.base() + algo + ok + "--min_map_qual 300 out.tsv",
         "ContaminationModel: min_map_qual value 300 is out of range [0, 255]."},
        {f.base() + algo + ok + "--max_af x out.tsv", "ContaminationModel: Invalid max_af value x."},
        {f.base() + algo + ok + "--min_depth -1 out.tsv", "ContaminationModel: min_depth value -1 is not an integer >= 0."},
        {f.base() + algo + ok + "--bogus 1 out.tsv", "ContaminationModel: unknown option"},
        {f.base() + algo + ok + "out.tsv extra.tsv", "ContaminationModel: extra argument after output"},
        {f.base() + algo + "-v pop.vcf.gz out.tsv", "ContaminationModel: Missing tumor sample name"},
        {f.base() + algo + "--tumor_sample T out.tsv", "ContaminationModel: Germline population vcf (--vcf or -v) is required."},
        {f.base() + algo + "-v pop.vcf.gz --tumor_sample Q out.tsv", "ContaminationModel: Tumor sample name not found: Q."},
        {f.base() + algo + "-v pop.vcf.gz --tumor_sample T --normal_sample Q out.tsv",
         "ContaminationModel: Normal sample name not found: Q."},
        {f.base() + algo + "-v noaf.vcf.gz --tumor_sample T out.tsv",
         "ContaminationModel: Population VCF file  noaf.vcf.gz does not contain AF INFO field."},
        {f.base() + algo + "-v othercontig.vcf.gz --tumor_sample T out.tsv",
         "ContaminationModel: contigs in vcf othercontig.vcf.gz are not compatible with the reference"},
        {f.base() + algo + ok + "--merge out.tsv good.bin",
         "ContaminationModel: --merge must not have input reference or bam files"},
        {"-r ref.fa" + algo + ok + "out.tsv", "ContaminationModel: Missing bam input"},
        {f.base() + algo + ok + "--tumor_pileup pop.vcf.gz out.tsv",
         "output pop.vcf.gz is the same file as the input pop.vcf.gz"},
        {f.base() + " --shard chrT:1-600" + algo + ok + "--normal_pileup pop.vcf.gz out.tsv",
         "output pop.vcf.gz is the same file as the input pop.vcf.gz"},
        {algo + "out.tsv good.bin", "ContaminationModel: extra argument after output"},
        {algo + "out.tsv", "ContaminationModel: --merge is missing"},
        {algo + "--merge out.tsv", "ContaminationModel: No partial files to merge"},
        {algo + "--merge out.tsv good.bin otherT.bin", "ContaminationModel: otherT.bin has inconsistent tumor sample name."},
        {algo + "--merge out.tsv good.bin noN.bin", "ContaminationModel: noN.bin has inconsistent normal sample."},
        {algo + "--merge out.tsv good.bin otherN.bin", "ContaminationModel: otherN.bin has inconsistent normal sample name."},
        {algo + "--merge out.tsv good.bin cut.bin", "Failed to read file cut.bin: unexpected end of file"},
        {algo + "--merge out.tsv huge.bin", "Failed to read file huge.bin: a name length of 1152921504606846976"},
        {algo + "--merge out.tsv hugecount.bin", "Failed to read file hugecount.bin: a record count of 2147483647"},
        {algo + "--merge out.tsv missing.bin", "ContaminationModel: cannot open file missing.bin, No such file"},
    };
    for (const Case& c : cases) {
        // Both files are written anew for each case. Otherwise one case that overwrote them would
        // make the later ones fail as well.
        testutil::writeFile(f.dir / "out.tsv", "KEEP\n");
        testutil::writeFile(f.dir / "seg.tsv", "KEEP\n");
        int st = 0;
        // The segment option goes behind the positional arguments in each case, so both outputs
        // are at stake in each refused run.
        const std::string err = driverRun(c.args + " --tumor_segments seg.tsv", f.dir.path, &st);
        EXPECT_NE(st, 0) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        EXPECT_EQ(testutil::readFile(f.dir / "out.tsv"), "KEEP\n") << c.args;
        EXPECT_EQ(testutil::readFile(f.dir / "seg.tsv"), "KEEP\n") << c.args;
    }
    // The good partial merges, and the merge writes every record read.
    int st = 0;
    // The same partial is given twice. Its three tumour records appear twice in the result,
    // because a merge joins the files without removing duplicates: six rows below the two header
    // lines.
    const std::string err = driverRun(algo + "--merge --tumor_pileup tp.tsv out.tsv good.bin good.bin", f.dir.path, &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(testutil::lines(testutil::readFile(f.dir / "tp.tsv")).size(), 2u + 6u);
    EXPECT_EQ(testutil::readFile(f.dir / "out.tsv"), "sample\tcontamination\terror\nT\t0\t1\n");
}

TEST(ContaminationModelStage, PartialFilesJoinToTheDirectRun) {
    SiteFixture f;
    const std::string algo = " --algo ContaminationModel -v pop.vcf.gz --tumor_sample T ";
    // The partial format differs between the two modes, in the flag, the normal's name and the
    // second block, so both are taken through shards and merge.
    for (bool normal : {true, false}) {
        SCOPED_TRACE(normal ? "tumour-normal" : "tumour-only");
        const std::string opts = algo + (normal ? "--normal_sample N " : "");
        int st = 0;
        // The shards meet between 560 and 561, inside the reads that span 531 to 630. Such a read
        // counts at 540 in the first shard and at 600 in the second, so a site lost or counted
        // twice at the border would show in the comparison.
        for (const std::string& args : {f.base() + opts + "--tumor_pileup d.tsv d_cont.tsv",
                                        f.base() + " --shard chrT:1-560" + opts + "p1.bin",
                                        f.base() + " --shard chrT:561-1200" + opts + "p2.bin"}) {
            const std::string err = driverRun(args, f.dir.path, &st);
            ASSERT_EQ(st, 0) << err;
        }
        // Byte layout of the first partial: names, flag, then the blocks.
        const std::string p1 = testutil::readFile(f.dir / "p1.bin");
        PartialBytes want;
        want.name("T").put<uint8_t>(normal ? 1 : 0);
        if (normal) want.name("N");
        // Positions 199 and 539 are the sites 200 and 540 of the text table, less one. Site 600
        // lies in the second shard and must not appear here.
        want.put<int32_t>(2).record("chrT", 199, 1, 1, 1, 0.1).record("chrT", 539, 1, 1, 0, 0.15);
        if (normal) want.put<int32_t>(1).record("chrT", 199, 0, 1, 0, 0.1);
        EXPECT_EQ(p1, want.b);
        // The merge gets neither reference, BAM, VCF nor sample name; the names and frequencies it
        // writes have to come from the partial files.
        const std::string err =
            driverRun(" --algo ContaminationModel --merge --tumor_pileup m.tsv m_cont.tsv p1.bin p2.bin", f.dir.path, &st);
        ASSERT_EQ(st, 0) << err;
        EXPECT_EQ(testutil::readFile(f.dir / "m.tsv"), testutil::readFile(f.dir / "d.tsv"));
        EXPECT_EQ(testutil::readFile(f.dir / "m_cont.tsv"), testutil::readFile(f.dir / "d_cont.tsv"));
    }
}

// ---------------------------------------------------------------------------
// DS1

struct DS1Runs {
    TempDir dir{"contamds1"};
    std::string data = QUANDREL_SHARED_DATA;
    // Empty when all went well. A constructor cannot end a test with a fatal assertion, so the
    // failure is kept here for the tests to check.
    std::string error;

    std::string common() const {
        return "-r " + data + "/ref/ref.fa.gz -i " + data + "/DS1/tumor.bam -i " + data +
               "/DS1/normal.bam --algo ContaminationModel -v pop.vcf.gz --tumor_sample DS1_TUMOR ";
    }
    DS1Runs() {
        // D1's truth SNPs and 2,500 drawn sites of the confident regions, at
        // population frequencies 0.02 to 0.19.
        const std::string script = scriptDir() + "/make_population_vcf.py";
        const std::string population = "python3 " + script + " " + data + "/ref/ref.fa.gz " + data +
                                       "/DS1/confident.bed " + data + "/D1/truth.vcf.gz 2500 7 0.02 0.19 pop.vcf"
                                       " && bgzip -f pop.vcf && tabix -p vcf pop.vcf.gz";
        const std::string tn = "--normal_sample DS1_NORMAL ";
        // The first run is the one the others are compared with. Thread count, step size and
        // sharding vary one at a time, and the merge has to stay behind the two runs that write
        // p1.bin and p2.bin. The last run has no normal sample.
        const std::vector<std::string> runs = {
            "-t 8 " + common() + tn + "--tumor_pileup tp.tsv --normal_pileup np.tsv --tumor_segments seg.tsv cont.tsv",
            "-t 1 " + common() + tn + "--tumor_segments seg1.tsv cont1.tsv",
            "-t 2 " + common() + tn + "--tumor_segments seg2.tsv cont2.tsv",
            "-t 8 --traverse_param 10000/1000 " + common() + tn + "--tumor_segments segA.tsv contA.tsv",
            "-t 8 --traverse_param 1000000/1000 " + common() + tn + "--tumor_segments segB.tsv contB.tsv",
            "-t 4 --shard chr20_10M:1-1600000 " + common() + tn + "p1.bin",
            "-t 4 --shard chr20_10M:1600001-3000000,chr20_34M,ecoli_MG1655 " + common() + tn + "p2.bin",
            "--algo ContaminationModel --merge --tumor_segments segM.tsv --tumor_pileup tpM.tsv contM.tsv p1.bin p2.bin",
            "-t 8 " + common() + "--tumor_pileup tpo.tsv --tumor_segments sego.tsv conto.tsv",
        };
        // Made once for all the suite's processes, and copied here, where
        // the tests write beside them.
        std::string spec = testutil::readFile(script) + population;
        for (const std::string& r : runs) spec += "\n" + r;
        const std::string made = testutil::driverCache("contamination-ds1", spec, [&](const std::string& d) {
            int st = 0;
            std::string failed = testutil::run("cd " + d + " && " + population + " 2>&1", &st);
            // Without the population sites no run can work, so this step returns at once. The runs
            // below are all tried and their errors gathered, so one report shows every failure.
            if (st != 0) return "population sites: " + failed;
            failed.clear();
            for (const std::string& r : runs) {
                const std::string err = driverRun(r, d, &st);
                if (st != 0) failed += r + "\n" + err;
            }
            return failed;
        }, &error);
        // After a failure there may be no complete set of files to copy.
        if (!error.empty()) return;
        // Indexes after their files, so that none is older than its file.
        for (bool indexes : {false, true})
            for (const auto& e : std::filesystem::directory_iterator(made)) {
                const std::string f = e.path().filename().string();
                // The first pass copies everything but the .tbi files, the second only those. The
                // size test comes first because size() - 4 would wrap around for a shorter name
                // and make compare throw. The .done file is left behind.
                if (f != ".done" && (f.size() > 4 && f.compare(f.size() - 4, 4, ".tbi") == 0) == indexes)
                    std::filesystem::copy_file(e.path(), dir / f);
            }
    }
};

// Made once per test process; its directory goes when the process ends.
DS1Runs& ds1() {
    // A function-local static is built at the first call, so a process that runs only the small
    // tests never pays for the larger data.
    static DS1Runs runs;
    return runs;
}

TEST(ContaminationModelDS1, RunsRepeatWhateverTheThreadsStepsAndShards) {
    DS1Runs& r = ds1();
    ASSERT_EQ(r.error, "");
    const std::string cont = testutil::readFile(r.dir / "cont.tsv"), seg = testutil::readFile(r.dir / "seg.tsv");
    // Two empty strings would compare equal below, so the reference table has to have content
    // first.
    ASSERT_FALSE(cont.empty());
    // Each suffix names one other run: 1 and 2 for the thread counts, A and B for the step sizes,
    // M for the merge. The comparison is of whole files, so even the last printed digit has to
    // agree.
    for (const char* sfx : {"1", "2", "A", "B", "M"}) {
        EXPECT_EQ(testutil::readFile(r.dir / (std::string("cont") + sfx + ".tsv")), cont) << sfx;
        EXPECT_EQ(testutil::readFile(r.dir / (std::string("seg") + sfx + ".tsv")), seg) << sfx;
    }
    // The merge run writes every record read back; the direct run only
    // those with coverage, and partials hold only those.
    EXPECT_EQ(testutil::readFile(r.dir / "tpM.tsv"), testutil::readFile(r.dir / "tp.tsv"));
}

// The reads behind each step are freed as the walk moves on: one shard over
// the whole of chr20_10M peaks no higher than 10 kb shards do (holding the
// shard's reads until its end took some 100 MB more here).
TEST(ContaminationModelDS1, ReadsBehindTheStepAreFreed) {
    DS1Runs& r = ds1();
    // Runs the driver under the time program, whose %M is the peak resident size in kilobytes.
    // Both calls write the same peak.txt, so the value is read before the next call overwrites it.
    auto peakKb = [&](const std::string& shards) {
        int st = 0;
        testutil::run("cd " + r.dir.path + " && /usr/bin/time -f %M -o peak.txt " + std::string(QUANDREL_BUILD_DIR) +
                          "/variant/driver -t 1 --traverse_param " + shards + " --interval chr20_10M " + r.common() +
                          "--normal_sample DS1_NORMAL peak.tsv > /dev/null 2> peak_err.txt",
                      &st);
        // The lambda returns a value, so a fatal assertion cannot be used in it.
        EXPECT_EQ(st, 0) << testutil::readFile(r.dir / "peak_err.txt");
        return std::stol(testutil::readFile(r.dir / "peak.txt"));
    };
    // The first number is the shard size: 3,000,000 takes the interval in one shard, 10,000 cuts
    // it into many. One thread keeps the number of shards held at the same time out of the
    // comparison.
    const long whole = peakKb("3000000/1000"), small = peakKb("10000/1000");
    // The allowance is 20 * 1024 = 20,480 kB, well above small differences between runs and well
    // below the 100 MB that held reads would add.
    EXPECT_LT(whole, small + 20 * 1024) << "peak " << whole << " kB with one shard, " << small << " kB with 10 kb shards";
}

// The contamination table as the filter stage reads it: first line skipped,
// then name TAB fraction TAB rest, the first line of a sample kept.
std::map<std::string, double> readContaminationTable(const std::string& text) {
    std::map<std::string, double> out;
    std::vector<std::string> ls = testutil::lines(text);
    EXPECT_FALSE(ls.empty()) << "an empty contamination table is refused";
    for (size_t i = 1; i < ls.size(); ++i) {
        // For the line "T TAB 0 TAB 1" the tabs are at 1 and 3, so the name is T and the fraction
        // is the text between them, 0. A line with fewer than two tabs is passed over.
        const size_t a = ls[i].find('\t');
        if (a == std::string::npos) continue;
        const size_t b = ls[i].find('\t', a + 1);
        if (b == std::string::npos) continue;
        // emplace leaves an existing key alone, which is what keeps the first line of a sample.
        out.emplace(ls[i].substr(0, a), std::strtod(ls[i].substr(a + 1, b - a - 1).c_str(), nullptr));
    }
    return out;
}

struct SegmentRow {
    std::string contig;
    unsigned long start, end;  // 0-based half-open, as the filter keeps them
    double fraction;
};

// The segment table as the germline filter reads it: '#' lines give the
// sample, lines with "contig" are skipped, others need four fields.
std::vector<SegmentRow> readSegmentTable(const std::string& text, const std::string& sample) {
    std::vector<SegmentRow> out;
    bool hash = false;
    for (const std::string& l : testutil::lines(text)) {
        if (!l.empty() && l[0] == '#') {
            hash = true;
            // The sample name is everything behind the seven characters of SAMPLE=, up to the end
            // of the line.
            const size_t at = l.find("SAMPLE=");
            if (at != std::string::npos) {
                EXPECT_EQ(l.substr(at + 7), sample);
            }
            continue;
        }
        if (l.find("contig") != std::string::npos) continue;
        std::vector<std::string> f = rows(l)[0];
        EXPECT_GE(f.size(), 4u) << l;
        if (f.size() < 4) continue;
        // The table is 1-based and inclusive, so only the start moves: a segment from 200 to 540
        // becomes 199 and 540.
        out.push_back({f[0], std::stoul(f[1]) - 1, std::stoul(f[2]), std::stod(f[3])});
    }
    EXPECT_TRUE(hash) << "a segment table without a # line is refused as empty";
    return out;
}

TEST(ContaminationModelDS1, TablesReadByTheFilterReaders) {
    DS1Runs& r = ds1();
    ASSERT_EQ(r.error, "");
    for (const char* name : {"cont.tsv", "conto.tsv"}) {
        const std::string text = testutil::readFile(r.dir / name);
        std::vector<std::vector<std::string>> t = rows(text);
        ASSERT_EQ(t.size(), 2u) << name;
        EXPECT_EQ(t[0], (std::vector<std::string>{"sample", "contamination", "error"}));
        std::map<std::string, double> m = readContaminationTable(text);
        ASSERT_EQ(m.count("DS1_TUMOR"), 1u) << name;
        // No second person's reads in DS1.
        EXPECT_LT(m["DS1_TUMOR"], 0.005) << name;
        EXPECT_GE(m["DS1_TUMOR"], 0) << name;
    }
    // Without copy-number change the fractions stay near a half; segments
    // are 1-based and inclusive, inside the regions with reads, in order.
    std::map<std::string, std::pair<unsigned long, unsigned long>> confident = {
        {"chr20_10M", {1501000, 1699000}}, {"ecoli_MG1655", {2001000, 2199000}}};
    for (const char* name : {"seg.tsv", "sego.tsv"}) {
        std::vector<SegmentRow> segs = readSegmentTable(testutil::readFile(r.dir / name), "DS1_TUMOR");
        ASSERT_FALSE(segs.empty()) << name;
        for (size_t i = 0; i < segs.size(); ++i) {
            const SegmentRow& s = segs[i];
            // Has to come before the lookups below: operator[] on a missing contig would insert
            // the bounds 0 and 0 instead of failing.
            ASSERT_EQ(confident.count(s.contig), 1u) << s.contig;
            EXPECT_GE(s.start, confident[s.contig].first);
            EXPECT_LE(s.end, confident[s.contig].second);
            // Holds for a segment of a single site too: 200 to 200 is stored as 199 and 200.
            EXPECT_LT(s.start, s.end);
            EXPECT_GE(s.fraction, 0.4);
            // A minor allele's fraction cannot exceed a half, so this bound is exact, while 0.4
            // leaves room for noise.
            EXPECT_LE(s.fraction, 0.5);
            if (i > 0 && segs[i - 1].contig == s.contig) {
                // Adding one turns the stored start back into its 1-based form. After a segment
                // ending at 200, a start of 201 passes and a start of 200 fails, so neighbours may
                // touch but not share a site.
                EXPECT_LT(segs[i - 1].end, s.start + 1);
            }
        }
    }
    // Segment ends are sites of the pileup table.
    std::set<std::string> sites;
    for (const auto& f : rows(testutil::readFile(r.dir / "tp.tsv")))
        if (f.size() == 6) sites.insert(f[0] + ":" + f[1]);
    for (const auto& f : rows(testutil::readFile(r.dir / "seg.tsv"))) {
        // The table's header has four fields like the data, so it has to be recognised by its
        // first field.
        if (f.size() != 4 || f[0] == "contig") continue;
        EXPECT_EQ(sites.count(f[0] + ":" + f[1]), 1u);
        EXPECT_EQ(sites.count(f[0] + ":" + f[2]), 1u);
    }
}

// Per site REF, pop ALT and other-base counts of bcftools' AD.
std::map<std::string, std::vector<int>> bcftoolsCounts(const DS1Runs& r, const std::string& bam) {
    std::map<std::string, std::pair<std::string, std::string>> pop;
    for (const auto& f : rows(testutil::peer("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' " + (r.dir / "pop.vcf.gz"))))
        pop[f[0] + ":" + f[1]] = {f[2], f[3]};
    // -B turns off base alignment quality, -x keeps both mates where they overlap, and -Q 0 sets
    // no base quality floor, so the counts are of plain bases. Changing one of these would shift
    // counts at many sites.
    const std::string out = testutil::peer(
        "bcftools mpileup -B -x -Q 0 -q 50 -a AD -I -T " + (r.dir / "pop.vcf.gz") +
        " --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -f " + r.data + "/ref/ref.fa.gz " + bam +
        " 2>/dev/null | bcftools query -f '%CHROM\\t%POS\\t%ALT\\t[%AD]\\n'");
    std::map<std::string, std::vector<int>> counts;
    for (const auto& f : rows(out)) {
        const std::string key = f[0] + ":" + f[1];
        std::vector<std::string> alts, ads;
        std::string x;
        for (std::istringstream in(f[2]); std::getline(in, x, ',');) alts.push_back(x);
        for (std::istringstream in(f[3]); std::getline(in, x, ',');) ads.push_back(x);
        // AD starts with the reference, so the ALT at index i has its depth at i + 1. With ALT
        // G,T,<*>, AD 7,3,1,0 and population ALT G the result is 7, 3, 1.
        std::vector<int> c = {std::stoi(ads[0]), 0, 0};
        for (size_t i = 0; i < alts.size(); ++i) {
            // This symbol stands for alleles not seen in the reads, so it is not a base to count.
            if (alts[i] == "<*>") continue;
            c[alts[i] == pop[key].second ? 1 : 2] += std::stoi(ads[i + 1]);
        }
        if (c[0] || c[1] || c[2]) counts[key] = c;
    }
    return counts;
}

// Sites under a pair whose template is 100 bases or shorter, where the
// stage ignores the part of a read past its mate (bcftools does not).
std::set<std::string> shortPairSites(const DS1Runs& r, const std::string& bam, const std::set<std::string>& sites) {
    std::set<std::string> out;
    // The mask 0xF04 drops unmapped, secondary, failed, duplicate and supplementary reads, the
    // same kinds that the mpileup call excludes. A template length of 0 is left out, as it means
    // the length is not known.
    const std::string text = testutil::peer("samtools view -F 0xF04 " + bam +
                                                " | awk '$9 != 0 && $9 <= 100 && $9 >= -100 {print $3\"\\t\"$4\"\\t\"$9}'",
                                            true);
    for (const auto& f : rows(text)) {
        // The sign of the template length depends on which mate is read, so its size is used, with
        // 150 bases of margin on both sides. A read at 1000 with length -80 marks the sites from
        // 850 to 1230.
        const long start = std::stol(f[1]), span = std::labs(std::stol(f[2])) + 150;
        // The keys are sorted as text, where 1000 comes before 200. The loop therefore goes
        // through all sites of the contig and cannot stop at the first one past the range.
        for (auto it = sites.lower_bound(f[0] + ":"); it != sites.end() && it->compare(0, f[0].size() + 1, f[0] + ":") == 0;
             ++it) {
            const long p = std::stol(it->substr(f[0].size() + 1));
            if (p >= start - 150 && p <= start + span) out.insert(*it);
        }
    }
    return out;
}

TEST(ContaminationModelDS1, PileupCountsEqualBcftools) {
    DS1Runs& r = ds1();
    ASSERT_EQ(r.error, "");
    struct Case {
        const char* table;
        const char* bam;
    };
    for (const Case& c : {Case{"tp.tsv", "/DS1/tumor.bam"}, Case{"np.tsv", "/DS1/normal.bam"}}) {
        SCOPED_TRACE(c.table);
        std::map<std::string, std::vector<int>> ours;
        for (const auto& f : rows(testutil::readFile(r.dir / c.table))) {
            if (f.size() != 6 || f[0] == "contig") continue;
            std::vector<int> v = {std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4])};
            // Rows with three zeros are dropped, so a site without counts looks the same on both
            // sides.
            if (v[0] || v[1] || v[2]) ours[f[0] + ":" + f[1]] = v;
        }
        const std::map<std::string, std::vector<int>> peer = bcftoolsCounts(r, r.data + c.bam);
        // Guards against an empty or broken bcftools result, with which the comparison would say
        // little.
        ASSERT_GT(peer.size(), 2000u);
        // The union of both key sets, so a site that only one side reports is compared too, with
        // zeros standing in for the other.
        std::set<std::string> all;
        for (const auto& kv : ours) all.insert(kv.first);
        for (const auto& kv : peer) all.insert(kv.first);
        const std::set<std::string> shortPairs = shortPairSites(r, r.data + c.bam, all);
        size_t same = 0;
        for (const std::string& k : all) {
            const auto a = ours.find(k);
            const auto b = peer.find(k);
            const std::vector<int> x = a == ours.end() ? std::vector<int>{0, 0, 0} : a->second;
            const std::vector<int> y = b == peer.end() ? std::vector<int>{0, 0, 0} : b->second;
            if (x == y) {
                ++same;
                continue;
            }
            // A difference is accepted only where a short pair explains it; any other site fails
            // with both sets of counts in the message.
            EXPECT_EQ(shortPairs.count(k), 1u) << k << " ours " << x[0] << "," << x[1] << "," << x[2] << " bcftools "
                                               << y[0] << "," << y[1] << "," << y[2];
        }
        // Keeps the exception from hiding a general disagreement. The division is on integers: of
        // 2,701 sites more than 2,673 have to be equal.
        EXPECT_GT(same, all.size() * 99 / 100);
    }
}

}  // namespace
