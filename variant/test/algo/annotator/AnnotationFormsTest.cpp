// The raw forms a gVCF carries, merged through the builders' accumulators
// and finished on the merged record, give the values of direct annotation.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "TestUtil.h"
#include "algo/annotator/AnnotatorTestUtil.h"
#include "algo/annotator/RawData.h"

namespace {

using annottest::format;
using annottest::info;
using annottest::Reads;
using annottest::Site;

const std::vector<std::string> kFinished = {"MQ", "AS_MQ", "FS", "SOR", "AS_FS", "AS_SOR",
                                            "AS_MQRankSum", "AS_ReadPosRankSum", "AS_BaseQRankSum"};

// Reads of `samples` samples over site 100 with varied strands, MAPQs,
// qualities and starts; rows over REF, C and, with nonRef, <NON_REF>. With
// only >= 0 the reads of that sample alone (a single-sample gVCF).
void makeReads(Reads& r, int samples, bool nonRef, unsigned seed, int only = -1) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 40 * samples; ++i) {
        int s = i % samples;
        int start = 60 + int(rng() % 40);
        std::vector<uint8_t> q(60);
        for (auto& x : q) x = uint8_t(10 + rng() % 30);
        Read* rd = r.add(start, "60M", "", (rng() % 2) ? 0x10 : 0, 20 + int(rng() % 41), q, s);
        int kind = int(rng() % 10);
        std::vector<double> row = kind < 5 ? std::vector<double>{0, -3} : kind < 9 ? std::vector<double>{-3, 0}
                                                                                   : std::vector<double>{0, -0.1};
        if (nonRef) row.push_back(-9);
        if (only < 0 || s == only) r.clip(rd, row);
    }
}

TEST(AnnotationForms, RawValuesMergeToDirectValues) {
    for (int samples : {1, 2}) {
        SCOPED_TRACE(samples);
        const std::vector<double> het{-5, 0, -5}, hetNonRef{-5, 0, -5, -9, -9, -9};
        // Direct annotation of all samples together.
        Reads direct;
        makeReads(direct, samples, false, 5);
        Site d("A", {"C"}, 1);
        for (int s = 0; s < samples; ++s) d.add(2, het);
        d.reads(direct, false, true);
        d.select(kFinished);
        d.run();
        for (const auto& k : kFinished) ASSERT_NE(d[k], "<none>") << k;

        // One single-sample gVCF per sample, its raw texts merged.
        std::map<std::string, std::unique_ptr<Annotator::RawData>> merged;
        std::vector<std::string> sb(static_cast<size_t>(samples));
        for (int s = 0; s < samples; ++s) {
            Reads withNonRef;
            makeReads(withNonRef, samples, true, 5, s);
            Site g("A", {"C", "<NON_REF>"}, 1);
            g.add(2, hetNonRef);
            g.index.assign(size_t(samples), -1);
            g.index[size_t(s)] = 0;
            g.reads(withNonRef, false, true);
            g.select(kFinished, true);
            g.run();
            sb[size_t(s)] = format(g.vc, "S0", "SB");
            for (const char* key : {"RAW_MQandDP", "AS_RAW_MQ", "AS_SB_TABLE", "AS_RAW_MQRankSum",
                                    "AS_RAW_ReadPosRankSum", "AS_RAW_BaseQRankSum"}) {
                std::string text = info(g.vc, key);
                ASSERT_NE(text, "<none>") << key;
                auto& acc = merged[key];
                if (!acc) {
                    AnnotatorBuilder* b = chooseAnnotatorBuilder(kAnnotationInfo, key, nullptr);
                    ASSERT_TRUE(b) << key;
                    acc.reset(b->createRawData(key));
                    ASSERT_TRUE(acc) << key;
                }
                // The merged record drops <NON_REF>: REF and C only.
                ASSERT_TRUE(acc->accumulate({0, 1}, text.data(), text.size())) << key << " " << text;
            }
        }

        // The merged record: no reads, the merged texts and the samples' SB and AD.
        Site m("A", {"C"}, 1);
        for (int s = 0; s < samples; ++s) m.add(2, het);
        m.select(kFinished);
        m.ctx.fillSite(m.vc);
        m.ctx.fillGenotypes(m.vc);
        for (auto& e : merged) {
            std::string key, value;
            ASSERT_TRUE(e.second->output(key, value));
            m.vc.addInfo(key, "%s", value.c_str());
        }
        for (int s = 0; s < samples; ++s) {
            const std::string& name = m.samples[size_t(s)];
            m.vc.setFormat(name, "SB", "%s", sb[size_t(s)].c_str());
            std::stringstream ad(format(d.vc, name, "AD"));
            for (std::string v; std::getline(ad, v, ',');) m.vc.setFormat(name, "AD", "%s", v.c_str());
        }
        m.run(false);
        for (const auto& k : kFinished) EXPECT_EQ(m[k], d[k]) << k;
        for (const char* k : {"RAW_MQandDP", "AS_RAW_MQ", "AS_SB_TABLE", "AS_RAW_MQRankSum"}) EXPECT_EQ(m[k], "<none>");
        EXPECT_EQ(format(m.vc, "S0", "SB"), "<none>");
    }
}

