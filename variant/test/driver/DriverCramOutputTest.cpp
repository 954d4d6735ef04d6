// ReadWriter writing CRAM end to end: records equal samtools' decoding of a
// CRAM samtools writes, the index equals samtools index's, the bytes do not
// depend on the thread count, every write option decodes to the same
// records, and refused or failed runs leave no output claiming completeness.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestUtil.h"

namespace {

const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kBam = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

using Result = testutil::DriverRun;

Result runDriver(const testutil::TempDir& dir, const std::string& args) { return testutil::runDriver(args, dir.path); }

std::string samtools(const std::string& args) {
    int st = 0;
    std::string out = testutil::run("samtools " + args + " 2>&1", &st);
    if (st != 0) ADD_FAILURE() << "samtools " << args << ": " << out;
    return out;
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Empty when equal, else the first line that differs (a diff of whole files
// would take gtest far too much memory).
std::string firstDifference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    const std::vector<std::string> a = testutil::lines(got), b = testutil::lines(want);
    for (size_t i = 0; i < a.size() || i < b.size(); ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i])
            return "line " + std::to_string(i + 1) + "\n got: " + (i < a.size() ? a[i] : "<end>") +
                   "\nwant: " + (i < b.size() ? b[i] : "<end>");
    return "same lines, different text";
}

// samtools' CRAM of D1 with its index, one written without reference, and
// the records samtools decodes from each: made once per build tree.
struct PeerCram {
    std::string cram, noRef, records, recordsNoRef, error;
};
const PeerCram& peerCram() {
    static const PeerCram p = [] {
        PeerCram c;
        const std::string d = testutil::peerCache("d1-samtools-cram", [](const std::string& d) -> std::string {
            int st = 0;
            const std::string out = testutil::run(
                "(samtools view -T " + kRef + " -C -o " + d + "/peer.cram " + kBam + " && samtools index " + d +
                    "/peer.cram && samtools view -T " + kRef + " " + d + "/peer.cram > " + d +
                    "/peer.sam && samtools view -T " + kRef + " -C --output-fmt-option no_ref=1 -o " + d +
                    "/peer-noref.cram " + kBam + " && samtools view " + d + "/peer-noref.cram > " + d +
                    "/peer-noref.sam) 2>&1",
                &st);
            return st == 0 ? "" : "samtools failed: " + out;
        }, &c.error);
        c.cram = d + "/peer.cram";
        c.noRef = d + "/peer-noref.cram";
        c.records = testutil::readFile(d + "/peer.sam");
        c.recordsNoRef = testutil::readFile(d + "/peer-noref.sam");
        return c;
    }();
    return p;
}

}  // namespace

