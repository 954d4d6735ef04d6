// Primer trimming and barcode correction through the driver: simulated
// amplicon pairs over D1's regions trimmed like samtools ampliconclip, the
// report against an independent count, byte-identical results at every
// thread count, and bad inputs.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "readdata/FAHandle.h"

namespace {

const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";

using Result = testutil::DriverRun;

Result runDriver(const testutil::TempDir& dir, const std::string& args) { return testutil::runDriver(args, dir.path); }

// An empty field between separators is kept, but one after the last separator is dropped: "a\t\tb"
// gives three fields, "a\t" gives one, and an empty line gives none.
std::vector<std::string> split(const std::string& line, char sep = '\t') {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, sep)) f.push_back(x);
    return f;
}

// "name flag" -> SAM fields of a BAM.
std::map<std::string, std::vector<std::string>> records(const std::string& bam) {
    // Mates share a name, so the flag is part of the key. A second record with the same name and
    // flag would replace the first, which is why comparing the map's size with an expected read
    // count also reveals duplicates.
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view '" + bam + "'", true))) {
        std::vector<std::string> f = split(l);
        out[f[0] + " " + f[1]] = f;
    }
    return out;
}

// Length of the first CIGAR operation if it is op, else 0. For 'S', "5S95M" gives 5 and "100M"
// gives 0; the "*" of an unmapped read gives 0 too.
int leadingClip(const std::string& cigar, char op) {
    size_t i = 0;
    while (i < cigar.size() && isdigit((unsigned char)cigar[i])) ++i;
    return i < cigar.size() && cigar[i] == op ? std::stoi(cigar.substr(0, i)) : 0;
}

// Same for the last operation, found by walking back over its digits. In "80M20S" the index goes
// from 5 back to 3, and the two characters from there read 20. An operation behind the wanted one
// hides it: "80M20S5H" gives 0 for 'S'.
int trailingClip(const std::string& cigar, char op) {
    if (cigar.empty() || cigar.back() != op) return 0;
    size_t i = cigar.size() - 1;
    while (i > 0 && isdigit((unsigned char)cigar[i - 1])) --i;
    return std::stoi(cigar.substr(i, cigar.size() - 1 - i));
}

// Optional SAM fields begin at the twelfth column, hence index 11. The tag must have two
// characters, as the compared prefix is five long with ":Z:". An absent tag and an empty value
// both give "", which the tests read as not tagged.
std::string tagValue(const std::vector<std::string>& f, const std::string& tag) {
    for (size_t i = 11; i < f.size(); ++i)
        if (f[i].compare(0, 5, tag + ":Z:") == 0) return f[i].substr(5);
    return "";
}

// The simulated run: ~50 amplicons over D1's two regions, pairs from them
// (exact, within tolerance, with primer mismatches, leading soft clips, one
// end off by 10 or both), off-target and unmapped pairs, and pairs where the
// aligner soft-clipped one read's primer (its template end then lies at the
// insert, out of tolerance, and only the soft-clip rescue matches it).
struct AmpliconSim {
    struct Amp {
        // Coordinates are 0-based and half-open. The left primer is [pcrStart, insertStart) and
        // the right one [insertEnd, pcrEnd), so the same numbers can go into a BED file as they
        // are.
        std::string contig;
        int pcrStart, pcrEnd, insertStart, insertEnd;
    };
    // A read whose clipped primer the rescue finds: its clip holds the whole
    // primer, so the rescued insert bound is the amplicon's own.
    struct Rescued {
        // Index into amps. A start-side rescue concerns the forward read, flag 99, and an end-side
        // one the reverse read, flag 147.
        int id;
        bool startSide;
        int primerLen;
    };
    // The position in this list is the amplicon's id. It equals the row in the panel file, and the
    // tests expect it back in the ZA tag and in the first column of the report.
    std::vector<Amp> amps;
    // Counted in pairs, except for unmappedReads, which counts single reads. The tests double the
    // pair counts before comparing them with numbers of reads.
    int matchedPairs = 0, startOnlyPairs = 0, endOnlyPairs = 0, offPairs = 0, unmappedReads = 0;
    int rescueStartPairs = 0, rescueEndPairs = 0;
    std::map<int, int> perAmpMatched;  // id -> matched pairs
    std::map<int, int> perAmpRescued;  // id -> pairs with one rescued read
    std::map<std::string, Rescued> rescued;  // "name flag" -> how
    int totalReads = 0;