// A multi-allelic site whose middle ALT was dropped: one value per kept ALT
// (Number=A) or allele (Number=R), every key of every form.
TEST(AnnotationForms, DroppedAltKeepsValueCounts) {
    Reads r;
    std::mt19937 rng(3);
    for (int i = 0; i < 30; ++i) {
        Read* rd = r.add(90, "20M", "", (i % 2) ? 0x10 : 0, 30 + i, {}, 0, 300 + i);
        std::vector<double> row{-3, -3, -3, -3};
        row[size_t(i % 4 == 1 ? 0 : i % 4)] = 0;
        r.clip(rd, row);
    }
    Site s("A", {"C", "", "G"}, 1);
    s.add(2, std::vector<double>(10, -5.0));
    s.gls[0].gl[7] = 0;  // 1/3 in the full numbering
    s.gls[0].gl[6] = -0.5;
    s.reads(r, false, true);
    s.ac.mleac = {1, 0, 1};
    s.ac.log10PosteriorAC0ByAllele = {-5, -1, -4};
    std::vector<std::string> keys = {"AC", "AF", "MLEAC", "MLEAF", "AS_MQ", "AS_QD", "AS_FS", "AS_SOR",
                                     "AS_MQRankSum", "AS_BaseQRankSum", "AS_ReadPosRankSum", "AS_InbreedingCoeff",
                                     "MBQ", "MPOS", "MMQ", "MFRL", "SAC", "RPA"};
    s.select(keys);
    s.run();
    auto count = [](const std::string& v) { return v == "<none>" ? 0 : 1 + int(std::count(v.begin(), v.end(), ',')); };
    for (const char* k : {"AC", "AF", "MLEAC", "MLEAF", "AS_MQ", "AS_QD", "AS_FS", "AS_SOR", "AS_MQRankSum",
                          "AS_BaseQRankSum", "AS_ReadPosRankSum"})
        EXPECT_EQ(count(s[k]), 2) << k << "=" << s[k];
    for (const char* k : {"MBQ", "MPOS", "MMQ"}) EXPECT_EQ(count(format(s.vc, "S0", k)), 2) << k;
    EXPECT_EQ(count(format(s.vc, "S0", "MFRL")), 3);
    EXPECT_EQ(count(format(s.vc, "S0", "SAC")), 6);
    EXPECT_EQ(format(s.vc, "S0", "GT"), "1/2");

    // bcftools reads the record against the annotators' header lines
    // without a warning.
    s.header.addLine("fileformat", "VCFv4.2");
    s.header.setContigs({Contig{"c", 0, 1000}});
    for (const char* k : {"GT", "AD", "DP", "GQ", "PL"}) s.header.addStandardFormat(k);
    s.header.addSample("S0");
    std::string text;
    s.header.format(text);
    s.vc.format(text, s.samples);
    testutil::TempDir dir("dropped");
    testutil::writeFile(dir.file("s.vcf"), text);
    std::string err = dir.file("err.txt");
    std::string out = testutil::peer("bcftools view -H " + dir.file("s.vcf") + " 2>" + err);
    EXPECT_EQ(testutil::readFile(err), "") << text;
    EXPECT_NE(out.find("\tA\tC,G\t"), std::string::npos) << out;
}

