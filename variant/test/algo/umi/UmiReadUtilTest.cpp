/*
 * Checks the record helpers behind UMI consensus reads: clip measures, CIGAR text, ordering,
 * overlap, soft-clip polishing, mate repair, reference skips, alignment display, GC fraction and
 * tag setting. Most tests build small records from a RecSpec and compare the result with values
 * worked out by hand. The CIGAR text test and two of the mate repair tests instead read records of
 * D1.bam and hold them against samtools, so they need that program and the shared data. The tag
 * test takes its expected bytes from single updates made on a twin record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/UmiClipProjection.h"
#include "algo/umi/UmiReadUtil.h"
#include "algo/umi/UmiTestUtil.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

namespace {

using readstest::BamPtr;
using readstest::RecSpec;
using Skips = std::vector<std::pair<int32_t, int32_t>>;

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

// A reference with no two equal neighbours, so a changed base never equals
// the one next to it by chance.
std::string testReference(int n) {
    std::string s;
    // The fixed seed gives the same sequence on each run, so the expected CIGARs below stay valid.
    // The multiplication relies on unsigned wraparound.
    uint32_t x = 12345;
    char prev = 0;
    while ((int)s.size() < n) {
        x = x * 1103515245u + 12345u;
        // Bits 16 and 17 pick the base because the low bits of a generator modulo a power of two
        // repeat after a few steps.
        char c = "ACGT"[(x >> 16) & 3];
        if (c == prev) continue;
        s += c;
        prev = c;
    }
    return s;
}

// The result differs from its input for any base: A becomes C, and everything else becomes A.
char otherBase(char c) { return c == 'A' ? 'C' : 'A'; }

std::string recordSeq(const bam1_t* b) {
    std::string s((size_t)b->core.l_qseq, ' ');
    nt16_decode(b->core.l_qseq, bam1_seq(b), &s[0]);
    return s;
}

// The indices count CIGAR operations with the hard clips included, so 5H10S80M3S2H has its clips
// at 1 and 3; -1 means no clip on that side. Neighbouring clips add up: 4S2S gives 6 at index 1.
// The aligned length sums M, = and X only, so 90M1I3=2X counts 95. A CIGAR that is all soft clip
// reports it as the head.
TEST(UmiClipProjectionTest, SoftClipMeasures) {
    struct Case {
        const char* cigar;
        int head, tail, headIdx, tailIdx, aligned;
        bool any;
    };
    const Case cases[] = {
        {"5H10S80M3S2H", 10, 3, 1, 3, 80, true},
        {"100M", 0, 0, -1, -1, 100, false},
        {"4S2S90M1I3=2X", 6, 0, 1, -1, 95, true},
        {"10S", 10, 0, 0, -1, 0, true},
        {"3H50M2D10M7S", 0, 7, -1, 4, 60, true},
    };
    for (const Case& c : cases) {
        RecSpec s;
        s.cigar = c.cigar;
        BamPtr b = readstest::makeRecord(s);
        // Starting at -9, which no case expects, shows that the call writes all four outputs, even
        // the zeros and the -1 of a side without a clip.
        int h = -9, t = -9, hi = -9, ti = -9;
        EXPECT_EQ(bam_get_soft_clips(b.get(), h, t, &hi, &ti), c.any) << c.cigar;
        EXPECT_EQ(std::make_pair(h, t), std::make_pair(c.head, c.tail)) << c.cigar;
        EXPECT_EQ(std::make_pair(hi, ti), std::make_pair(c.headIdx, c.tailIdx)) << c.cigar;
        EXPECT_EQ(cigar_aligned_len(bam1_cigar(b.get()), b->core.n_cigar), c.aligned) << c.cigar;
    }
}

TEST(UmiReadUtilTest, CigarTextOfD1RecordsMatchesSamtools) {
    const int kRecords = 30000;
    // Columns 1 and 6 are the read name and the CIGAR. samtools view keeps the file's order, so
    // line n belongs to the n-th record that bam_read1 returns.
    std::istringstream peer(testutil::peer("samtools view " + testutil::shellQuote(kD1) + " | head -n " +
                                           std::to_string(kRecords) + " | cut -f 1,6"));
    std::unique_ptr<BAMHandle> h(BAMHandle::create(kD1.c_str(), nullptr, 0));
    ASSERT_TRUE(h);
    bam1_t* b = nullptr;
    std::string line;
    int n = 0, clipped = 0, indels = 0;
    while (n < kRecords && std::getline(peer, line)) {
        ASSERT_GT(h->bam_read1(b), 0);
        std::string ours = cigar_to_string(b);
        // A record without a CIGAR gives an empty string here, while SAM text writes "*".
        EXPECT_EQ(std::string(bam1_qname(b)) + "\t" + (ours.empty() ? "*" : ours), line) << "record " << n;
        clipped += ours.find('S') != std::string::npos;
        indels += ours.find_first_of("ID") != std::string::npos;
        ++n;
    }
    bam1_destroy(b);
    EXPECT_EQ(n, kRecords);
    // Without these two counts the test could pass on a stretch of plain matches and prove nothing
    // about clips or indels.
    EXPECT_GT(clipped, 0);
    EXPECT_GT(indels, 0);
}

TEST(UmiReadUtilTest, NameOrderPutsFirstMateFirst) {
    RecSpec s;
    s.name = "r1";
    // 0x41 marks a paired first mate and 0x81 a second one. The third record is a second mate
    // named r0 and still sorts before r1's first mate, so the name decides before the mate number
    // does.
    s.flag = 0x41;
    BamPtr a = readstest::makeRecord(s);
    s.flag = 0x81;
    BamPtr b = readstest::makeRecord(s);
    s.name = "r0";
    BamPtr c = readstest::makeRecord(s);
    EXPECT_TRUE(bam_name_less(a.get(), b.get()));
    EXPECT_FALSE(bam_name_less(b.get(), a.get()));
    EXPECT_TRUE(bam_name_less(c.get(), a.get()));
    EXPECT_FALSE(bam_name_less(a.get(), c.get()));
    EXPECT_TRUE(bam_order_less(c.get(), a.get()));
    EXPECT_FALSE(bam_order_less(a.get(), c.get()));
}

// The cases sit on both sides of each edge. A 50M read at 149 shares the last base of a and one at
// 150 shares none; one at 51 covers up to 100 and shares the first base, one at 50 stops at 99. An
// unmapped read overlaps nothing, and with opposite set two reads on one strand do not count.
TEST(UmiReadUtilTest, ReadsOverlap) {
    struct Case {
        int tidB, posB, flagA, flagB;
        bool opposite, expected;
    };
    // a covers [100, 150) on contig 0.
    const Case cases[] = {
        {0, 149, 0, 0, false, true},    {0, 150, 0, 0, false, false}, {0, 51, 0, 0, false, true},
        {0, 50, 0, 0, false, false},    {1, 120, 0, 0, false, false}, {0, 120, 0, 0x4, false, false},
        {0, 120, 0, 0x10, true, true},  {0, 120, 0x10, 0x10, true, false},
    };
    for (const Case& c : cases) {
        RecSpec s;
        s.cigar = "50M";
        s.flag = c.flagA;
        auto a = readstest::makeRead(s);
        // The first read is already built, so it keeps the default contig and position of RecSpec;
        // only the second one takes the values of the case.
        s.tid = c.tidB;
        s.pos = c.posB;
        s.flag = c.flagB;
        auto b = readstest::makeRead(s);
        EXPECT_EQ(reads_overlap(a.get(), b.get(), c.opposite), c.expected) << c.tidB << ":" << c.posB << " " << c.flagB;
    }
}

// P is the clip length up to which a clip may be absorbed without regard to its bases: at 10, a
// clip of 3 mismatches goes in whole and one of 12 stays. Longer clips give up only the bases next
// to the alignment that match the reference.
TEST(UmiReadUtilTest, PolishSoftClip) {
    const std::string ref = testReference(300);
    struct Case {
        int pos;
        const char* cigar;
        std::vector<int> changed;  // read offsets that differ from the reference
        int P;
        const char* cigarAfter;
        int posAfter;
        bool result;
    };
    // In the first case read offset 4 matches reference 149 and offset 3 does not, so one base
    // moves in and the start drops from 150 to 149. With offsets 5 and 6 changed, the two
    // outermost aligned bases join the clip and the start rises to 102, though the clip bases
    // themselves match. At the contig start only positions 0 and 1 are left before 2, so two of
    // three clip bases move; 97M at 203 already ends at 300, the reference's length.
    const Case cases[] = {
        // The last clip base matches the base before the alignment.
        {150, "5S95M", {3}, 1, "4S96M", 149, true},
        // A short clip is absorbed whatever its bases.
        {150, "3S97M", {0, 1, 2}, 10, "100M", 147, true},
        {150, "12S88M", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 10, "12S88M", 150, false},
        // Mismatching aligned bases join the clip.
        {100, "5S95M", {5, 6}, 1, "7S93M", 102, true},
        {100, "95M5S", {93, 94}, 1, "93M7S", 100, true},
        {100, "95M5S", {97}, 1, "97M3S", 100, true},
        {100, "2H5S95M3H", {3}, 1, "2H4S96M3H", 99, true},
        // Clips beside an insertion or a deletion stay: an insertion takes no
        // reference and a deletion would leave the CIGAR at odds with the bases.
        {150, "3S2I95M", {}, 10, "3S2I95M", 150, false},
        {150, "3S2D97M", {}, 10, "3S2D97M", 150, false},
        {100, "90M2D7S", {}, 10, "90M2D7S", 100, false},
        // Never left of the contig start: the matching clip bases move in, the rest stays.
        {2, "3S97M", {}, 10, "1S99M", 0, true},
        // Never beyond the reference end.
        {203, "97M3S", {}, 10, "97M3S", 203, false},
        {200, "97M3S", {}, 10, "100M", 200, true},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> cig = readstest::parseCigar(c.cigar);
        int head = 0, tail = 0;
        // The head clip is needed before the bases are built, since the CIGAR's position is that
        // of the first aligned base and not of the first read base.
        get_soft_clips(cig.data(), (int)cig.size(), head, tail);
        const int qlen = cigar_query_len((int)cig.size(), cig.data());
        std::string seq;
        for (int q = 0; q < qlen; ++q) {
            // The clipped bases are laid on the same diagonal as the aligned ones, so they match
            // the reference unless the case changes them. Positions off either end of the
            // reference get a filler T.
            int p = c.pos - head + q;
            seq += p >= 0 && p < (int)ref.size() ? ref[(size_t)p] : 'T';
        }
        for (int q : c.changed) seq[(size_t)q] = otherBase(seq[(size_t)q]);
        RecSpec s;
        s.pos = c.pos;
        s.cigar = c.cigar;
        s.seq = seq;
        // Neighbouring qualities differ, so a quality array shifted by even one byte shows up in
        // the comparison below.
        for (int q = 0; q < qlen; ++q) s.qual.push_back((uint8_t)(10 + q % 30));
        BamPtr b = readstest::makeRecord(s);
        // The tag is the last part of the record. When 3S97M becomes 100M the CIGAR loses one
        // 4-byte operation, and bases, qualities and this tag all have to move down with it. The
        // length 3 includes the terminating zero.
        bam1_aux_append(b.get(), "XZ", 'Z', 3, "17");
        EXPECT_EQ(polish_softclip(b.get(), ref.c_str(), 0, (int)ref.size(), c.P), c.result) << c.cigar;
        EXPECT_EQ(cigar_to_string(b.get()), c.cigarAfter) << c.cigar;
        EXPECT_EQ(b->core.pos, c.posAfter) << c.cigar;
        // Bases, qualities and tags come through the CIGAR move unchanged.
        EXPECT_EQ(cigar_query_len(b->core.n_cigar, bam1_cigar(b.get())), qlen) << c.cigar;
        EXPECT_EQ(recordSeq(b.get()), seq) << c.cigar;
        EXPECT_EQ(std::vector<uint8_t>(bam1_qual(b.get()), bam1_qual(b.get()) + qlen), s.qual) << c.cigar;
        const uint8_t* xz = bam1_aux_get(b.get(), "XZ");
        ASSERT_TRUE(xz) << c.cigar;
        EXPECT_STREQ(bam1_aux2Z(xz), "17") << c.cigar;
        // End and bin both follow from the position and the CIGAR. A polished record that kept the
        // old ones would be filed under the wrong interval in an index.
        if (c.result) {
            EXPECT_EQ(b->end, (int32_t)bam1_calc_end(b.get(), bam1_cigar(b.get()))) << c.cigar;
            EXPECT_EQ(b->core.bin, bam_reg2bin(b->core.pos, b->end)) << c.cigar;
        }
    }
}

// An unmapped mate takes the contig and position of its mapped partner, so that the two sort
// together. Both records then name 0:100 as the mate position.
TEST(UmiReadUtilTest, FixConsensusMatesPlacesUnmappedMate) {
    RecSpec s;
    s.name = "c1";
    s.flag = 0x1 | 0x40 | 0x10;
    s.pos = 100;
    s.cigar = "50M";
    s.mtid = 0;
    s.mpos = 7;
    BamPtr r1 = readstest::makeRecord(s);
    // The second mate is unmapped (0x4) and also claims that its partner is (0x8), which is false.
    // The repair has to clear that flag here, set it on the first mate, and give this record 0x20
    // because the first mate is reverse.
    s.flag = 0x1 | 0x80 | 0x4 | 0x8;
    s.tid = 1;
    s.pos = 500;
    s.cigar = "";
    s.seq = std::string(50, 'G');
    BamPtr r2 = readstest::makeRecord(s);
    s.flag = 0x1 | 0x40 | 0x100;  // secondary: not a mate
    s.tid = 0;
    s.pos = 300;
    s.cigar = "50M";
    s.seq.clear();
    BamPtr sec = readstest::makeRecord(s);
    // The secondary record stands between the two mates and shares their name, so pairing
    // neighbours in the array would pick the wrong record. Its own mate fields must stay at 0:7.
    bam1_t* recs[] = {r1.get(), sec.get(), r2.get()};
    fix_consensus_mates(recs, 3);
    EXPECT_EQ(r2->core.tid, 0);
    EXPECT_EQ(r2->core.pos, 100);
    EXPECT_EQ(std::make_pair(r1->core.mtid, r1->core.mpos), std::make_pair(0, 100));
    EXPECT_EQ(std::make_pair(r2->core.mtid, r2->core.mpos), std::make_pair(0, 100));
    EXPECT_TRUE(r1->core.flag & 0x8);
    EXPECT_FALSE(r2->core.flag & 0x8);
    EXPECT_TRUE(r2->core.flag & 0x20);
    EXPECT_FALSE(r1->core.flag & 0x20);
    const int32_t v = bam1_template_len(r1.get(), r2.get());
    EXPECT_EQ(r1->core.isize, v);
    EXPECT_EQ(r2->core.isize, -v);
    EXPECT_EQ(std::make_pair(sec->core.mtid, sec->core.mpos), std::make_pair(0, 7));
    // Without both mates nothing changes.
    s.flag = 0x1 | 0x40;
    BamPtr lone = readstest::makeRecord(s);
    bam1_t* one[] = {lone.get(), sec.get()};
    fix_consensus_mates(one, 2);
    EXPECT_EQ(std::make_pair(lone->core.mtid, lone->core.mpos), std::make_pair(0, 7));
}

// D1 pairs with their mate fields, mate flags, TLEN and MC damaged (one
// record in seven also made unmapped elsewhere): the fix-up gives back
// what samtools fixmate -m gives, field by field.
TEST(UmiReadUtilTest, FixConsensusMatesMatchesSamtoolsFixmate) {
    testutil::TempDir dir("umifix");
    const std::string header = testutil::peer("samtools view -H " + testutil::shellQuote(kD1));
    std::map<std::string, int> tids;
    std::vector<std::string> contigs;
    // BAM numbers contigs by the order of the @SQ lines, so the running count gives the tid that
    // the records read back will carry.
    for (const std::string& l : testutil::lines(header))
        if (l.rfind("@SQ\t", 0) == 0) {
            const size_t a = l.find("SN:") + 3;
            contigs.push_back(l.substr(a, l.find('\t', a) - a));
            tids[contigs.back()] = (int)contigs.size() - 1;
        }
    std::map<std::string, std::vector<std::vector<std::string>>> byName;
    std::vector<std::string> order;
    // Dropping secondary and supplementary records (0x900) leaves at most two lines per name. The
    // cut after 6000 lines can part a pair, which is why names without exactly two records are
    // skipped below.
    for (const std::string& l : testutil::lines(testutil::peer("samtools view -f 1 -F 0x900 " + testutil::shellQuote(kD1) +
                                                              " | head -n 6000"))) {
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
        if (!byName.count(f[0])) order.push_back(f[0]);
        byName[f[0]].push_back(f);
    }
    // Grouped by name, as fixmate wants them.
    std::string sam = header;
    // fixmate refuses input whose header says it is sorted by coordinate. The 13 characters
    // replaced are "SO:coordinate" itself.
    const size_t so = sam.find("SO:coordinate");
    if (so != std::string::npos) sam.replace(so, 13, "SO:unsorted");
    int pairs = 0;
    for (const std::string& name : order) {
        auto& recs = byName[name];
        if (recs.size() != 2) continue;
        for (size_t k = 0; k < 2; ++k) {
            std::vector<std::string>& f = recs[k];
            // fixmate only ever sets the mate-unmapped flag, so the damage
            // clears it (a stale one: see FixConsensusMatesClearsStaleMateUnmapped).
            int flag = (std::stoi(f[1]) ^ 0x20) & ~0x8;
            // This takes pairs 3, 10, 17 and so on, and only their second record. Position,
            // mapping quality and CIGAR change together with the flag, to keep the line a
            // consistent unmapped record.
            if (k == 1 && pairs % 7 == 3) {  // unmapped, parked elsewhere
                flag |= 0x4;
                f[3] = std::to_string(std::stoi(f[3]) + 5000);
                f[4] = "0";
                f[5] = "*";
            }
            // Columns 7 to 9 are the mate's contig, its position and TLEN. They are wiped or set
            // to 777, so a field the repair fails to write cannot pass by still holding the
            // aligner's value.
            f[1] = std::to_string(flag);
            f[6] = "*";
            f[7] = "0";
            f[8] = "777";
            // Each record must carry an MC tag going in: fixmate -m adds a missing one, while
            // fix_consensus_mates rewrites only tags that are present, and the two would then
            // differ.
            bool mc = false;
            for (size_t i = 11; i < f.size(); ++i)
                if (f[i].rfind("MC:Z:", 0) == 0) {
                    f[i] = "MC:Z:1M";
                    mc = true;
                }
            if (!mc) f.push_back("MC:Z:1M");
            for (size_t i = 0; i < f.size(); ++i) sam += f[i] + (i + 1 < f.size() ? "\t" : "\n");
        }
        ++pairs;
    }
    ASSERT_GT(pairs, 500);
    testutil::writeFile(dir / "damaged.sam", sam);
    testutil::peer("samtools view -b -o " + testutil::shellQuote(dir / "damaged.bam") + " " +
                       testutil::shellQuote(dir / "damaged.sam"),
                   true);
    std::istringstream peer(testutil::peer("samtools fixmate -m " + testutil::shellQuote(dir / "damaged.bam") +
                                           " - | samtools view -"));
    std::unique_ptr<BAMHandle> h(BAMHandle::create((dir / "damaged.bam").c_str(), nullptr, 0));
    ASSERT_TRUE(h);
    bam1_t* recs[2] = {bam1_init(), bam1_init()};
    int n = 0, unmapped = 0, tlenSeen = 0;
    std::string line;
    // fixmate writes its records in input order and the file holds each pair side by side, so two
    // records read here answer to the next two lines of its output.
    for (int p = 0; p < pairs; ++p) {
        ASSERT_GT(h->bam_read1(recs[0]), 0);
        ASSERT_GT(h->bam_read1(recs[1]), 0);
        fix_consensus_mates(recs, 2);
        for (bam1_t* b : recs) {
            ASSERT_TRUE(std::getline(peer, line));
            std::vector<std::string> f;
            std::istringstream in(line);
            for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
            const std::string where = std::string(bam1_qname(b)) + " flag " + f[1];
            // A mismatch of names means the two streams are out of step, and every later
            // comparison would be noise, so the test stops here.
            ASSERT_EQ(f[0], bam1_qname(b));
            const int flag = std::stoi(f[1]);
            // The mask covers the two flags that describe the mate: unmapped (0x8) and reverse
            // (0x20).
            EXPECT_EQ(b->core.flag & 0x28, flag & 0x28) << where;
            EXPECT_EQ(b->core.tid, f[2] == "*" ? -1 : tids[f[2]]) << where;
            // SAM text counts positions from 1 and the record from 0, hence the minus one; the
            // text's 0 for no position becomes -1.
            EXPECT_EQ(b->core.pos, std::stoi(f[3]) - 1) << where;
            EXPECT_EQ(b->core.mtid, f[6] == "=" ? tids[f[2]] : f[6] == "*" ? -1 : tids[f[6]]) << where;
            EXPECT_EQ(b->core.mpos, std::stoi(f[7]) - 1) << where;
            EXPECT_EQ(b->core.isize, std::stoi(f[8])) << where;
            // The dash stands for a record without an MC tag, so a tag that one side drops and the
            // other keeps is a failure too.
            std::string mc = "-";
            for (size_t i = 11; i < f.size(); ++i)
                if (f[i].rfind("MC:Z:", 0) == 0) mc = f[i].substr(5);
            EXPECT_EQ(umitest::tagOf(b, "MC"), mc) << where;
            unmapped += (b->core.flag & 0x4) != 0;
            tlenSeen += b->core.isize != 0;
            ++n;
        }
    }
    EXPECT_FALSE(std::getline(peer, line)) << "samtools gave more records";
    bam1_destroy(recs[0]);
    bam1_destroy(recs[1]);
    EXPECT_EQ(n, 2 * pairs);
    // More than 500 pairs hold at least 72 with an index that leaves 3 modulo 7, so the damage
    // alone puts this count above 50.
    EXPECT_GT(unmapped, 50);
    EXPECT_GT(tlenSeen, 500);
}

// The one rule where the two differ: fixmate only ever sets the
// mate-unmapped flag, so a stale one on a pair of mapped mates stays and its
// TLEN becomes 0; the fix-up clears it and gives the pair its TLEN.
TEST(UmiReadUtilTest, FixConsensusMatesClearsStaleMateUnmapped) {
    testutil::TempDir dir("umistale");
    std::string sam = testutil::peer("samtools view -H " + testutil::shellQuote(kD1));
    const size_t so = sam.find("SO:coordinate");
    if (so != std::string::npos) sam.replace(so, 13, "SO:unsorted");
    std::map<std::string, std::vector<std::string>> byName;
    std::vector<std::string> lines;
    // The filter 0x90C drops unmapped reads and reads with an unmapped mate as well as secondary
    // and supplementary ones. The loop then stops at the first name seen twice, which is a pair
    // with both mates mapped.
    for (const std::string& l : testutil::lines(testutil::peer("samtools view -f 1 -F 0x90C " + testutil::shellQuote(kD1) +
                                                              " | head -n 4000"))) {
        std::vector<std::string>& v = byName[l.substr(0, l.find('\t'))];
        v.push_back(l);
        if (v.size() == 2) {
            lines = v;
            break;
        }
    }
    ASSERT_EQ(lines.size(), 2u);
    for (std::string& l : lines) {
        // FLAG is the second column: a is its first character and b the tab after it. Only the 0x8
        // bit is added, so the pair stays otherwise as the aligner left it.
        const size_t a = l.find('\t') + 1, b = l.find('\t', a);
        l.replace(a, b - a, std::to_string(std::stoi(l.substr(a, b - a)) | 0x8));
        sam += l + "\n";
    }
    testutil::writeFile(dir / "stale.sam", sam);
    testutil::peer("samtools view -b -o " + testutil::shellQuote(dir / "stale.bam") + " " +
                       testutil::shellQuote(dir / "stale.sam"),
                   true);
    const std::vector<std::string> fixed = testutil::lines(
        testutil::peer("samtools fixmate -m " + testutil::shellQuote(dir / "stale.bam") + " - | samtools view -"));
    ASSERT_EQ(fixed.size(), 2u);
    std::unique_ptr<BAMHandle> h(BAMHandle::create((dir / "stale.bam").c_str(), nullptr, 0));
    ASSERT_TRUE(h);
    bam1_t* recs[2] = {bam1_init(), bam1_init()};
    ASSERT_GT(h->bam_read1(recs[0]), 0);
    ASSERT_GT(h->bam_read1(recs[1]), 0);
    fix_consensus_mates(recs, 2);
    for (int k = 0; k < 2; ++k) {
        std::vector<std::string> f;
        std::istringstream in(fixed[(size_t)k]);
        for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
        // These two checks pin down what samtools does. If a samtools release behaves differently,
        // the failure shows here and not in the checks of fix_consensus_mates.
        EXPECT_TRUE(std::stoi(f[1]) & 0x8) << "fixmate keeps the stale flag";
        EXPECT_EQ(f[8], "0");
        EXPECT_FALSE(recs[k]->core.flag & 0x8);
        // TLEN is nonzero only for mates on one contig, so this depends on the first complete pair
        // in D1 being such a pair.
        EXPECT_NE(recs[k]->core.isize, 0);
    }
    EXPECT_EQ(recs[0]->core.isize, -recs[1]->core.isize);
    bam1_destroy(recs[0]);
    bam1_destroy(recs[1]);
}

TEST(UmiReadUtilTest, FixConsensusMatesRewritesPresentTags) {
    RecSpec s;
    s.name = "c2";
    s.flag = 0x1 | 0x40;
    s.pos = 1000;
    s.cigar = "5S45M";
    s.mapq = 37;
    BamPtr r1 = readstest::makeRecord(s);
    s.flag = 0x1 | 0x80 | 0x10;
    s.pos = 1100;
    s.cigar = "20M2I28M";
    // A mapping quality above 127 shows whether MQ is handled as unsigned: read back as a signed
    // byte, 250 would be -6.
    s.mapq = 250;
    // The sequence differs from its reverse complement, which would be 25 G and 25 T. R2 is
    // therefore shown to hold the mate's bases as stored, although the mate is a reverse read.
    s.seq = std::string(25, 'A') + std::string(25, 'C');
    s.qual.assign(50, 33);
    BamPtr r2 = readstest::makeRecord(s);
    const uint8_t zero = 0;
    const uint16_t zero16 = 0;
    // The old values are shorter than the new ones, so MC, Q2 and R2 all have to grow inside the
    // record. The two MQ tags have different integer types, and each must keep its own.
    bam1_aux_append(r1.get(), "MC", 'Z', 4, "50M");
    bam1_aux_append(r1.get(), "MQ", 'C', 1, &zero);
    bam1_aux_append(r1.get(), "Q2", 'Z', 2, "!");
    bam1_aux_append(r1.get(), "R2", 'Z', 2, "N");
    bam1_aux_append(r2.get(), "MQ", 'S', 2, &zero16);
    bam1_aux_append(r2.get(), "XY", 'Z', 2, "k");
    // The second mate comes first in the array, so the repair must tell the mates apart by their
    // flags.
    bam1_t* recs[] = {r2.get(), r1.get()};
    fix_consensus_mates(recs, 2);
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(r1.get(), "MC")), "20M2I28M");
    const uint8_t* mq = bam1_aux_get(r1.get(), "MQ");
    EXPECT_EQ(mq[0], 'C');
    EXPECT_EQ(bam1_aux2i(mq), 250);
    mq = bam1_aux_get(r2.get(), "MQ");
    EXPECT_EQ(mq[0], 'S');
    EXPECT_EQ(bam1_aux2i(mq), 37);
    // A quality of 33 is written as text with 33 added, which gives 66, the letter B.
    EXPECT_EQ(std::string(bam1_aux2Z(bam1_aux_get(r1.get(), "Q2"))), std::string(50, 'B'));
    EXPECT_EQ(std::string(bam1_aux2Z(bam1_aux_get(r1.get(), "R2"))), s.seq);
    EXPECT_FALSE(bam1_aux_get(r2.get(), "MC"));  // only tags already present are written
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(r2.get(), "XY")), "k");
    EXPECT_TRUE(r1->core.flag & 0x20);
    EXPECT_EQ(r1->core.isize, bam1_template_len(r1.get(), r2.get()));
    // The second mate covers 20 + 28 = 48 reference bases, as its insertion takes none, and ends
    // at 1148. From the first mate's start at 1000 that makes 148; the 5 clipped bases before it
    // are not counted.
    EXPECT_EQ(r1->core.isize, 148);
    EXPECT_EQ(r2->core.isize, -r1->core.isize);
}

// The read starts at 40, so 10M leads to a skip over [50, 80), and 20M more to one over [100,
// 200). Adding them to a list that already holds [100, 200) must leave it sorted and without a
// second copy.
TEST(UmiReadUtilTest, RefSkips) {
    RecSpec s;
    s.pos = 40;
    s.cigar = "10M30N20M100N10M";
    auto r = readstest::makeRead(s);
    Skips v{{100, 200}};
    add_read_ref_skips(r.get(), v);
    EXPECT_EQ(v, (Skips{{50, 80}, {100, 200}}));
    v = {{300, 310}};
    add_read_ref_skips(r.get(), v);
    EXPECT_EQ(v, (Skips{{50, 80}, {100, 200}, {300, 310}}));
    v.clear();
    add_read_ref_skips(r.get(), v);
    EXPECT_EQ(v, (Skips{{50, 80}, {100, 200}}));
    // A pair's list is sorted and holds a skip both mates share once.
    RecSpec m;
    m.pos = 0;
    m.cigar = "10M40N30M";
    auto mate = readstest::makeRead(m);
    get_pair_ref_skips(r.get(), mate.get(), v);
    EXPECT_EQ(v, (Skips{{10, 50}, {50, 80}, {100, 200}}));
    // The skip [10, 50) of the call before is gone from the result, so the function replaces the
    // list and does not add to it.
    get_pair_ref_skips(r.get(), r.get(), v);
    EXPECT_EQ(v, (Skips{{50, 80}, {100, 200}}));
    BamPtr spliced = readstest::makeRecord(s);
    EXPECT_TRUE(bam_has_ref_skip(spliced.get()));
    EXPECT_TRUE(has_ref_skip(r.get()));
    // A deletion also passes over reference bases, but it is not a splice and must not count as a
    // skip.
    s.cigar = "10M2D5M";
    BamPtr plain = readstest::makeRecord(s);
    EXPECT_FALSE(bam_has_ref_skip(plain.get()));
}

TEST(UmiReadUtilTest, AlignmentDisplay) {
    std::vector<uint32_t> cig = readstest::parseCigar("2S3M1I1D2M");
    const char* bases = "ACGTACGT";
    char buf[256];
    // The row has one column per reference position plus the clipped bases: "~" for a clip, "*"
    // for an aligned base, "-" for a deletion. The inserted C gets no column, so it is missing
    // from both forms of the row.
    int n = format_alignment_row(buf, sizeof buf, cig.data(), (unsigned)cig.size(), bases, true);
    EXPECT_EQ(std::string(buf, (size_t)n), "~~***-**");
    n = format_alignment_row(buf, sizeof buf, cig.data(), (unsigned)cig.size(), bases, false);
    EXPECT_EQ(std::string(buf, (size_t)n), "ACGTA-GT");
    // The reference starts one position after the clipped start.
    n = format_alignment(buf, sizeof buf, cig.data(), (int)cig.size(), bases, 8, 16, "TTGTAAAGT", 9, 18);
    EXPECT_EQ(std::string(buf, (size_t)n), "    ~~***-**\nSEQ ACGTA-GT\nREF  TTGTAAA\n");
    // Small buffers stay terminated inside their size.
    n = format_alignment(buf, 6, cig.data(), (int)cig.size(), bases, 8, 16, "TTGTAAAGT", 9, 18);
    EXPECT_EQ(std::string(buf), "    ~");
}

TEST(UmiReadUtilTest, GcFraction) {
    RecSpec s;
    s.cigar = "8M";
    s.seq = "GCGCATAT";
    auto a = readstest::makeRead(s);
    s.seq = "AAAAAAAA";
    auto b = readstest::makeRead(s);
    // Four of the 16 bases in the two reads are G or C. An empty list must give 0 and not divide
    // by zero.
    EXPECT_DOUBLE_EQ(gc_fraction({a.get(), b.get()}), 0.25);
    EXPECT_DOUBLE_EQ(gc_fraction({}), 0.0);
}

} // namespace

// The group tags set in one walk give the bytes that setting them one by one
// gives: in place, appended, resized, of another type, named twice, or behind
// a damaged field.
TEST(UmiReadUtilTest, SetZTagsMatchesTagByTagUpdates) {
    // The bytes are the raw value as it lies in the record, so a string brings its own terminating
    // zero.
    struct Field {
        const char* tag;
        char type;
        std::string bytes;
    };
    struct Case {
        const char* what;
        std::vector<Field> before;
        std::vector<std::pair<const char*, std::string>> set;
    };
    // The length is passed explicitly because the value contains zero bytes, at which a plain C
    // string would end.
    const std::string i4("\x07\x00\x00\x00", 4);
    const std::vector<Case> cases = {
        {"none present", {{"RG", 'Z', std::string("g1\0", 3)}}, {{"XZ", "3"}, {"RX", "ACGT"}, {"MI", "ACGT-1a2b"}}},
        {"same sizes in place",
         {{"MI", 'Z', std::string("TTTT-0000\0", 10)}, {"RX", 'Z', std::string("ACGA\0", 5)}},
         {{"XZ", "12"}, {"RX", "ACGT"}, {"MI", "ACGT-1a2b"}}},
        {"longer and shorter",
         {{"RX", 'Z', std::string("AC\0", 3)}, {"MI", 'Z', std::string("A-very-long-name\0", 17)}},
         {{"MI", "B-1"}, {"RX", "ACGTACGT"}}},
        {"other type of one size", {{"XZ", 'i', i4}, {"NM", 'C', std::string("\x01", 1)}}, {{"XZ", "ab"}, {"MI", "k"}}},
        {"hex value kept in size", {{"MI", 'H', std::string("1A\0", 3)}}, {{"MI", "k2"}}},
        {"one tag twice", {{"RX", 'Z', std::string("AA\0", 3)}}, {{"RX", "CCCC"}, {"RX", "G"}}},
        {"damaged field", {{"RX", 'Z', std::string("AA\0", 3)}, {"BB", 'B', std::string("i\xff\x00\x00\x00", 5)}},
         {{"MI", "m"}, {"RX", "TT"}}},
        {"no tags", {}, {{"MI", "x"}}},
    };
    // Both records start out with identical bytes. One goes through bam1_aux_update once per tag
    // and serves as the expected result for the other.
    for (const Case& c : cases) {
        readstest::RecSpec spec;
        spec.cigar = "6M";
        BamPtr one = readstest::makeRecord(spec), walk = readstest::makeRecord(spec);
        for (bam1_t* b : {one.get(), walk.get()})
            for (const Field& f : c.before) {
                // Raw bytes, as a file would hold them: the damaged field
                // cannot be made through the checked append.
                const int off = b->data_len, n = 3 + (int)f.bytes.size();
                // Reserving may move the record's buffer, so the writes below go through b->data
                // each time and keep no pointer from before.
                bam1_reserve(b, off + n);
                b->data[off] = (uint8_t)f.tag[0];
                b->data[off + 1] = (uint8_t)f.tag[1];
                b->data[off + 2] = (uint8_t)f.type;
                memcpy(b->data + off + 3, f.bytes.data(), f.bytes.size());
                // The tag bytes are counted twice, in the total length and in l_aux, and both must
                // grow by the same amount.
                b->data_len += n;
                b->l_aux += n;
            }
        std::vector<UmiZTag> tags;
        for (const auto& t : c.set) {
            bam1_aux_update(one.get(), t.first, 'Z', (int)t.second.size() + 1, t.second.c_str());
            // The entry holds a pointer to the case's own string, which outlives the call. With t
            // taken by value it would point to a string that is already destroyed.
            tags.push_back({t.first, &t.second});
        }
        set_z_tags(walk.get(), tags.data(), (int)tags.size());
        // The comparison goes by length over the whole record and does not stop at a zero byte, so
        // a changed tag order or leftover bytes at the end also fail.
        EXPECT_EQ(std::string((const char*)walk->data, walk->data_len), std::string((const char*)one->data, one->data_len))
            << c.what;
        EXPECT_EQ(walk->l_aux, one->l_aux) << c.what;
    }
}