    // Draws the amplicons, writes them as a panel for the driver and as a BED file for samtools,
    // then writes the read pairs and has samtools sort and index them. The counters are filled on
    // the way and become the expected values, so a new kind of pair has to be added to them too.
    // The seed is fixed, so each test that calls this works on the same reads.
    void build(const testutil::TempDir& dir) {
        FAHandle ref(kRef.c_str());
        std::mt19937 rng(2024);
        const std::pair<const char*, int> regions[] = {{"chr20_10M", 1500500}, {"ecoli_MG1655", 2000500}};
        for (const auto& r : regions)
            for (int k = 0; k < 25; ++k) {
                Amp a;
                a.contig = r.first;
                // Starts are at least 7000 - 499 = 6501 apart and an amplicon is at most 299 long,
                // so neighbours on a contig cannot overlap. This also leaves the gap in which the
                // off-target pairs below are placed.
                a.pcrStart = r.second + k * 7000 + (int)(rng() % 500);
                // Between 220 and 299 long. Even with both template ends moved inwards by 5, at
                // least 210 bases remain, so the two 100-base reads of a pair do not overlap.
                a.pcrEnd = a.pcrStart + 220 + (int)(rng() % 80);
                // Each primer is 18 to 25 bases long, so a template that begins at the insert is
                // well over 5 bases away from the PCR start.
                a.insertStart = a.pcrStart + 18 + (int)(rng() % 8);
                a.insertEnd = a.pcrEnd - 18 - (int)(rng() % 8);
                amps.push_back(a);
            }
        std::string panel, bed;
        for (const Amp& a : amps) {
            // The fourth to sixth columns are fillers; the insert bounds are expected in the
            // seventh and eighth.
            panel += a.contig + "\t" + std::to_string(a.pcrStart) + "\t" + std::to_string(a.pcrEnd) + "\tx\ty\tz\t" +
                     std::to_string(a.insertStart) + "\t" + std::to_string(a.insertEnd) + "\n";
            // The BED file describes the same primers as the panel, one line per side, so that
            // samtools and the driver clip against equal intervals.
            bed += a.contig + "\t" + std::to_string(a.pcrStart) + "\t" + std::to_string(a.insertStart) + "\tL\t0\t+\n";
            bed += a.contig + "\t" + std::to_string(a.insertEnd) + "\t" + std::to_string(a.pcrEnd) + "\tR\t0\t-\n";
        }
        testutil::writeFile(dir / "panel.txt", panel);
        testutil::writeFile(dir / "primers.bed", bed);

        // Pairs are written amplicon by amplicon, each mate right after the other, so the file is
        // out of coordinate order until it is sorted at the end.
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n";
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        ref.getContigs(contigs, index);
        for (const Contig& c : contigs) sam += std::string("@SQ\tSN:") + c.name + "\tLN:" + std::to_string(c.length) + "\n";
        sam += "@RG\tID:amp\tSM:amp\n";
        const int len = 100;
        int serial = 0;
        // Reads n reference bases from a 0-based position. The string is filled with N first, so
        // any position that fetch() leaves unwritten stays N.
        auto bases = [&](const std::string& contig, int pos, int n) {
            std::string s(n, 'N');
            ref.fetch(contig.c_str(), pos, pos + n, &s[0]);
            return s;
        };
        // Adds one pair for the template [s, e): the forward read covers the first 100 bases and
        // the reverse read the last 100. Both sequences are in reference orientation, as SAM
        // stores them, so the reverse read's primer is at the end of its string.
        auto pair = [&](const std::string& contig, int s, int e, int fwdClip, bool primerMismatch) {
            const std::string name = "amp" + std::to_string(serial++);
            std::string f = bases(contig, s, len), r = bases(contig, e - len, len);
            if (primerMismatch) {
                // Changes the fourth base from each outer end. The choice depends on the base that
                // is there, so the result differs from the reference whatever it was.
                f[3] = f[3] == 'A' ? 'C' : 'A';
                r[len - 4] = r[len - 4] == 'G' ? 'T' : 'G';
            }
            std::string fc = std::to_string(len) + "M";
            int fpos = s;
            if (fwdClip) {
                // The clipped bases are random and the alignment starts behind them. With s = 1000
                // and a clip of 5, the CIGAR is 5S95M and the 0-based position 1005.
                for (int i = 0; i < fwdClip; ++i) f[i] = "ACGT"[rng() % 4];
                fc = std::to_string(fwdClip) + "S" + std::to_string(len - fwdClip) + "M";
                fpos = s + fwdClip;
            }
            // Measured from the first aligned base, so a leading clip shortens the template length
            // as well.
            const int tlen = e - fpos;
            const std::string q(len, 'I');
            // Positions are 0-based up to here, and SAM wants them 1-based, hence the + 1. NM:i:0
            // is written even on reads with a changed base, as the tests only check that clipping
            // removes the tag.
            sam += name + "\t99\t" + contig + "\t" + std::to_string(fpos + 1) + "\t60\t" + fc + "\t=\t" +
                   std::to_string(e - len + 1) + "\t" + std::to_string(tlen) + "\t" + f + "\t" + q +
                   "\tRG:Z:amp\tNM:i:0\n";
            sam += name + "\t147\t" + contig + "\t" + std::to_string(e - len + 1) + "\t60\t" + std::to_string(len) +
                   "M\t=\t" + std::to_string(fpos + 1) + "\t" + std::to_string(-tlen) + "\t" + r + "\t" + q +
                   "\tRG:Z:amp\tNM:i:0\n";
            totalReads += 2;
        };
        // One read of the pair has its primer soft-clipped, with or without a
        // mismatch in it; its mate has none.
        auto clippedPair = [&](int id, bool startSide, bool primerMismatch) {
            // Unlike in pair(), the clip here covers the whole primer and its bases come from the
            // reference, so a re-alignment of the clip can recognise the primer.
            const Amp& a = amps[id];
            const std::string name = "amp" + std::to_string(serial++);
            const std::string q(len, 'I');
            int fpos, rpos, tlen, clip;
            std::string f, r, fc, rc;
            if (startSide) {
                // With a primer of 20 the forward read gets 20S80M and its alignment starts at
                // insertStart, though its bases start at pcrStart.
                clip = a.insertStart - a.pcrStart;
                f = bases(a.contig, a.pcrStart, len);
                if (primerMismatch) f[2] = f[2] == 'A' ? 'C' : 'A';
                fpos = a.insertStart;
                fc = std::to_string(clip) + "S" + std::to_string(len - clip) + "M";
                // The mate's outer end moves by -5 to +5, so its own search still finds its end of
                // the amplicon while the other template end is too far off.
                const int e = a.pcrEnd + (int)(rng() % 11) - 5;
                r = bases(a.contig, e - len, len);
                rpos = e - len;
                rc = std::to_string(len) + "M";
                tlen = e - fpos;
                rescued[name + " 99"] = {id, true, clip};
            } else {
                // Mirror image for the reverse read. Its clip is at the right end, so its position
                // stays at pcrEnd - 100 and only the aligned end moves back, to insertEnd. The
                // template length ends there too.
                clip = a.pcrEnd - a.insertEnd;
                fpos = a.pcrStart + (int)(rng() % 11) - 5;
                f = bases(a.contig, fpos, len);
                fc = std::to_string(len) + "M";
                r = bases(a.contig, a.pcrEnd - len, len);
                if (primerMismatch) r[len - 3] = r[len - 3] == 'G' ? 'T' : 'G';
                rpos = a.pcrEnd - len;
                rc = std::to_string(len - clip) + "M" + std::to_string(clip) + "S";
                tlen = a.insertEnd - fpos;
                rescued[name + " 147"] = {id, false, clip};
            }
            sam += name + "\t99\t" + a.contig + "\t" + std::to_string(fpos + 1) + "\t60\t" + fc + "\t=\t" +
                   std::to_string(rpos + 1) + "\t" + std::to_string(tlen) + "\t" + f + "\t" + q + "\tRG:Z:amp\n";
            sam += name + "\t147\t" + a.contig + "\t" + std::to_string(rpos + 1) + "\t60\t" + rc + "\t=\t" +
                   std::to_string(fpos + 1) + "\t" + std::to_string(-tlen) + "\t" + r + "\t" + q + "\tRG:Z:amp\n";
            // One read of the pair is rescued and its mate is not, so each such pair adds one
            // rescued read and one unmatched read to the expected numbers.
            ++(startSide ? rescueStartPairs : rescueEndPairs);
            ++perAmpRescued[id];
            totalReads += 2;
        };
        for (size_t id = 0; id < amps.size(); ++id) {
            const Amp& a = amps[id];
            // Six pairs per amplicon that must match: k = 1 has a leading clip, k = 2 changed
            // primer bases, and the others differ only in their ends. Over 50 amplicons this makes
            // 300 pairs.
            for (int k = 0; k < 6; ++k) {
                // A leading soft clip shifts the read's position: its clip
                // hangs over the primer start.
                const int clip = k == 1 ? 5 : 0;
                // The alignment starts 5 bases after s when there is a clip, so s is moved only to
                // the left. An offset of -3 puts the aligned start at pcrStart + 2; the whole
                // range of -5 to 0 gives 0 to +5, still as close as for the pairs without a clip.
                const int ds = clip ? -(int)(rng() % 6) : (int)(rng() % 11) - 5;
                const int de = (int)(rng() % 11) - 5;
                pair(a.contig, a.pcrStart + ds, a.pcrEnd + de, clip, k == 2);
                ++matchedPairs;
                ++perAmpMatched[(int)id];
            }
            // Every fifth amplicon, ten in all, gets one pair of each kind that must not match at
            // both ends. The shifts of 10 and 12 lie beyond the 5 bases that the matching pairs
            // use.
            if (id % 5 == 0) {
                pair(a.contig, a.pcrStart, a.pcrEnd + 10, 0, false);
                ++startOnlyPairs;
                pair(a.contig, a.pcrStart - 10, a.pcrEnd, 0, false);
                ++endOnlyPairs;
                pair(a.contig, a.pcrStart - 12, a.pcrEnd + 12, 0, false);
                ++offPairs;
            }
            // The remainder 0 clips the left primer, 1 the right one, and 2 adds no pair. For ids
            // 0 to 49 that is 17 + 17 = 34 rescued reads. Even ids also get a mismatch within the
            // clipped primer.
            if (id % 3 != 2) clippedPair((int)id, id % 3 == 0, id % 2 == 0);
            // Eight amplicons (0, 7, ... 49) add an off-target pair and an unmapped pair. The
            // off-target one lies 2000 bases on, in the gap before the next amplicon.
            if (id % 7 == 0) {
                pair(a.contig, a.pcrStart + 2000, a.pcrStart + 2300, 0, false);
                ++offPairs;
                const std::string name = "unm" + std::to_string(serial++);
                const std::string s = bases(a.contig, a.pcrStart, len), q(len, 'I');
                // Flags 77 and 141 mark the first and second read of a pair with both mates
                // unmapped. Their bases are an amplicon's own start, so it is not the sequence
                // that keeps them from being matched.
                sam += name + "\t77\t*\t0\t0\t*\t*\t0\t0\t" + s + "\t" + q + "\tRG:Z:amp\n";
                sam += name + "\t141\t*\t0\t0\t*\t*\t0\t0\t" + s + "\t" + q + "\tRG:Z:amp\n";
                unmappedReads += 2;
                totalReads += 2;
            }
        }
        testutil::writeFile(dir / "amp.sam", sam);
        // The index needs coordinate order, so sorting comes first; it only runs if the sort
        // succeeded.
        testutil::peer("samtools sort -o '" + dir / "amp.bam" + "' '" + dir / "amp.sam" + "' 2>&1 && samtools index '" +
                           dir / "amp.bam" + "'",
                       true);
    }
};