// Merged records with damaged raw values: AD lists of different lengths,
// empty, short, malformed or huge texts. Nothing is read outside the data
// (the AddressSanitizer job runs this), and values are left out rather than
// invented: every allele-specific key has one value per ALT or none, and no
// value is not a number.
TEST(AnnotationForms, DamagedMergedRecords) {
    const std::vector<std::string> keys = {"MQ", "AS_MQ", "QD", "FS", "SOR", "AS_FS", "AS_SOR", "AS_MQRankSum",
                                           "AS_ReadPosRankSum", "AS_BaseQRankSum", "ExcessHet"};
    const char* const asRawMq[] = {"", "|", "12|x|", "1e400|2|3", "5|6", "7200|2500|100"};
    const char* const sbTable[] = {"", "1,2|3", "1,2,3|4,5|6,7", "9999999999,1|1,1|1,1", "5,3|2,4|1,1"};
    const char* const rankRaw[] = {"", "1|2|3", "60,2,|30", "60,2147483647|60,2147483647|60,1", "-5,3|4,-2|",
                                   "60,2|30,1|20,1"};
    const std::vector<std::vector<std::string>> ads[] = {
        {{"3", "2", "1"}, {"4"}}, {{"1"}, {"1", "2", "3", "4", "5"}}, {{"x", "", "7"}, {"2", "2", "2"}}};
    const char* const sbs[] = {"a,b", "", "1,2,3,4,5,6", "5,3,2,4"};
    int n = 0;
    for (const char* mq : asRawMq)
        for (const char* sb : sbTable)
            for (const char* rank : rankRaw)
                for (size_t a = 0; a < 3; ++a) {
                    Site s("A", {"C", "G"}, 1);
                    s.add(2, {-5, 0, -5, -9, -9, -9});
                    s.add(2, {-5, -5, -5, 0, -9, -9});
                    s.select(keys);
                    s.ctx.fillSite(s.vc);
                    s.ctx.fillGenotypes(s.vc);
                    auto put = [&](const char* key, const char* v) {
                        if (*v) s.vc.addInfo(key, "%s", v);
                    };
                    put("AS_RAW_MQ", mq);
                    put("RAW_MQandDP", *mq ? "x" : "1,");
                    put("AS_SB_TABLE", sb);
                    put("AS_RAW_MQRankSum", rank);
                    put("AS_RAW_ReadPosRankSum", rank);
                    put("AS_RAW_BaseQRankSum", rank);
                    for (size_t k = 0; k < 2; ++k) {
                        for (const auto& v : ads[a][k]) s.vc.setFormat(s.samples[k], "AD", "%s", v.c_str());
                        s.vc.setFormat(s.samples[k], "SB", "%s", sbs[(k + a) % 4]);
                        s.vc.setFormat(s.samples[k], "DP", "%s", k ? "x" : "12");
                    }
                    s.run(false);
                    std::string text;
                    s.vc.format(text, s.samples);
                    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
                    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
                    for (const char* k : {"AS_MQ", "AS_FS", "AS_SOR", "AS_MQRankSum", "AS_BaseQRankSum"}) {
                        std::string v = s[k];
                        if (v != "<none>") EXPECT_EQ(std::count(v.begin(), v.end(), ','), 1) << k << "=" << v;
                    }
                    ++n;
                }
    EXPECT_EQ(n, 6 * 5 * 6 * 3);
}

}  // namespace
