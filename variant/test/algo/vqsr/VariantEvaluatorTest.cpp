/*
 * Checks an evaluator that pairs records of evaluation VCFs with records of comparison VCFs and
 * reports counts in eight tables. Fixture makes a small reference and VCFs with samtools, bgzip
 * and tabix, builds the stage from a command line and drives one engine over c1. For each shard
 * the engine goes through init, exec per step and done, and the result is merged before the next
 * shard starts; the report is written last, into memory. Report parses that text so that a test
 * can ask for one cell by table, strata and column.
 */
#include "algo/vqsr/VariantEvaluator.h"

#include <getopt.h>

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/vqsr/VariantEvalEngine.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "readdata/FAHandle.h"

using testutil::ArgVector;
using testutil::TempDir;

namespace {

const int kContigLength = 5000;

// A report as rows per table: every data row's fields after the table name.
struct Report {
    // The unparsed report, kept so that two runs can be compared byte for byte.
    std::string text;
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    std::map<std::string, std::vector<std::string>> header;  // column names, table name first
    std::map<std::string, std::string> format;                // the #:GATKTable:N:R:... line

    // A table opens with two "#:GATKTable:" lines, a format line and a title line, and only the
    // second holds the name. The format is therefore parked in pendingFormat until the title line
    // tells which table it belongs to.
    explicit Report(const std::string& t) : text(t) {
        std::string table;
        for (const std::string& line : testutil::lines(text)) {
            if (line.empty() || line.rfind("#:GATKReport", 0) == 0) continue;
            std::vector<std::string> f;
            // Splits by hand so that empty fields survive: "a\t\tb" gives three fields and a
            // trailing tab gives a last empty one. Column positions would shift if they were
            // dropped.
            size_t p = 0;
            for (;;) {
                size_t q = line.find('\t', p);
                f.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
                if (q == std::string::npos) break;
                p = q + 1;
            }
            if (line.rfind("#:GATKTable:", 0) == 0) {
                // The closing ';' is what tells a format line from a title line. line.back() needs
                // a non-empty line, which the skip at the top of the loop ensures.
                if (line.back() == ';') {
                    table.clear();
                    pendingFormat = line;
                } else {
                    // 12 is the length of "#:GATKTable:", so "#:GATKTable:CompOverlap:The
                    // overlap..." yields "CompOverlap".
                    table = line.substr(12, line.find(':', 12) - 12);
                    format[table] = pendingFormat;
                }
                continue;
            }
            // The first plain line that starts with a table's name is its column header. Touching
            // rows[f[0]] creates an empty entry, so a table without data is still found by at()
            // and still counts in rows.size().
            if (!header.count(f[0])) {
                header[f[0]] = f;
                rows[f[0]];
                continue;
            }
            rows[f[0]].push_back(std::vector<std::string>(f.begin() + 1, f.end()));
        }
    }
    // The value of a column in the row whose first strata are the given ones.
    std::string get(const std::string& table, const std::vector<std::string>& strata, const std::string& column) const {
        // at() throws for a table that is not in the report. A missing column or row comes back as
        // text instead, so a failed EXPECT_EQ shows what was not found, and a test can expect "no
        // row".
        const auto& h = header.at(table);
        size_t c = 0;
        while (c < h.size() && h[c] != column) ++c;
        if (c == h.size()) return "no column " + column;
        for (const auto& r : rows.at(table)) {
            bool match = true;
            // The strata are a prefix of the row and must not be longer than it. The first
            // matching row wins, so in a table with several rows per strata, such as
            // IndelLengthHistogram, this reaches just the first of them.
            for (size_t i = 0; i < strata.size(); ++i) match = match && r[i] == strata[i];
            // The header counts the table name as column 0 and the stored rows leave it out. In
            // CompOverlap, nEvalVariants is header column 5 and so r[4].
            if (match) return r[c - 1];
        }
        return "no row";
    }
    std::string pendingFormat;
};

// A reference of one contig c1 and bgzipped, indexed VCFs made from lines
// of "POS REF ALT [FILTER [GT...]]".
struct Fixture {
    // Declared first and so destroyed last, after the FAHandle on a file inside it is gone.
    TempDir dir{"veval"};
    std::string ref;
    std::unique_ptr<FAHandle> fa;
    Fixture() {
        std::string fasta = ">c1\n";
        // One hundred lines of 50 equal bases: A, C, G, T and round again. kContigLength has to be
        // a multiple of 50, or the sequence would be longer than the length the VCF headers state.
        // The REF alleles in the tests are not read from here: position 100 falls in the second
        // line, a C, while records there say A.
        for (int i = 0; i < kContigLength; i += 50) fasta += std::string(50, "ACGT"[(i / 50) % 4]) + "\n";
        ref = dir / "ref.fa";
        testutil::writeFile(ref, fasta);
        // faidx writes the index beside the finished FASTA, so it runs after the write and before
        // the handle is opened.
        testutil::run("samtools faidx " + ref);
        fa.reset(new FAHandle(ref.c_str()));
    }
    // Records: "pos ref alt filter samples..." with blanks for tabs.
    std::string vcf(const std::string& name, const std::vector<std::string>& records, int samples = 1,
                    const std::string& contig = "c1", int length = kContigLength) {
        // Contig name and length are parameters so that a test can write a header that disagrees
        // with the reference.
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=" + contig + ",length=" + std::to_string(length) +
                           ">\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
        if (samples) {
            text += "\tFORMAT";
            for (int s = 0; s < samples; ++s) text += "\tS" + std::to_string(s);
        }
        text += "\n";
        for (const std::string& r : records) {
            // Words are parted by exactly one blank; a second blank would make an empty field and
            // push the rest along.
            std::vector<std::string> f;
            size_t p = 0;
            for (;;) {
                size_t q = r.find(' ', p);
                f.push_back(r.substr(p, q == std::string::npos ? std::string::npos : q - p));
                if (q == std::string::npos) break;
                p = q + 1;
            }
            // The first three words are required and the filter falls back to PASS. "100 A G"
            // becomes c1, 100, ".", A, G, 50, PASS, DP=5.
            text += contig + "\t" + f[0] + "\t.\t" + f[1] + "\t" + f[2] + "\t50\t" + (f.size() > 3 ? f[3] : "PASS") +
                    "\tDP=5";
            if (samples) {
                text += "\tGT";
                // Sample s takes word 4 + s, so genotypes come after an explicit filter; a sample
                // without a word gets 0/1.
                for (int s = 0; s < samples; ++s) text += "\t" + (f.size() > 4 + (size_t)s ? f[4 + s] : "0/1");
            }
            text += "\n";
        }
        const std::string path = dir / (name + ".vcf");
        testutil::writeFile(path, text);
        // bgzip replaces the plain file with path.gz, which is the name returned. tabix needs
        // records sorted by position, so callers list them in ascending order.
        testutil::run("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz");
        return path + ".gz";
    }
    std::unique_ptr<VariantEvaluator> stage(AlgoContext& ctx, std::vector<std::string> args) {
        // The context only borrows the reference. Fixture keeps owning it, so it has to outlive
        // the stage.
        ctx.reference = fa.get();
        // getopt starts reading after argv[0], so the algorithm's name takes that place.
        args.insert(args.begin(), "VariantEvaluator");
        ArgVector av(args);
        // Zero makes glibc's getopt start over completely. One process parses many command lines
        // here, and without the reset the scan would go on from where the previous one ended.
        optind = 0;
        return std::unique_ptr<VariantEvaluator>(new VariantEvaluator(ctx, av.argc(), av.argv()));
    }
    // The stage's report after a walk over c1 in shards of shardLength,
    // steps of stepLength.
    Report evaluate(std::vector<std::string> args, int shardLength = kContigLength, int stepLength = 1000) {
        AlgoContext ctx;
        std::unique_ptr<VariantEvaluator> st = stage(ctx, args);
        st->init();
        // A copy taken after init(): the shard fields set below change the worker's context and
        // leave ctx as it was.
        AlgoContext worker = ctx;
        std::unique_ptr<Algo::Engine> engine(st->newEngine(worker));
        int serial = 0;
        // Shards are half-open and the last one is cut at the contig's end. With shardLength 700
        // the starts run from 0 to 4900, giving serials 0 to 7, and the last shard is [4900,
        // 5000).
        for (int s = 0; s < kContigLength; s += shardLength) {
            worker.shard.contig = "c1";
            worker.shard.start = s;
            worker.shard.end = std::min(s + shardLength, kContigLength);
            worker.shard.serial = serial++;
            engine->context = &worker;
            engine->init();
            // Steps are cut at the shard's end too: a 700-base shard with stepLength 300 is run as
            // 300, 300 and 100 bases.
            for (Locus b = worker.shard.start; b < worker.shard.end; b += stepLength)
                engine->exec(b, std::min<Locus>(b + stepLength, worker.shard.end));
            st->merge(worker.shard, engine->done());
        }
        char* buf = nullptr;
        size_t len = 0;
        // buf and len are settled only once the stream is flushed or closed, so fclose comes
        // before they are read. The buffer comes from malloc and is freed here after the copy.
        FILE* f = open_memstream(&buf, &len);
        st->writeReport(f);
        fclose(f);
        std::string text(buf, len);
        free(buf);
        return Report(text);
    }
};

// Returns the message of the Exception thrown while the stage is built, before init() is called.
// Another kind of exception is not caught and fails the test.
std::string setupError(Fixture& fx, const std::vector<std::string>& args) {
    AlgoContext ctx;
    try {
        fx.stage(ctx, args);
    } catch (const Exception& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(VariantEvaluatorTest, TrackNamesAndOrder) {
    Fixture fx;
    const std::string a = fx.vcf("a", {"100 A G"}), b = fx.vcf("b", {"100 A G"}), c = fx.vcf("c", {"100 A G"});
    AlgoContext ctx;
    // The pending name is not consumed: it names both tracks.
    auto st = fx.stage(ctx, {"--name", "truth", "--comp", a, "--eval", b, "out.txt"});
    EXPECT_EQ(st->compNames, std::vector<std::string>{"truth"});
    EXPECT_EQ(st->evalNames, std::vector<std::string>{"truth"});
    // Two unnamed --comp: one track "comp", the later file.
    st = fx.stage(ctx, {"--comp", a, "--comp", b, "--eval", c, "out.txt"});
    EXPECT_EQ(st->compNames, std::vector<std::string>{"comp"});
    EXPECT_EQ(st->compPaths, std::vector<std::string>{b});
    EXPECT_EQ(st->evalNames, std::vector<std::string>{"eval"});
    // --dbsnp against a pending "dbsnp": one track, the file given last;
    // --dbsnp ignores the pending name.
    st = fx.stage(ctx, {"--name", "dbsnp", "--comp", a, "--dbsnp", b, "--eval", c, "out.txt"});
    EXPECT_EQ(st->compNames, std::vector<std::string>{"dbsnp"});
    EXPECT_EQ(st->compPaths, std::vector<std::string>{b});
    EXPECT_EQ(st->evalNames, std::vector<std::string>{"dbsnp"});
    // Byte order of names: "Z" < "comp" < "dbsnp"; --known names tracks
    // (never a file), with a warning for a name no track has.
    char* logText = nullptr;
    size_t logLength = 0;
    FILE* log = open_memstream(&logText, &logLength);
    Logger::setOutput(log);
    // --comp b comes before --name Z and so keeps the default name "comp"; the later --comp c and
    // --eval c both become "Z".
    st = fx.stage(ctx, {"--dbsnp", a, "--known", "dbsnp", "--known", "nothing", "--comp", b, "--name", "Z",
                        "--comp", c, "--eval", c, "out.txt"});
    EXPECT_EQ(st->compNames, (std::vector<std::string>{"Z", "comp", "dbsnp"}));
    EXPECT_EQ(st->compPaths, (std::vector<std::string>{c, b, a}));
    // The logger is moved off the stream before the stream is closed, so nothing can be logged to
    // a closed FILE.
    Logger::setOutput(nullptr);
    fclose(log);
    const std::string warning(logText, logLength);
    free(logText);
    EXPECT_NE(warning.find("--known nothing names no comparison track"), std::string::npos) << warning;
    EXPECT_EQ(warning.find("--known dbsnp"), std::string::npos) << warning;
    // Index 2 is the place of "dbsnp" in the sorted list Z, comp, dbsnp, not its place on the
    // command line.
    EXPECT_EQ(st->knownComps, std::set<int>{2});
    EXPECT_EQ(st->evalNames, std::vector<std::string>{"Z"});
    st->init();
    // 72 slots. The factors agree with eight tables, three comparison tracks, one evaluation
    // track, one "none" expression and the rows all, known and novel.
    EXPECT_EQ(st->slotCount, 8u * 3 * 1 * 1 * 3);
}

TEST(VariantEvaluatorTest, HiddenFromHelpAndUsage) {
    ASSERT_TRUE(algoRegistry().count("VariantEvaluator"));
    EXPECT_FALSE(algoRegistry().at("VariantEvaluator")->listed());
    AlgoContext ctx;
    // In usage mode the constructor prints its help and returns, although no reference, evaluation
    // track or output file is given.
    ctx.mode = kModeUsage;
    ArgVector av({"VariantEvaluator"});
    optind = 0;
    testing::internal::CaptureStderr();
    VariantEvaluator st(ctx, av.argc(), av.argv());
    const std::string usage = testing::internal::GetCapturedStderr();
    EXPECT_NE(usage.find("--algo VariantEvaluator [algo_options] --eval eval.vcf report.txt"), std::string::npos);
    for (const char* opt : {"--dbsnp", "--known", "--comp", "--eval", "--name"})
        EXPECT_NE(usage.find(opt), std::string::npos) << opt;
}

TEST(VariantEvaluatorTest, SetupErrors) {
    Fixture fx;
    const std::string a = fx.vcf("a", {"100 A G"});
    // Same contig name as the reference, but a length of 4000 against 5000.
    const std::string other = fx.vcf("other", {"100 A G"}, 1, "c1", 4000);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--comp", a, "out.txt"}, "VariantEvaluator: no evaluation track"},
        {{"--eval", a, "out.txt", "more.txt"}, "VariantEvaluator: extra argument after output"},
        {{"--eval", a}, "VariantEvaluator: missing output file"},
        {{"--eval", a, "--bogus", "x", "out.txt"}, "VariantEvaluator: unknown option"},
        {{"--eval", other, "out.txt"}, "VariantEvaluator: Contigs in vcf " + other + " are not compatible with reference"},
        {{"--dbsnp", other, "--eval", a, "out.txt"},
         "VariantEvaluator: Contigs in vcf " + other + " are not compatible with reference"},
        {{"--eval", a, fx.dir / "no/such/dir/out.txt"}, "VariantEvaluator: failed to open output file"},
    };
    for (const Case& c : cases) EXPECT_EQ(setupError(fx, c.args), c.message) << c.args[0];
    // No reference: named after the options are read.
    AlgoContext ctx;
    // Built directly, because Fixture::stage would fill in the reference.
    ArgVector av({"VariantEvaluator", "--eval", a, "out.txt"});
    optind = 0;
    try {
        VariantEvaluator st(ctx, av.argc(), av.argv());
        // Reached only if the constructor returns; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("VariantEvaluator: Missing reference"), std::string::npos) << e.what();
    }
}

TEST(VariantEvaluatorTest, PairingCases) {
    Fixture fx;
    // 100: SNP against an indel (quality 0): both counted alone.
    // 200: eval A>G against comp A>T then A>G: the exact one is the partner,
    //      both are matched.
    // 300: eval ALT "." against a comp SNP: loose partners.
    // 400: comp only.
    const std::string eval = fx.vcf("eval", {"100 A G", "200 A G", "300 A .", "500 C T"});
    const std::string comp = fx.vcf("comp", {"100 A AT", "200 A T", "200 A G", "300 A C", "400 G A"});
    Report r = fx.evaluate({"--comp", comp, "--eval", eval, "out.txt"});
    const std::vector<std::string> all{"comp", "eval", "none", "all"}, novel{"comp", "eval", "none", "novel"};
    // All four evaluation records count, also the one at 300 whose ALT is ".".
    EXPECT_EQ(r.get("CompOverlap", all, "nEvalVariants"), "4");
    EXPECT_EQ(r.get("CompOverlap", all, "nVariantsAtComp"), "2");
    EXPECT_EQ(r.get("CompOverlap", all, "nConcordant"), "1");  // 200 with its exact partner
    // Comparison records on their own: 100 (A>AT) and 400; the one at 200
    // and 300 matched.
    EXPECT_EQ(r.get("ValidationReport", all, "nComp"), "4");
    // Alone at 100 and 400, and the partner of the no-variation record at 300.
    EXPECT_EQ(r.get("ValidationReport", all, "CompPolyEvalNoCall"), "3");
    // The exact pair at 200. With the three above it makes up nComp 4, although the comparison
    // file has five records: the A>T at 200 is matched but adds to neither count.
    EXPECT_EQ(r.get("ValidationReport", all, "TP"), "1");
    // A>G at 100 and 200 and C>T at 500.
    EXPECT_EQ(r.get("TiTvVariantEvaluator", all, "nTi"), "3");
    EXPECT_EQ(r.get("TiTvVariantEvaluator", all, "nTiInComp"), "2");  // 200 (the partner) and 400
    // The A>C at 300. The passed-over A>T at 200 is a transversion as well and would make this 2
    // if it were counted.
    EXPECT_EQ(r.get("TiTvVariantEvaluator", all, "nTvInComp"), "1");  // 300
    EXPECT_EQ(r.get("CountVariants", all, "nProcessedLoci"), std::to_string(kContigLength));
    // Without a known track everything is novel; no "known" rows.
    EXPECT_EQ(r.get("CompOverlap", {"comp", "eval", "none", "known"}, "nEvalVariants"), "no row");
    EXPECT_EQ(r.get("CompOverlap", novel, "nEvalVariants"), "4");
}

TEST(VariantEvaluatorTest, TracksStrataAndRowOrder) {
    Fixture fx;
    const std::string evalA = fx.vcf("evalA", {"100 A G"}), evalB = fx.vcf("evalB", {"700 C T"});
    const std::string compX = fx.vcf("compX", {"900 G A"}), compY = fx.vcf("compY", {"100 A G", "300 T C"});
    Report r = fx.evaluate({"--name", "X", "--comp", compX, "--name", "Y", "--comp", compY, "--known", "Y", "--name",
                            "A", "--eval", evalA, "--name", "B", "--eval", evalB, "out.txt"});
    std::vector<std::string> order;
    // row[2] is left out of the key because it is the constant "none"; row[4] is nEvalVariants.
    for (const auto& row : r.rows.at("CompOverlap")) order.push_back(row[0] + row[1] + row[3] + "=" + row[4]);
    // Comparison track, then evaluation track, then all/known/novel;
    // combinations that counted nothing have no row.
    EXPECT_EQ(order, (std::vector<std::string>{"XAall=1", "XAnovel=1", "XBall=1", "XBnovel=1", "YAall=1",
                                               "YAknown=1", "YBall=1", "YBnovel=1"}));
    // Novelty is judged against the row's own comparison track: A's record at 100 is known in the
    // Y rows, yet novel in the X rows, although Y is a known track in the same run.
    EXPECT_EQ(r.get("CompOverlap", {"X", "A", "none", "all"}, "nVariantsAtComp"), "0");
    EXPECT_EQ(r.get("CompOverlap", {"Y", "A", "none", "known"}, "nVariantsAtComp"), "1");
    // A comparison record no evaluation record matched counts once per
    // evaluation track.
    EXPECT_EQ(r.get("ValidationReport", {"X", "A", "none", "all"}, "nComp"), "1");
    EXPECT_EQ(r.get("ValidationReport", {"X", "B", "none", "all"}, "nComp"), "1");
    EXPECT_EQ(r.get("ValidationReport", {"Y", "A", "none", "all"}, "nComp"), "2");
    // This is the unmatched record at 300. It counts as novel even though its own track is the
    // known one, which is also why Y with B has no known row below.
    EXPECT_EQ(r.get("ValidationReport", {"Y", "A", "none", "novel"}, "nComp"), "1");
    EXPECT_EQ(r.get("ValidationReport", {"Y", "B", "none", "all"}, "nComp"), "2");
    EXPECT_EQ(r.get("ValidationReport", {"Y", "B", "none", "known"}, "nComp"), "no row");
}

TEST(VariantEvaluatorTest, ReportFormAndEmptyTables) {
    Fixture fx;
    const std::string eval = fx.vcf("eval", {"100 A AT", "200 AT A"});
    // Without a comparison track no table gets a row, even though the evaluation file has two
    // records.
    Report none = fx.evaluate({"--eval", eval, "out.txt"});
    EXPECT_EQ(testutil::lines(none.text)[0], "#:GATKReport.v1.1:8");
    const char* tables[] = {"CompOverlap",         "CountVariants",        "IndelLengthHistogram",
                            "IndelSummary",        "MultiallelicSummary",  "TiTvVariantEvaluator",
                            "ValidationReport",    "VariantSummary"};
    // Widths include the leading table name column, just as Report's header does.
    const int columns[] = {11, 30, 7, 30, 20, 14, 24, 20};
    ASSERT_EQ(none.rows.size(), 8u);
    for (int t = 0; t < 8; ++t) {
        EXPECT_TRUE(none.rows.at(tables[t]).empty()) << tables[t];
        // The format line gives column count, then row count; rfind at position 0 is a prefix
        // test.
        EXPECT_EQ(none.format.at(tables[t]).rfind("#:GATKTable:" + std::to_string(columns[t]) + ":0:", 0), 0u)
            << none.format.at(tables[t]);
        EXPECT_EQ((int)none.header.at(tables[t]).size(), columns[t]);
    }
    // Every table: format line, title, column header, rows, empty line.
    const auto lines = testutil::lines(none.text);
    // One report line, then four lines for each of the eight empty tables: 33 in all.
    ASSERT_EQ(lines.size(), 1u + 8 * 4);
    EXPECT_EQ(lines[1], "#:GATKTable:11:0:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;");
    EXPECT_EQ(lines[2], "#:GATKTable:CompOverlap:The overlap between eval and comp sites");
    EXPECT_EQ(lines[3], "CompOverlap\tCompRod\tEvalRod\tJexlExpression\tNovelty\tnEvalVariants\tnovelSites\t"
                        "nVariantsAtComp\tcompRate\tnConcordant\tconcordantRate");
    EXPECT_EQ(lines[4], "");

    const std::string comp = fx.vcf("comp", {"100 A AT"});
    Report r = fx.evaluate({"--dbsnp", comp, "--eval", eval, "out.txt"});
    EXPECT_EQ(r.format.at("CompOverlap"), "#:GATKTable:11:2:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;");
    // One of two evaluation sites is in the comparison, so compRate is 50.00; that one site has
    // the same allele, so concordantRate is 100.00.
    EXPECT_EQ(r.rows.at("CompOverlap")[0],
              (std::vector<std::string>{"dbsnp", "eval", "none", "all", "2", "1", "1", "50.00", "1", "100.00"}));
    EXPECT_EQ(r.rows.at("CompOverlap")[1][3], "novel");
    // Twenty lengths for "all" and twenty for "novel". Rows 0 to 9 hold -10 to -1 and rows 10 to
    // 19 hold 1 to 10; there is no length 0. One insertion and one deletion of a single base give
    // -1 a share of 0.50.
    ASSERT_EQ(r.rows.at("IndelLengthHistogram").size(), 40u);
    EXPECT_EQ(r.format.at("IndelLengthHistogram").substr(0, 17), "#:GATKTable:7:40:");
    EXPECT_EQ(r.rows.at("IndelLengthHistogram")[0][4], "-10");
    EXPECT_EQ(r.rows.at("IndelLengthHistogram")[9][4], "-1");
    EXPECT_EQ(r.rows.at("IndelLengthHistogram")[9][5], "0.50");
    EXPECT_EQ(r.rows.at("IndelLengthHistogram")[10][4], "1");
    EXPECT_EQ(r.rows.at("IndelLengthHistogram")[19][4], "10");
}

TEST(VariantEvaluatorTest, ShardsAndStepsDoNotChangeTheReport) {
    Fixture fx;
    // A deletion at 1000 (0-based 999) reaching into the next step and shard;
    // records on both sides of every seam.
    const std::string eval =
        fx.vcf("eval", {"999 C T", "1000 ACGTACGT A 0/1", "1001 G A", "1999 T C 1/1", "2000 TTT T", "4999 A G"});
    const std::string comp = fx.vcf("comp", {"1000 ACGTACGT A", "1001 G C", "2000 TTT T", "3000 A C"});
    const std::vector<std::string> args{"--dbsnp", comp, "--known", "dbsnp", "--eval", eval, "out.txt"};
    const Report whole = fx.evaluate(args);
    // Fixed values are checked first, so that the comparisons below cannot succeed on reports that
    // are equal but empty.
    EXPECT_EQ(whole.get("CountVariants", {"dbsnp", "eval", "none", "all"}, "nCalledLoci"), "6");
    EXPECT_EQ(whole.get("CountVariants", {"dbsnp", "eval", "none", "all"}, "nDeletions"), "2");
    // The records at 1000, 1001 and 2000. At 1001 the alleles differ, G>A against G>C, so a known
    // record need not be an exact match.
    EXPECT_EQ(whole.get("CompOverlap", {"dbsnp", "eval", "none", "known"}, "nEvalVariants"), "3");
    // The baseline is one shard in steps of 1000. 1000/1000 makes each shard a single step,
    // 700/300 puts seams at uneven places with a short last step, and the last shape moves one
    // base at a time.
    for (auto shape : {std::make_pair(1000, 100), std::make_pair(1000, 1000), std::make_pair(700, 300),
                       std::make_pair(kContigLength, 1)})
        EXPECT_EQ(fx.evaluate(args, shape.first, shape.second).text, whole.text)
            << shape.first << "/" << shape.second;
}