// Compares soft and hard clipping with samtools, then uses the soft result as the measure for the
// later runs: where it clips is where the default mode must lower qualities, and what it holds
// beyond the rescued reads is what must remain without the rescue. The soft run must therefore
// come before those checks.
TEST(DriverAmpliconTest, TrimsLikeSamtoolsAmpliconclip) {
    testutil::TempDir dir("qamp");
    AmpliconSim sim;
    sim.build(dir);
    ASSERT_EQ(sim.amps.size(), 50u);
    const std::string in = dir / "amp.bam";
    // The records before clipping, from which the expected form of rescued reads and of the
    // default mode's output is derived.
    const auto input = records(in);
    ASSERT_EQ((int)input.size(), sim.totalReads);
    // The number of clipped pairs that build() makes, one rescued read each. Checking it here
    // keeps the rescue checks below from passing on an empty set.
    ASSERT_EQ(sim.rescued.size(), 34u);
    // The command: the soft-clip rescue is on by default.
    const std::string filter = "TrimPrimerReadTransform,amplicon_table=" + dir / "panel.txt";

    for (const char* mode : {"soft", "hard"}) {
        SCOPED_TRACE(mode);
        const std::string out = dir / (std::string(mode) + ".bam");
        Result r = runDriver(dir, "-t 2 -r " + kRef + " -i " + in + " --read_filter " + filter + ",clip=" + mode +
                                      " --algo ReadWriter " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        testutil::peer("samtools quickcheck '" + out + "' && echo ok");
        const std::string peerOut = dir / (std::string(mode) + "_peer.bam");
        testutil::peer("samtools ampliconclip --" + std::string(mode) + "-clip --both-ends --no-PG -b '" +
                           dir / "primers.bed" + "' -o '" + peerOut + "' '" + in + "' 2>&1",
                       true);
        const auto ours = records(out);
        const auto theirs = records(peerOut);
        // Both reads of the 300 matching pairs and the 34 rescued reads give 634. The mates of
        // rescued reads are not among them: their template has one end at the insert, and they are
        // not rescued themselves.
        EXPECT_EQ(ours.size(), sim.matchedPairs * 2 + sim.rescued.size()) << "unmatched reads are dropped";
        int compared = 0;
        for (const auto& kv : ours) {
            const std::vector<std::string>& f = kv.second;
            auto rescued = sim.rescued.find(kv.first);
            if (rescued != sim.rescued.end()) {
                // samtools sees no primer under the aligned bases and leaves
                // these alone; the rescue clips exactly the clipped primer.
                const AmpliconSim::Rescued& x = rescued->second;
                const std::vector<std::string>& g = input.at(kv.first);
                // For a 100-base read with a primer of 20, keep is 80. Soft mode must leave the
                // input's CIGAR, bases and qualities as they were, since the aligner had already
                // clipped exactly the primer. Hard mode must give 20H80M with bases 20 to 99, or
                // 80M20H with bases 0 to 79.
                const int n = (int)g[9].size(), keep = n - x.primerLen;
                std::string cigar = g[5], seq = g[9], qual = g[10];
                if (std::string(mode) == "hard") {
                    const int from = x.startSide ? x.primerLen : 0;
                    cigar = x.startSide ? std::to_string(x.primerLen) + "H" + std::to_string(keep) + "M"
                                        : std::to_string(keep) + "M" + std::to_string(x.primerLen) + "H";
                    seq = seq.substr(from, keep);
                    qual = qual.substr(from, keep);
                }
                EXPECT_EQ(f[5] + " " + f[9] + " " + f[10], cigar + " " + seq + " " + qual) << kv.first;
                // Contig, position and the mate columns are unchanged in both modes, as the first
                // aligned base was already at the insert.
                for (int col : {2, 3, 6, 7, 8}) EXPECT_EQ(f[col], g[col]) << kv.first << " column " << col + 1;
                EXPECT_EQ(tagValue(f, "ZA"), std::to_string(x.id)) << kv.first;
                ++compared;
                continue;
            }
            auto it = theirs.find(kv.first);
            ASSERT_NE(it, theirs.end()) << kv.first;
            const std::vector<std::string>& g = it->second;
            // Position, CIGAR, bases and qualities as samtools clips them;
            // mate fields are left alone by both.
            for (int col : {2, 3, 5, 6, 7, 8, 9, 10}) EXPECT_EQ(f[col], g[col]) << kv.first << " column " << col + 1;
            EXPECT_NE(tagValue(f, "ZA"), "") << kv.first;
            // NM counts differences over the old alignment and would no longer describe the
            // clipped one, so it must be gone. Each read of pair() carried it in the input.
            EXPECT_EQ(std::find(f.begin() + 11, f.end(), std::string("NM:i:0")), f.end()) << kv.first;
            ++compared;
        }
        EXPECT_EQ(compared, sim.matchedPairs * 2 + (int)sim.rescued.size());
    }

    // The default mode changes only primer qualities (where soft clipping
    // clips); unmatched reads stay with discard_unmatched=0.
    const auto soft = records(dir / "soft.bam");
    const std::string low = dir / "low.bam";
    Result r = runDriver(dir, "-t 2 -r " + kRef + " -i " + in + " --read_filter " + filter +
                                  ",discard_unmatched=0 --algo ReadWriter " + low);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lowRecs = records(low);
    EXPECT_EQ(lowRecs.size(), input.size());
    for (const auto& kv : lowRecs) {
        const std::vector<std::string>& f = kv.second;
        const std::vector<std::string>& orig = input.at(kv.first);
        // The first ten columns, from the name to the bases, are untouched: this mode must not
        // move a read or alter its CIGAR.
        for (int col = 0; col < 10; ++col) EXPECT_EQ(f[col], orig[col]) << kv.first << " column " << col + 1;
        auto s = soft.find(kv.first);
        std::string want = orig[10];
        if (s != soft.end()) {
            // The clips of the soft output say how many bases at each end must have the lowest
            // quality, '!'. With 20S80M in soft.bam, want[0] to want[19] are replaced. A tail of 0
            // makes the second loop start at the end of the string, so it changes nothing.
            const int head = leadingClip(s->second[5], 'S'), tail = trailingClip(s->second[5], 'S');
            for (int i = 0; i < head; ++i) want[i] = '!';
            for (int i = (int)want.size() - tail; i < (int)want.size(); ++i) want[i] = '!';
            EXPECT_NE(tagValue(f, "ZA"), "");
        } else {
            // A read missing from soft.bam matched no amplicon there, so here it is kept without a
            // tag and with its qualities as they were.
            EXPECT_EQ(tagValue(f, "ZA"), "");
        }
        EXPECT_EQ(f[10], want) << kv.first;
    }

    // Without the rescue exactly the rescued reads are missing.
    const std::string plain = dir / "plain.bam";
    r = runDriver(dir, "-t 2 -r " + kRef + " -i " + in + " --read_filter " + filter +
                           ",advanced_match=0,clip=soft --algo ReadWriter " + plain);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto plainRecs = records(plain);
    // The sizes must differ by exactly the rescued reads; the loop then checks that those are the
    // missing ones and that every other record is the same in all fields.
    EXPECT_EQ(plainRecs.size() + sim.rescued.size(), soft.size());
    for (const auto& kv : soft) {
        auto p = plainRecs.find(kv.first);
        if (sim.rescued.count(kv.first)) {
            EXPECT_EQ(p, plainRecs.end()) << kv.first;
        } else {
            ASSERT_NE(p, plainRecs.end()) << kv.first;
            EXPECT_EQ(p->second, kv.second) << kv.first;
        }
    }

    // The re-alignment trace: one per rescued read, the clip above the
    // primer, each whole.
    int st = 0;
    // Run through the shell so that the debug switch is set for this one process. The cd makes the
    // relative trace.txt land in the scratch directory.
    testutil::run("cd '" + dir.path + "' && dbg_amplicon_sw=1 " + std::string(QUANDREL_BUILD_DIR) +
                      "/variant/driver -t 2 -r " + kRef + " -i " + in + " --read_filter " + filter +
                      " --algo ReadWriter " + (dir / "traced.bam") + " > /dev/null 2> trace.txt",
                  &st);
    ASSERT_EQ(st, 0);
    const std::vector<std::string> trace = testutil::lines(testutil::readFile(dir / "trace.txt"));
    EXPECT_NE(testutil::readFile(dir / "trace.txt").find("switch dbg_amplicon_sw=1"), std::string::npos);
    // Captures the side, a number, the read name, the length of the new M operation and the match
    // length. The last two must both equal the primer length, as the whole clip is expected to
    // align without a gap.
    const std::regex head("([LR]) ([0-9]+)\t(amp[0-9]+) new cigar ([0-9]+)M wr1 0 match len ([0-9]+)");
    std::set<std::string> traced;
    for (size_t i = 0; i < trace.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(trace[i], m, head)) continue;
        // Turns the side back into the flag used in the simulation's keys: L stands for the
        // forward read, R for the reverse one.
        const std::string key = m[3].str() + (m[1] == "L" ? " 99" : " 147");
        auto x = sim.rescued.find(key);
        ASSERT_NE(x, sim.rescued.end()) << trace[i];
        EXPECT_EQ(m[1] == "L", x->second.startSide) << trace[i];
        EXPECT_GT(std::stoi(m[2]), 5) << trace[i];
        EXPECT_EQ(m[4].str() + " " + m[5].str(), std::to_string(x->second.primerLen) + " " +
                                                     std::to_string(x->second.primerLen)) << trace[i];
        // The two lines after the head belong to the same trace entry, so they must exist before
        // they are read.
        ASSERT_LT(i + 2, trace.size());
        EXPECT_TRUE(std::regex_match(trace[i + 1], std::regex("[ACGTN]+"))) << trace[i + 1];
        EXPECT_EQ(trace[i + 1].size(), (size_t)x->second.primerLen) << trace[i + 1];
        EXPECT_EQ(trace[i + 2].size(), (size_t)x->second.primerLen) << trace[i + 2];
        // A set, so several entries for one read count once. Together with the lookup above, the
        // final size shows that each rescued read was traced and no other.
        traced.insert(key);
    }
    EXPECT_EQ(traced.size(), sim.rescued.size());
}