TEST(DriverCramOutputTest, RecordsAndIndexMatchSamtoolsAndBytesDoNotDependOnThreads) {
    testutil::TempDir dir("qcramout");
    const PeerCram& peer = peerCram();
    ASSERT_EQ(peer.error, "");
    const std::string& expected = peer.records;
    // Contig ends, a contig without reads, a window between reads, the
    // unplaced reads.
    const char* const regions[] = {"chr20_10M:1500000-1510000", "chr20_10M:1-2000", "chr20_10M:2998000-3000000",
                                   "chr20_34M", "ecoli_MG1655:2199000-2200000", "ecoli_MG1655:4637000-4639675",
                                   "ecoli_MG1655:1", "*"};
    // samtools' answers from its own CRAM, made once per build tree.
    std::vector<std::string> want;
    std::string error;
    const std::string answers = testutil::peerCache("d1-samtools-cram-regions", [&](const std::string& d) -> std::string {
        for (size_t i = 0; i < sizeof(regions) / sizeof(regions[0]); ++i) {
            int st = 0;
            const std::string out =
                testutil::run("samtools view -T " + kRef + " " + peer.cram + " '" + regions[i] + "' 2>&1", &st);
            if (st != 0) return "samtools failed: " + out;
            testutil::writeFile(d + "/" + std::to_string(i) + ".sam", out);
        }
        return "";
    }, &error);
    ASSERT_EQ(error, "");
    for (size_t i = 0; i < sizeof(regions) / sizeof(regions[0]); ++i)
        want.push_back(testutil::readFile(answers + "/" + std::to_string(i) + ".sam"));
    ASSERT_FALSE(want.back().empty());
    std::string firstCrai, firstBai, firstBody;
    for (const char* t : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string("-t ") + t);
        const std::string out = dir / (std::string("out") + t + ".cram");
        Result r = runDriver(dir, std::string("-t ") + t + " -r " + kRef + " -i " + kBam + " --algo ReadWriter " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        samtools("quickcheck " + out);
        EXPECT_EQ(firstDifference(samtools("view -T " + kRef + " " + out), expected), "");
        if (std::string(t) == "8") {
            // htsjdk leaves NM out when decoding (a warning on samtools'
            // CRAM too): errors only.
            int st = 0;
            const std::string v = testutil::run("PicardCommandLine ValidateSamFile I=" + out + " R=" + kRef +
                                                    " MODE=SUMMARY IGNORE_WARNINGS=true 2>&1",
                                                &st);
            EXPECT_EQ(st, 0) << v;
            EXPECT_NE(v.find("No errors found"), std::string::npos) << v;
        }
        // Every @SQ line carries an M5.
        for (const std::string& l : testutil::lines(samtools("view -H " + out)))
            if (l.compare(0, 3, "@SQ") == 0) EXPECT_NE(l.find("\tM5:"), std::string::npos) << l;
        const std::string crai = testutil::run("zcat " + out + ".crai");
        // samtools' index of our file (named so that no CRAM here picks it up).
        samtools("index " + out + " " + dir / "check.index");
        EXPECT_EQ(crai, testutil::run("zcat " + dir / "check.index"));
        const std::string bai = testutil::readFile(out + ".bai");
        ASSERT_FALSE(bai.empty());
        // The data containers start at the same offset (the @PG line differs
        // only in the digit of -t): compare everything after the header.
        const std::string bytes = testutil::readFile(out);
        int ref, start, span;
        long long first = 0;
        ASSERT_EQ(sscanf(crai.c_str(), "%d%d%d%lld", &ref, &start, &span, &first), 4);
        const std::string body = bytes.substr((size_t)first);
        if (firstCrai.empty()) {
            firstCrai = crai;
            firstBai = bai;
            firstBody = body;
        } else {
            EXPECT_EQ(crai, firstCrai);
            EXPECT_EQ(bai, firstBai);
            EXPECT_TRUE(body == firstBody);
        }
        // Region queries through our .crai and through our .bai.
        for (size_t i = 0; i < sizeof(regions) / sizeof(regions[0]); ++i)
            EXPECT_EQ(firstDifference(samtools("view -T " + kRef + " " + out + " '" + regions[i] + "'"), want[i]), "")
                << regions[i];
    }
}

