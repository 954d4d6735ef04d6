// The phased-read filter end to end: two haplotypes of a 200 kb stretch of
// the reference with a het SNV every 40-100 bases, 2x150 pairs simulated
// from each (the haplotype in the read name), aligned with bwa mem; the
// filter in the ReadWriter tags and selects the reads by the truth VCF.
#include <gtest/gtest.h>

#include <iostream>
#include <list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "base/StringUtil.h"
#include "readdata/BAMHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"
#include "readdata/filters/ReadPhaser.h"
#include "algo/phaser/PhaserSimulation.h"

namespace {

using testutil::lines;
using testutil::peer;
using testutil::runDriver;
using testutil::TempDir;

// Checks read phasing through the driver and by direct calls to ReadPhaser. The driver tests share
// one simulated set, write to temporary directories of their own and read the BAM back with
// samtools, so the expected values do not come from the code under test. coveredHets() works out
// from CIGAR and qualities which records carry enough evidence to be judged. The selection runs
// are compared with the tagged BAM of the same test, which must be written first.
const std::string kData = QUANDREL_SHARED_DATA;

// Directory of the simulated set; the helpers and tests append seg.fa, s.bam and truth.vcf.gz to
// it.
std::string simulated() { return phasertest::simulatedSet(); }

std::string filterRun(const std::string& sim, const std::string& threads, const std::string& select,
                      const std::string& out) {
    // An empty select leaves the phase_select option out altogether, so the filter runs with its
    // default. The output name is relative and lands in the directory passed to runDriver.
    return "-t " + threads + " -r " + sim + "/seg.fa -i " + sim + "/s.bam --read_filter PhasedReadFilter,phased_vcf=" +
           sim + "/truth.vcf.gz" + (select.empty() ? "" : ",phase_select=" + select) + " --algo ReadWriter " + out;
}

// Het positions (0-based) of the truth VCF.
std::set<long> hets(const std::string& sim) {
    std::set<long> out;
    // POS0 is the 0-based position, the same scale coveredHets() counts in. Every site of the VCF
    // is taken as het without a look at its genotype.
    for (const std::string& l : lines(peer("bcftools query -f '%POS0\\n' " + sim + "/truth.vcf.gz"))) out.insert(std::stol(l));
    return out;
}

// Number of het positions a SAM record's aligned bases of quality 20 or
// more cover; any covered het at all in *any.
int coveredHets(const std::vector<std::string>& f, const std::set<long>& het, bool* any) {
    long ref = std::stol(f[3]) - 1;
    size_t q = 0;
    int n = 0;
    *any = false;
    const std::string& cigar = f[5];
    // Walks the CIGAR with two cursors, ref on the reference and q in the read's bases and
    // qualities. With POS 101 and 2S3M1D2M, the clip moves q to 2, the 3M covers 100 to 102, the
    // deletion takes 103, and the 2M covers 104 and 105 from q = 5.
    for (size_t i = 0; i < cigar.size();) {
        size_t j = i;
        long len = 0;
        while (isdigit(uint8_t(cigar[j]))) len = len * 10 + (cigar[j++] - '0');
        const char op = cigar[j];
        i = j + 1;
        if (op == 'M' || op == '=' || op == 'X') {
            for (long k = 0; k < len; ++k)
                if (het.count(ref + k)) {
                    *any = true;
                    // SAM qualities are stored as Phred + 33, so the character '5' (53) is the
                    // lowest that counts.
                    if (f[10][q + size_t(k)] - 33 >= 20) ++n;
                }
            ref += len;
            q += size_t(len);
        } else if (op == 'D' || op == 'N') {
            // A het inside a deletion sets *any but adds nothing to n: the read spans the site,
            // yet has no base there to tell the haplotypes apart.
            for (long k = 0; k < len; ++k) *any = *any || het.count(ref + k);
            ref += len;
        } else if (op == 'I' || op == 'S') {
            q += size_t(len);
        }
    }
    return n;
}

std::string tag(const std::vector<std::string>& f, const std::string& prefix) {
    // Optional fields start at the twelfth SAM column. The prefix includes the type, as in HP:i:,
    // and an absent tag gives an empty string.
    for (size_t i = 11; i < f.size(); ++i)
        if (f[i].compare(0, prefix.size(), prefix) == 0) return f[i].substr(prefix.size());
    return "";
}

TEST(ReadPhaserRun, TagsFollowTheSourceHaplotype) {
    const std::string sim = simulated();
    TempDir dir("readphaserrun");
    const auto r = runDriver(filterRun(sim, "8", "tag:HP", "t.bam"), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<long> het = hets(sim);
    // Steps of 40 to 100 bases over 200 kb give 2000 to 5000 hets; fewer would mean a broken
    // simulation rather than a phasing error.
    ASSERT_GT(het.size(), 2000u);
    long judged = 0, right = 0, untagged = 0, hp1 = 0, noHetTagged = 0, records = 0;
    for (const std::string& l : lines(peer("samtools view " + dir / "t.bam"))) {
        const std::vector<std::string> f = split_by_char(l, '\t');
        ++records;
        const std::string hp = tag(f, "HP:i:"), ps = tag(f, "PS:i:");
        EXPECT_EQ(hp.empty(), ps.empty()) << l;
        // Counted before unmapped records are skipped, because the total is compared with
        // samtools' count over the whole BAM.
        if (hp == "1") ++hp1;
        if (std::stoi(f[1]) & 4) continue;
        bool any = false;
        const int n = coveredHets(f, het, &any);
        if (!any && !hp.empty()) ++noHetTagged;
        // With a single het, one sequencing error is enough to point to the other haplotype, so
        // such reads are not judged.
        if (n < 2) continue;
        ++judged;
        EXPECT_EQ(ps.empty() ? "1" : ps, "1");
        const std::string source = f[0].compare(0, 4, "hap1") == 0 ? "1" : "2";
        // An untagged read has an empty hp and fails this comparison, so the 1 percent allowed
        // below covers both wrong and missing tags.
        if (hp == source) ++right;
        if (hp.empty()) ++untagged;
    }
    std::cout << "reads over 2+ hets at Q20: " << judged << ", HP of their haplotype " << right << ", untagged "
              << untagged << "\n";
    EXPECT_GT(judged, 10000);
    EXPECT_GE(double(right), 0.99 * double(judged)) << "right " << right << " of " << judged << ", untagged " << untagged;
    EXPECT_EQ(noHetTagged, 0);
    EXPECT_EQ(peer("samtools view -c -d HP:1 " + dir / "t.bam"), std::to_string(hp1) + "\n");
    EXPECT_EQ(peer("samtools view -c " + dir / "t.bam"), peer("samtools view -c " + sim + "/s.bam"));

    // selection: 1 keeps exactly the records tagged HP:1; 0+1 adds the untagged
    auto names = [&](const std::string& cmd) {
        std::multiset<std::string> out;
        for (const std::string& l : lines(peer(cmd, true))) {
            const std::vector<std::string> f = split_by_char(l, '\t');
            // Mates share a name, so the flag is added to tell them apart; the multiset also
            // notices a record written twice.
            out.insert(f[0] + "/" + f[1]);
        }
        return out;
    };
    ASSERT_EQ(runDriver(filterRun(sim, "8", "1", "s1.bam"), dir.path).status, 0);
    EXPECT_EQ(names("samtools view " + dir / "s1.bam"), names("samtools view -d HP:1 " + dir / "t.bam"));
    ASSERT_EQ(runDriver(filterRun(sim, "8", "0+1", "s01.bam"), dir.path).status, 0);
    EXPECT_EQ(names("samtools view " + dir / "s01.bam"),
              names("samtools view -e '!exists([HP]) || [HP] == 1' " + dir / "t.bam"));
}

TEST(ReadPhaserRun, SameBytesAtAnyThreadCountAndValidOutput) {
    const std::string sim = simulated();
    TempDir dir("readphaserdet");
    std::string first;
    for (const char* t : {"1", "2", "8"}) {
        const auto r = runDriver(filterRun(sim, t, "", "t.bam"), dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        // the command line in @PG names the thread count
        const std::string text = peer("samtools view -h " + dir / "t.bam" + " | grep -v '^@PG'");
        // The one-thread run is the reference. File validity is checked only there, since later
        // runs must give the same SAM text.
        if (first.empty()) {
            first = text;
            int st = 0;
            testutil::run("samtools quickcheck " + dir / "t.bam", &st);
            EXPECT_EQ(st, 0);
            const std::string picard = testutil::run("PicardCommandLine ValidateSamFile I='" + dir / "t.bam" +
                                                     "' MODE=SUMMARY 2>&1");
            EXPECT_NE(picard.find("No errors found"), std::string::npos) << picard;
        } else {
            EXPECT_EQ(text, first) << t;
        }
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// Tagging over the simulated reads once warm: an unphased read costs no
// allocation, a tagged one its new read only (its record buffer is a
// malloc the counter does not see).
TEST(ReadPhaserRun, WarmTaggingAllocations) {
    const std::string sim = simulated();
    std::vector<BAMHandle*> inputs{BAMHandle::create((sim + "/s.bam").c_str(), nullptr, 1)};
    std::vector<ReadGroupModifier*> modifiers;
    {
        // The cache works on the handles in inputs, so this scope ends its life before they are
        // deleted.
        ReadCache cache(inputs, modifiers);
        cache.setContig("seg");
        cache.load(0, 200000);
        std::list<Read*> reads;
        cache.fetch(0, 200000, 0x4 | 0x100 | 0x800, reads);
        ASSERT_GT(reads.size(), 30000u);
        VCFCache vcf((sim + "/truth.vcf.gz").c_str(), GenomeIndex::Param());
        ReadPhaser phaser(0, "HP", nullptr, &vcf, false);
        long plain = 0, tagged = 0, plainAllocs = 0, taggedAllocs = 0;
        size_t i = 0;
        for (Read* r : reads) {
            // The first half of the reads only warms up the phaser's buffers. Their results are
            // still freed, but not counted.
            const bool measured = ++i > reads.size() / 2;
            const long before = testutil::allocationCount();
            Read* out = phaser.phaseRead(r);
            const long used = testutil::allocationCount() - before;
            // A different pointer is a new tagged read that the caller must delete; the same
            // pointer means the read stayed unphased. r itself belongs to the cache either way and
            // goes back with giveBack().
            if (out != r) {
                delete out;
                if (measured) ++tagged, taggedAllocs += used;
            } else if (measured) {
                ++plain, plainAllocs += used;
            }
        }
        // hets every 40-100 bases: few reads stay unphased
        EXPECT_GT(plain, 50);
        EXPECT_GT(tagged, 10000);
        EXPECT_EQ(plainAllocs, 0);
        // the window's spare slots may still grow once or twice
        EXPECT_LE(taggedAllocs, tagged + 4);
        cache.giveBack(reads);
    }
    for (BAMHandle* h : inputs) delete h;
}
#endif

TEST(ReadPhaserRun, BadPhasedVcfLeavesNoBam) {
    const std::string sim = simulated();
    TempDir dir("readphaserbad");
    // A failing run must exit non-zero, name the cause on stderr and leave neither a BAM nor an
    // index that could pass for a finished result.
    auto expectFailure = [&](const std::string& vcf, const std::string& message) {
        const auto r = runDriver("-t 4 -r " + sim + "/seg.fa -i " + sim + "/s.bam --read_filter PhasedReadFilter,phased_vcf=" +
                                     vcf + " --algo ReadWriter out.bam",
                                 dir.path);
        EXPECT_NE(r.status, 0) << vcf;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::exists(dir / "out.bam")) << vcf;
        EXPECT_FALSE(testutil::exists(dir / "out.bam.bai")) << vcf;
    };
    // contigs that are not the reads'
    testutil::writeFile(dir / "other.vcf", "##fileformat=VCFv4.2\n##contig=<ID=elsewhere,length=5000>\n"
                                           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
                                           "elsewhere\t100\t.\tA\tC\t.\t.\t.\tGT\t0|1\n");
    peer("bgzip -f " + dir / "other.vcf" + " && tabix -f -p vcf " + dir / "other.vcf.gz", true);
    expectFailure(dir / "other.vcf.gz", "contigs in phased vcf are not compatible with the bam/cram input");
    // a phased VCF cut inside its data
    const std::string whole = testutil::readFile(sim + "/truth.vcf.gz");
    testutil::writeFile(dir / "cut.vcf.gz", whole.substr(0, whole.size() / 2));
    int st = 0;
    // The index of the whole file is copied beside the cut one, so a missing index cannot be what
    // fails and the run gets as far as the truncated data. The error must name the VCF by its
    // path.
    testutil::run("cp " + sim + "/truth.vcf.gz.tbi " + dir / "cut.vcf.gz.tbi", &st);
    ASSERT_EQ(st, 0);
    expectFailure(dir / "cut.vcf.gz", dir / "cut.vcf.gz");
}

}  // namespace