// D1's own reads with a panel cut from its templates: clipping moves read
// starts forward past later reads, and the output must stay sorted (the
// writer indexes it) and equal samtools' clipping.
TEST(DriverAmpliconTest, ClipsD1InPositionOrder) {
    testutil::TempDir dir("qamp");
    const std::string d1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
    // Takes forward reads of proper pairs with a reverse mate (0x22), without unmapped, reverse,
    // secondary and supplementary ones (0x914). A template becomes an amplicon if its contig is
    // new or it starts more than 10 bases after the last one kept, so the amplicons do not
    // overlap. POS 1001 with length 300 gives [1000, 1300) and, with primers of 20, the insert
    // [1020, 1280). The second awk writes both primers of each row as BED lines.
    testutil::peer("samtools view -f 0x22 -F 0x914 '" + d1 + "' | awk -v OFS='\\t' '$9 >= 100 && $9 <= 1000 { s = $4 - 1; "
                   "e = s + $9; if ($3 != c || s > last + 10) { print $3, s, e, \"a\", \"b\", \"c\", s + 20, e - 20; "
                   "c = $3; last = e } }' > '" + dir / "panel.txt" + "' && awk -v OFS='\\t' '{ print $1, $2, $7, \"L\", 0, "
                   "\"+\"; print $1, $8, $3, \"R\", 0, \"-\" }' '" + dir / "panel.txt" + "' > '" + dir / "primers.bed" + "'",
                   true);
    // Makes sure that the panel is large enough for the comparison to mean something.
    ASSERT_GT(testutil::lines(testutil::readFile(dir / "panel.txt")).size(), 500u);
    const std::string peerOut = dir / "peer.bam";
    testutil::peer("samtools ampliconclip --soft-clip --both-ends --no-PG -b '" + dir / "primers.bed" + "' -o '" +
                       peerOut + "' '" + d1 + "' 2>&1",
                   true);
    const auto theirs = records(peerOut);
    std::string first;
    for (const char* t : {"1", "8"}) {
        SCOPED_TRACE(std::string("-t ") + t);
        const std::string out = dir / "out.bam";
        // Unmatched reads are kept because samtools keeps them as well, and the record counts are
        // compared below. The rescue is off, as samtools has no counterpart to it.
        Result r = runDriver(dir, std::string("-t ") + t + " -r " + kRef + " -i " + d1 +
                                      " --read_filter TrimPrimerReadTransform,amplicon_table=" + dir / "panel.txt" +
                                      ",advanced_match=0,clip=soft,discard_unmatched=0 --algo ReadWriter " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        testutil::peer("samtools quickcheck '" + out + "' && echo ok");
        // Sorted: samtools re-sorting changes nothing.
        const std::string body = testutil::peer("samtools view '" + out + "'");
        EXPECT_EQ(testutil::peer("samtools sort -O sam '" + out + "' | samtools view -"), body);
        if (first.empty()) first = body;
        EXPECT_EQ(body, first);
    }
    // This is the output of the last run, with 8 threads; its text was found equal to that of the
    // first run above.
    const auto ours = records(dir / "out.bam");
    EXPECT_EQ(ours.size(), theirs.size());
    int clipped = 0, adjacentDeletions = 0;
    for (const auto& kv : ours) {
        // Only reads that matched an amplicon are compared.
        if (tagValue(kv.second, "ZA").empty()) continue;
        const std::vector<std::string>& g = theirs.at(kv.first);
        ++clipped;
        // For example, samtools may give 20S2D78M where the driver gives 20S78M, with a start past
        // the deletion. Such reads differ in CIGAR and perhaps in position, so they are counted
        // and passed over, and the limit at the end keeps the exception rare.
        if (kv.second[5] != g[5] && std::regex_search(g[5], std::regex("[0-9]+D[0-9]+S$|^[0-9]+S[0-9]+D"))) {
            // samtools leaves a deletion beside the new clip; the deletion
            // at the cut is dropped here, as the bases next to it are gone.
            ++adjacentDeletions;
            continue;
        }
        EXPECT_EQ(kv.second[3] + " " + kv.second[5], g[3] + " " + g[5]) << kv.first;
    }
    // Guards against a run that tags hardly any reads and so compares almost nothing.
    EXPECT_GT(clipped, 1000);
    EXPECT_LT(adjacentDeletions, 10);
}

// The run with one thread sets the expected output, metrics file and stderr summary for the other
// two. The metrics are then checked against the numbers that the simulation kept for itself, so
// equal but wrong results would not pass.
TEST(DriverAmpliconTest, ReportAndOutputsAreTheSameAtEveryThreadCount) {
    testutil::TempDir dir("qamp");
    AmpliconSim sim;
    sim.build(dir);
    const std::string in = dir / "amp.bam";
    std::string firstBody, firstMetrics, firstSummary;
    for (const char* t : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string("-t ") + t);
        const std::string out = dir / "out.bam", metrics = dir / "m.txt";
        Result r = runDriver(dir, std::string("-t ") + t + " -r " + kRef + " -i " + in +
                                      " --read_filter TrimPrimerReadTransform,amplicon_table=" + dir / "panel.txt" +
                                      ",clip=soft,metrics=" + metrics + " --algo ReadWriter " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string body = testutil::peer("samtools view '" + out + "'");
        const std::string m = testutil::readFile(metrics);
        const size_t at = r.err.find("Amplicon stat:\n");
        ASSERT_NE(at, std::string::npos) << r.err;
        // The metrics file opens with the same block as the summary on stderr, so the offset of
        // its first dashes is used as the summary's length. This leaves out the rest of stderr,
        // which may differ between runs.
        const std::string summary = r.err.substr(at, m.find("---"));
        if (firstBody.empty()) {
            firstBody = body;
            firstMetrics = m;
            firstSummary = summary;
        } else {
            EXPECT_EQ(body, firstBody);
            EXPECT_EQ(m, firstMetrics);
            EXPECT_EQ(summary, firstSummary);
        }
    }
    // The report against the simulation's own count. A rescued read counts
    // as matched at both ends; its mate, unmatched, still counts the end
    // that its own search finds.
    const long matched = 2L * sim.matchedPairs;
    const long rescuePairs = sim.rescueStartPairs + sim.rescueEndPairs;
    // In reads: 2 * (10 + 10 + 18) = 76 from the pairs off at one or both ends, 16 unmapped and 34
    // mates of rescued reads give 126. With the 634 matched at both ends this accounts for all 760
    // reads.
    const long unmatched =
        2L * (sim.startOnlyPairs + sim.endOnlyPairs + sim.offPairs) + sim.unmappedReads + rescuePairs;
    // match_start is 2 * 10 + 17 = 37, as the mate of a read rescued at the end still finds its
    // start; match_end is 37 by the same reasoning. Adding 634 for both ends gives the total of
    // 708. Reads that match at one end are thus counted in total_matched and in unmatched.
    const std::string want = "Amplicon stat:\ntotal_matched : " +
                             std::to_string(matched + 2L * (sim.startOnlyPairs + sim.endOnlyPairs + rescuePairs)) +
                             "\nmatch_start : " + std::to_string(2L * sim.startOnlyPairs + sim.rescueEndPairs) +
                             "\nmatch_end : " + std::to_string(2L * sim.endOnlyPairs + sim.rescueStartPairs) +
                             "\nmatch_both_ends : " + std::to_string(matched + rescuePairs) + "\nunmatched : " +
                             std::to_string(unmatched) + "\nskipped : " + std::to_string(sim.unmappedReads) +
                             "\ncross_matched : 0\n";
    EXPECT_EQ(firstMetrics.substr(0, want.size()), want);
    std::vector<std::string> rows = testutil::lines(firstMetrics);
    // Ten lines come before the first amplicon's row, so the row of an amplicon is at 10 + id.
    ASSERT_GE(rows.size(), 10u + sim.amps.size());
    for (size_t id = 0; id < sim.amps.size(); ++id) {
        const AmpliconSim::Amp& a = sim.amps[id];
        std::vector<std::string> f = split(rows[10 + id], ' ');
        ASSERT_EQ(f.size(), 10u) << rows[10 + id];
        const int extra = id % 5 == 0 ? 4 : 0;  // start-only and end-only pairs
        EXPECT_EQ(f[0], std::to_string(id));
        // An amplicon without a clipped pair has no entry in the map, and the lookup then gives 0.
        const int rescues = sim.perAmpRescued[(int)id];
        // For id 0 this is 2 * 6 + 4 + 2 * 1 = 18. The rescued read and its mate both count, the
        // mate for the one end it finds.
        EXPECT_EQ(f[1], std::to_string(2 * sim.perAmpMatched[(int)id] + extra + 2 * rescues));
        // Reads matched at both ends only, so 2 * 6 + 1 = 13 for id 0: the rescued read counts and
        // its mate does not.
        EXPECT_EQ(f[4], std::to_string(2 * sim.perAmpMatched[(int)id] + rescues));
        // The report shows 1-based inclusive intervals, so starts go up by one and ends stay.
        EXPECT_EQ(f[5] + " " + f[6] + " " + f[7] + " " + f[8] + " " + f[9],
                  a.contig + " " + std::to_string(a.pcrStart + 1) + " " + std::to_string(a.pcrEnd) + " " +
                      std::to_string(a.insertStart + 1) + " " + std::to_string(a.insertEnd));
    }
}

TEST(DriverAmpliconTest, BadInputs) {
    testutil::TempDir dir("qamp");
    AmpliconSim sim;
    sim.build(dir);
    const std::string in = dir / "amp.bam";
    testutil::writeFile(dir / "bad.txt", "chr20_10M\t100\t300\ta\tb\tc\t120\n#\nchr20_10M\tx\t300\ta\tb\tc\t120\t280\n");
    testutil::writeFile(dir / "contig.txt", "chrX\t100\t300\ta\tb\tc\t120\t280\n");
    testutil::writeFile(dir / "existing.txt", "keep\n");
    // Ends with a comma because each case appends its own options. The rescue is switched off
    // here, so these cases fail for the reason they name and not through the aligner; the cases
    // about other options spell out their arguments.
    const std::string base = "-r " + kRef + " -i " + in + " --read_filter TrimPrimerReadTransform,advanced_match=0,";
    struct Case {
        std::string args;
        std::string message;
        int status;
    } cases[] = {
        {base + "amplicon_table=" + dir / "bad.txt", "Failed to parse line 1\nInvalid PCR start value x at line 3\n", 1},
        {base + "amplicon_table=" + dir / "contig.txt", "contig chrX in the amplicon table don't match the reference", 1},
        {base + "amplicon_table=" + dir / "none.txt", "Failed to open file " + dir / "none.txt", 1},
        {base + "clip=soft", "TrimPrimerReadTransform: requires amplicon_table\n", 1},
        {base + "amplicon_table=" + dir / "panel.txt" + ",metrics=" + dir / "no/m.txt",
         "Failed to open file " + dir / "no/m.txt", 1},
        {"-r " + kRef + " -i " + in + " --read_filter TrimPrimerReadTransform,advanced_match=10,amplicon_table=" +
             dir / "panel.txt",
         "TrimPrimerReadTransform: advanced_match val 10 is out of range [0, 9]\n", 1},
        {"-r " + kRef + " -i " + in + " --read_filter CorrectBarcodeReadTransform,whitelist=" + dir / "none.txt",
         "Failed to open file " + dir / "none.txt", 1},
        {"-r " + kRef + " -i " + in + " --read_filter CorrectBarcodeReadTransform,rm_no_cb=0",
         "CorrectBarcodeReadTransform: requires whitelist\n", 1},
    };
    // Each case must end with the given status, print the message somewhere on stderr and leave no
    // output file.
    for (const Case& c : cases) {
        const std::string out = dir / "out.bam";
        Result r = runDriver(dir, c.args + " --algo ReadWriter " + out);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
    // An unknown aligner engine refuses the rescue at set-up.
    const std::string out = dir / "out.bam";
    int st = 0;
    // The rescue stays on here, as the aligner is only needed for it. The engine name is passed
    // through the environment, hence the shell command in place of the helper.
    testutil::run("cd '" + dir.path + "' && swimpl=bogus " + std::string(QUANDREL_BUILD_DIR) + "/variant/driver -r " +
                      kRef + " -i " + in + " --read_filter TrimPrimerReadTransform,amplicon_table=" + dir / "panel.txt" +
                      " --algo ReadWriter " + out + " > /dev/null 2> err.txt",
                  &st);
    // The status is in the form that wait() gives, so the exit code has to be unpacked; death by a
    // signal also fails the check.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_NE(testutil::readFile(dir / "err.txt").find("swimpl=bogus names no Smith-Waterman engine"), std::string::npos)
        << testutil::readFile(dir / "err.txt");
    EXPECT_FALSE(std::filesystem::exists(out));
    // A metrics file that cannot be written at the end: the run fails and
    // leaves no output behind.
    Result r = runDriver(dir, base + "amplicon_table=" + dir / "panel.txt" + ",metrics=/dev/full --algo ReadWriter " + out);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(testutil::readFile(dir / "existing.txt"), "keep\n");
}

// Builds a whitelist and tags real reads with codes from it, some of them damaged, while raw
// remembers what each read was given. The first run is checked against that record, and the others
// against the first run.
TEST(DriverAmpliconTest, BarcodesAreCorrectedAtEveryThreadCount) {
    testutil::TempDir dir("qbc");
    // D1's reads with a raw barcode each, one in ten off by one base.
    std::mt19937 rng(3);
    std::vector<std::string> wl;
    std::string wlText;
    for (int i = 0; i < 500; ++i) {
        std::string s(16, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        wl.push_back(s);
        wlText += s + "\n";
    }
    testutil::writeFile(dir / "wl.txt", wlText);
    // The header is included because the tagged text is turned back into a BAM below.
    const std::string sam = testutil::peer("samtools view -h '" + std::string(QUANDREL_SHARED_DATA) +
                                           "/D1/D1.bam' chr20_10M:1500000-1520000");
    std::string tagged;
    std::map<std::string, std::string> raw;  // name flag -> raw barcode
    for (const std::string& l : testutil::lines(sam)) {
        // Header lines pass through unchanged; only alignment lines get a barcode.
        if (l[0] == '@') {
            tagged += l + "\n";
            continue;
        }
        std::string code = wl[rng() % wl.size()];
        // N does not occur in the whitelist, so a damaged code equals none of its entries and has
        // to be corrected.
        if (rng() % 10 == 0) code[rng() % 16] = 'N';
        std::vector<std::string> f = split(l);
        raw[f[0] + " " + f[1]] = code;
        // CR holds the raw code. The corrected one is looked for in CB below.
        tagged += l + "\tCR:Z:" + code + "\n";
    }
    testutil::writeFile(dir / "bc.sam", tagged);
    testutil::peer("samtools view -b -o '" + dir / "bc.bam" + "' '" + dir / "bc.sam" + "' && samtools index '" +
                       dir / "bc.bam" + "'",
                   true);
    std::string first, firstReport;
    for (const char* t : {"1", "2", "8"}) {
        const std::string out = dir / "out.bam";
        Result r = runDriver(dir, std::string("-t ") + t + " -r " + kRef + " -i " + dir / "bc.bam" +
                                      " --read_filter CorrectBarcodeReadTransform,whitelist=" + dir / "wl.txt" +
                                      " --algo ReadWriter " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        testutil::peer("samtools quickcheck '" + out + "' && echo ok");
        const std::string body = testutil::peer("samtools view '" + out + "'");
        const size_t at = r.err.find("ed\tcounts\n");
        ASSERT_NE(at, std::string::npos) << r.err;
        std::string report = r.err.substr(at);
        // Cuts the report at the first character that is not a digit, tab, newline or letter of
        // its heading, so later stderr text is kept out of the comparison between runs.
        report = report.substr(0, report.find_first_not_of("0123456789\tedcounts\n"));
        if (first.empty()) {
            first = body;
            firstReport = report;
            // Every kept read has CB = the whitelist barcode it came from
            // (one substitution by N is always a unique distance-1 match).
            long kept = 0;
            for (const std::string& l : testutil::lines(body)) {
                std::vector<std::string> f = split(l);
                const std::string code = raw.at(f[0] + " " + f[1]);
                std::string cb = tagValue(f, "CB");
                std::string want = code;
                // An undamaged code must come back as it is. For a damaged one, N is treated as a
                // wildcard to find the whitelist entry it was made from.
                if (want.find('N') != std::string::npos) {
                    for (const std::string& w : wl)
                        if (std::equal(w.begin(), w.end(), want.begin(),
                                                                    [](char a, char b) { return b == 'N' || a == b; }))
                            want = w;
                }
                EXPECT_EQ(cb, want) << f[0];
                ++kept;
            }
            // No read may be lost, as every code can be traced to the whitelist.
            EXPECT_EQ(kept, (long)raw.size());
        } else {
            EXPECT_EQ(body, first) << t;
            EXPECT_EQ(report, firstReport) << t;
        }
    }
}

}  // namespace