TEST(DriverCramOutputTest, WriteOptionsDecodeToTheSameRecords) {
    testutil::TempDir dir("qcramopt");
    const PeerCram& peer = peerCram();
    ASSERT_EQ(peer.error, "");
    const std::string& expected = peer.records;
    // no_ref keeps MD and NM as stored (after the other tags): compared with
    // samtools writing the same way.
    const std::string& expectedNoRef = peer.recordsNoRef;
    const std::string inRegion = samtools("view -c " + kBam + " chr20_10M:1600000-1600100");
    for (const char* opts : {"version=2.1", "version=3.0,compressor=gzip+bzip2", "compressor=lzma",
                             "compressor=rans", "reads_per_slice=700,slices_per_container=3", "embed_ref=1",
                             "no_ref=1", "multi_ref_per_slice=1", "multi_ref_per_slice=1,reads_per_slice=30000",
                             "compression_level=1", "bases_per_container=100000"}) {
        SCOPED_TRACE(opts);
        const std::string out = dir / "o.cram";
        Result r = runDriver(dir, "-t 4 -r " + kRef + " -i " + kBam + " --algo ReadWriter --cram_write_options " +
                                      opts + " " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        samtools("quickcheck " + out);
        const bool noRef = std::string(opts) == "no_ref=1";
        EXPECT_EQ(firstDifference(samtools("view -T " + kRef + " " + out), noRef ? expectedNoRef : expected), "");
        // Our index equals samtools' for every layout (slices of several
        // contigs included).
        samtools("index " + out + " " + dir / "check.index");
        EXPECT_EQ(testutil::run("zcat " + out + ".crai"), testutil::run("zcat " + dir / "check.index"));
        EXPECT_EQ(samtools("view -c -T " + kRef + " " + out + " chr20_10M:1600000-1600100"), inRegion);
    }
}

// Containers of a part go through one encoder in order; cuts the encoder
// would not make itself (by bases) end it and start another. Neither may
// depend on which thread encodes what.
TEST(DriverCramOutputTest, EncoderCutsAndRestartsGiveTheSameBytesAtEveryThreadCount) {
    testutil::TempDir dir("qcramcut");
    const PeerCram& peer = peerCram();
    ASSERT_EQ(peer.error, "");
    // Containers of several slices, slices of several contigs, cuts by bases.
    for (const char* opts : {"multi_ref_per_slice=1,reads_per_slice=5000,slices_per_container=3,"
                             "bases_per_container=2000000"}) {
        SCOPED_TRACE(opts);
        std::string firstBody;
        for (const char* t : {"1", "3"}) {
            SCOPED_TRACE(std::string("-t ") + t);
            const std::string out = dir / (std::string("o") + t + ".cram");
            Result r = runDriver(dir, std::string("-t ") + t + " -r " + kRef + " -i " + kBam +
                                          " --algo ReadWriter --cram_write_options " + opts + " " + out);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string crai = testutil::run("zcat " + out + ".crai");
            if (firstBody.empty()) {
                // The bytes are equal below: records and index checked once.
                EXPECT_EQ(firstDifference(samtools("view -T " + kRef + " " + out), peer.records), "");
                samtools("index " + out + " " + dir / "check.index");
                EXPECT_EQ(crai, testutil::run("zcat " + dir / "check.index"));
            }
            int ref, start, span;
            long long first = 0;
            ASSERT_EQ(sscanf(crai.c_str(), "%d%d%d%lld", &ref, &start, &span, &first), 4);
            const std::string body = testutil::readFile(out).substr((size_t)first);
            if (firstBody.empty())
                firstBody = body;
            else
                EXPECT_TRUE(body == firstBody);
        }
    }
}

// Records keep every field but their PG tag, wherever it sits among the
// tags (also a value that reads "PG" and an unplaced record), as in BAM
// output; one thread gives the records straight to the encoder, two batch them.
TEST(DriverCramOutputTest, RecordPgTagsAreDroppedAsFromBamOutput) {
    testutil::TempDir dir("qcrampg");
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr20_10M\tLN:3000000\n@RG\tID:g1\tSM:s1\n"
                      "@PG\tID:aligner\tPN:aligner\n";
    const char* const tags[] = {"RG:Z:g1\tPG:Z:aligner", "PG:Z:aligner\tRG:Z:g1\tNM:i:0", "NM:i:1\tRG:Z:g1",
                                "PG:Z:aligner", "XS:Z:PGPG\tRG:Z:g1", "", "RG:Z:g1\tPG:Z:aligner\tXI:i:7"};
    int n = 0;
    for (const char* t : tags) {
        sam += "r" + std::to_string(n) + "\t0\tchr20_10M\t" + std::to_string(1000 + 7 * n) +
               "\t60\t20M\t*\t0\t0\tACGTACGTTGCAACGTACGT\tIIIIIIIIIIIIIIIIIIII" + (*t ? "\t" : "") + t + "\n";
        ++n;
    }
    sam += "u0\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\tPG:Z:aligner\tRG:Z:g1\n";
    testutil::writeFile(dir / "in.sam", sam);
    testutil::peer("samtools view -b -o " + dir / "in.bam" + " " + dir / "in.sam" + " && samtools index " +
                       dir / "in.bam",
                   true);
    Result r = runDriver(dir, "-t 1 -r " + kRef + " -i " + dir / "in.bam" + " --algo ReadWriter " + dir / "o.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(samtools("view " + dir / "o.bam").find("\tPG:Z:"), std::string::npos);
    // The encoder moves some tags: the records of samtools' CRAM of our BAM.
    samtools("view -C -T " + kRef + " -o " + dir / "peer.cram " + dir / "o.bam");
    const std::string expected = samtools("view --input-fmt-option decode_md=0 -T " + kRef + " " + dir / "peer.cram");
    ASSERT_EQ(testutil::lines(expected).size(), 8u);
    for (const char* t : {"1", "2"}) {
        SCOPED_TRACE(std::string("-t ") + t);
        const std::string out = dir / (std::string("o") + t + ".cram");
        r = runDriver(dir, std::string("-t ") + t + " -r " + kRef + " -i " + dir / "in.bam" + " --algo ReadWriter " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(firstDifference(samtools("view --input-fmt-option decode_md=0 -T " + kRef + " " + out), expected), "");
    }
}

// Runs over --shard parts give complete indexed files whose records, in
// shard order, are the whole run's; reading the parts back joins them.
TEST(DriverCramOutputTest, ShardPartsJoinToTheWholeRun) {
    testutil::TempDir dir("qcramshard");
    const std::string whole = dir / "whole.cram";
    Result r = runDriver(dir, "-t 4 -r " + kRef + " -i " + kBam + " --algo ReadWriter " + whole);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = samtools("view -T " + kRef + " " + whole);
    std::string joined, inputs;
    int n = 0;
    for (const char* shard : {"chr20_10M:1-1500000", "chr20_10M:1500001-3000000,chr20_34M,ecoli_MG1655:1-1000000",
                              "ecoli_MG1655:1000001-4639675,NO_COOR"}) {
        SCOPED_TRACE(shard);
        const std::string part = dir / ("part" + std::to_string(n++) + ".cram");
        r = runDriver(dir, "-t 4 -r " + kRef + " -i " + kBam + " --shard " + shard + " --algo ReadWriter " + part);
        ASSERT_EQ(r.status, 0) << r.err;
        samtools("quickcheck " + part);
        EXPECT_TRUE(exists(part + ".crai"));
        joined += samtools("view -T " + kRef + " " + part);
        inputs += " -i " + part;
    }
    EXPECT_EQ(firstDifference(joined, expected), "");
    const std::string again = dir / "joined.cram";
    r = runDriver(dir, "-t 4 -r " + kRef + inputs + " --algo ReadWriter " + again);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(firstDifference(samtools("view -T " + kRef + " " + again), expected), "");
}

TEST(DriverCramOutputTest, RefusalsAndFailuresLeaveNoIndexedOutput) {
    testutil::TempDir dir("qcramfail");
    struct Case {
        std::string args;
        const char* message;
    } cases[] = {
        {"-r " + kRef + " -i " + kBam + " --algo ReadWriter --cram_write_options foo=1,bar=2 OUT",
         "cram_write_options: Unknown option keys: bar, foo"},
        {"-r " + kRef + " -i " + kBam + " --algo ReadWriter --cram_write_options version=4.0 OUT",
         "cram_write_options: Invalid version value 4.0"},
        {"-r " + kRef + " -i " + kBam + " --algo ReadWriter --cram_write_options compressor=zstd OUT",
         "cram_write_options: Invalid compressor value zstd"},
        {"-r " + kRef + " -i " + kBam + " --algo ReadWriter --cram_write_options reads_per_slice=0 OUT",
         "cram_write_options: Invalid reads_per_slice value 0"},
        {"-i " + kBam + " --algo ReadWriter OUT", "CramWriter: cram output requires reference"},
    };
    for (Case& c : cases) {
        const std::string out = dir / "bad.cram";
        const size_t at = c.args.find("OUT");
        c.args.replace(at, 3, out);
        SCOPED_TRACE(c.args);
        Result r = runDriver(dir, c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(out));
        EXPECT_FALSE(exists(out + ".crai"));
    }
    // A full device: an error, and no index next to it.
    const std::string tmp = dir / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    Result r = runDriver(dir, "-t 4 --temp_dir " + tmp + " -r " + kRef + " -i " + kBam +
                                  " --algo ReadWriter --output_format cram /dev/full");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    // The part files went with the run's directory.
    EXPECT_EQ(testutil::run("ls -A " + tmp), "");
    EXPECT_FALSE(exists("/dev/full.crai"));
    EXPECT_FALSE(exists("/dev/full.bai"));
}

// Shard length and --interval change where parts and containers end, never
// the records; with small containers many are encoded at once on -t 8, and
// each is still written after the one before it (same bytes as -t 1, .crai
// offsets rising).
TEST(DriverCramOutputTest, SameRecordsAcrossShardLengthsAndIntervals) {
    testutil::TempDir dir("qcramshardlen");
    const PeerCram& peer = peerCram();
    ASSERT_EQ(peer.error, "");
    const std::string& expected = peer.records;
    for (const char* param : {"1000000/1000", "300000/1000"}) {
        std::string firstBody;
        for (const char* t : {"1", "8"}) {
            SCOPED_TRACE(std::string(param) + " -t " + t);
            const std::string out = dir / (std::string("o") + t + ".cram");
            Result r = runDriver(dir, std::string("-t ") + t + " -r " + kRef + " -i " + kBam + " --traverse_param " +
                                          param + " --algo ReadWriter --cram_write_options reads_per_slice=200 " + out);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(firstDifference(samtools("view -T " + kRef + " " + out), expected), "");
            long long prev = -1, first = -1;
            for (const std::string& l : testutil::lines(testutil::run("zcat " + out + ".crai"))) {
                int ref, start, span;
                long long offset;
                ASSERT_EQ(sscanf(l.c_str(), "%d%d%d%lld", &ref, &start, &span, &offset), 4) << l;
                EXPECT_GT(offset, prev) << l;
                prev = offset;
                if (first < 0) first = offset;
            }
            ASSERT_GT(first, 0);
            // The file definition carries the output's name: compare what follows the header.
            const std::string body = testutil::readFile(out).substr((size_t)first);
            if (firstBody.empty())
                firstBody = body;
            else
                EXPECT_TRUE(body == firstBody);
        }
    }
    const char* const intervals[] = {"chr20_10M:1500000-1600000", "chr20_10M:1500000-1600000,ecoli_MG1655:2000000-2100000",
                                     "chr20_34M:1-100000"};
    for (const char* interval : intervals) {
        SCOPED_TRACE(interval);
        const std::string out = dir / "iv.cram";
        Result r = runDriver(dir, "-t 4 -r " + kRef + " -i " + kBam + " --interval " + interval +
                                      " --algo ReadWriter " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string regions = interval;
        for (char& c : regions)
            if (c == ',') c = ' ';
        EXPECT_EQ(firstDifference(samtools("view -T " + kRef + " " + out),
                                  samtools("view -T " + kRef + " " + peer.cram + " " + regions)),
                  "");
    }
}

// htsjdk reads our CRAM through our .bai alone and answers a table of
// regions (contig ends, a contig to its end, the unplaced reads) with the
// records samtools gives through its own index of samtools' CRAM. The
// reader is a small program compiled here against the system htsjdk.
TEST(DriverCramOutputTest, HtsjdkAnswersRegionsThroughOurBai) {
    testutil::TempDir dir("qcramhtsjdk");
    const std::string jar = "/usr/share/java/htsjdk.jar";
    testutil::writeFile(dir / "Regions.java", R"JAVA(import htsjdk.samtools.*;
import java.io.File;

// Prints name, flag, contig and position of the records of each region
// (args after cram, index and reference; "*": the unplaced reads).
public class Regions {
    public static void main(String[] a) throws Exception {
        SamReader r = SamReaderFactory.makeDefault().referenceSequence(new File(a[2]))
                .validationStringency(ValidationStringency.SILENT)
                .open(SamInputResource.of(new File(a[0])).index(new File(a[1])));
        if (!r.hasIndex()) throw new RuntimeException("no index");
        StringBuilder out = new StringBuilder();
        for (int i = 3; i < a.length; ++i) {
            out.append("#").append(a[i]).append('\n');
            SAMRecordIterator it;
            if (a[i].equals("*")) it = r.queryUnmapped();
            else {
                String[] p = a[i].split("[:-]");
                int s = p.length > 1 ? Integer.parseInt(p[1]) : 1;
                int e = p.length > 2 ? Integer.parseInt(p[2]) : 0;
                it = r.query(p[0], s, e, false);
            }
            while (it.hasNext()) {
                SAMRecord x = it.next();
                out.append(x.getReadName()).append('\t').append(x.getFlags()).append('\t')
                   .append(x.getReferenceName()).append('\t').append(x.getAlignmentStart()).append('\n');
            }
            it.close();
        }
        System.out.print(out);
    }
}
)JAVA");
    int st = 0;
    const std::string built =
        testutil::run("javac -cp " + jar + " -d " + dir.path + " " + dir / "Regions.java" + " 2>&1", &st);
    ASSERT_EQ(st, 0) << built;
    const std::string out = dir / "o.cram";
    Result r = runDriver(dir, "-t 8 -r " + kRef + " -i " + kBam + " --algo ReadWriter " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const PeerCram& peer = peerCram();
    ASSERT_EQ(peer.error, "");
    const char* const regions[] = {"chr20_10M:1500000-1510000", "chr20_10M:1-2000", "chr20_10M:2998000-3000000",
                                   "chr20_34M", "ecoli_MG1655:2199000-2200000", "ecoli_MG1655:4637000-4639675",
                                   "ecoli_MG1655:1", "*"};
    std::string args, want;
    for (const char* region : regions) {
        args += std::string(" '") + region + "'";
        want += std::string("#") + region + "\n";
        for (const std::string& l :
             testutil::lines(samtools("view -T " + kRef + " " + peer.cram + " '" + region + "'"))) {
            // name, flag, contig, position
            size_t at = 0;
            for (int f = 0; f < 4 && at != std::string::npos; ++f) at = l.find('\t', at + (f ? 1 : 0));
            want += l.substr(0, at) + "\n";
        }
    }
    const std::string got = testutil::run("java -cp " + jar + ":" + dir.path + " Regions " + out + " " + out +
                                              ".bai " + kRef + args + " 2> " + dir / "java.err",
                                          &st);
    ASSERT_EQ(st, 0) << testutil::readFile(dir / "java.err");
    EXPECT_EQ(firstDifference(got, want), "");
}
