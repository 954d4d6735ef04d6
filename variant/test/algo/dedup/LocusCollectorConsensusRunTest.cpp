// --algo LocusCollector --consensus end to end: the error-model training of
// the first pass on a deep UMI fixture made here and on D1 with UMIs. The
// site dump against counts made here from the fixture's truth, the model
// lines through base64 -d, what a higher PCR error rate does to the fit,
// the same lines at any thread count and step, the refused sharded run, and
// the second pass loading or rejecting model lines.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/UmiTrainingFixture.h"

// Apart from the file-local names of the other files of a unity batch.
namespace locuscollectorconsensusruntest {

namespace {

using testutil::TempDir;
using testutil::readFile;

// Drives the program on BAMs with known UMI families and checks what the training prints and
// stores. One path runs from the fixture's reads through expectedTallies to a Tally per site, then
// through fitBaseRates and smoothRates to a list of rates. The other runs from the program's score
// file through modelLines, decode and parseModel to the rates it stored. The dump test joins both:
// it checks the site lines of the log first, then fits only the sites that were dumped. The
// DeepFixture tests share one BAM that is built once, while the duplex and D1 tests build their
// own input.
const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = kData + "/ref/ref.fa.gz";
const std::string kD1 = kData + "/D1/D1.bam";

using umitrain::driver;

// key -> value of the ##consensus_mod_<n> lines of a score-info file.
std::map<std::string, std::string> modelLines(const std::string& score) {
    // An empty map means that the file has no model line, which callers test with count() or
    // size().
    std::map<std::string, std::string> out;
    for (const std::string& l : testutil::lines(testutil::peer("bgzip -dc '" + score + "'"))) {
        if (l.compare(0, 16, "##consensus_mod_") != 0) continue;
        // The split is at the first '=', so padding at the end of the Base64 text stays in the
        // value. The key loses its two '#' and reads like consensus_mod_1.
        const size_t eq = l.find('=');
        out[l.substr(2, eq - 2)] = l.substr(eq + 1);
    }
    return out;
}

// The model file of a line, decoded by the peer tool.
std::string decode(const std::string& dir, const std::string& b64) {
    // The same file name is written at each call, so a second decode in one directory replaces the
    // text of the first.
    testutil::writeFile(dir + "/line.b64", b64 + "\n");
    return testutil::peer("base64 -d '" + dir + "/line.b64'", true);
}

// Both members stay empty when the head of the record does not parse, so a check of cls or of the
// value count fails instead of reading garbage.
struct ModelFile {
    std::string cls;
    std::vector<double> values;
};

// Class name head, then (branch-tree records) an int32 count and the rates;
// indel records lead with their length bound.
ModelFile parseModel(const std::string& bytes, bool indel) {
    ModelFile m;
    size_t at = 0;
    // Reads through memcpy because the offset after the class name need not be aligned. Past the
    // end it yields 0 and still advances, so the bounds checks that follow stay false and stop the
    // parse.
    auto i32 = [&]() {
        int32_t v = 0;
        if (at + 4 <= bytes.size()) memcpy(&v, bytes.data() + at, 4);
        at += 4;
        return v;
    };
    const int32_t len = i32();
    // The stored length counts one byte more than the name: 27 for a name of 26 characters. The
    // name takes len - 1 bytes, but the offset moves by all of len.
    if (len <= 0 || at + (size_t)len > bytes.size()) return m;
    m.cls.assign(bytes.data() + at, (size_t)len - 1);
    at += (size_t)len;
    if (indel) i32();
    const int32_t n = i32();
    // A count larger than the data holds stops at the last whole double, so a cut record gives
    // fewer values and no read past the end.
    for (int32_t i = 0; i < n && at + 8 <= bytes.size(); ++i, at += 8) {
        double d;
        memcpy(&d, bytes.data() + at, 8);
        m.values.push_back(d);
    }
    return m;
}

// The first index is the group size k after the quality filter, the second the number of reads off
// the major base. Sizes run from 2 to 8, so a fixture must not make larger families. A group that
// fits no entry still counts in groups[k], so a row of count may add up to less than groups[k].
struct Tally {
    int64_t obs = 0, qual = 0;
    int64_t groups[9] = {};
    int64_t count[9][9] = {};
    int64_t qsum[9][9] = {};
};

// What the training should tally at every position, from the truth: each
// end of each family of two or more copies is a group; observations of
// quality at least minQual count.
std::map<int, Tally> expectedTallies(const umitrain::Fixture& f, int minQual, std::map<int, int>& depth) {
    // The major base needs a pass of its own before any group is judged. It counts every copy,
    // single-copy families and low qualities too, and the same counts give the depth.
    std::map<int, std::array<int, 4>> bases;
    // Anything but A, C, G and T gets code 4 and is left out of both passes.
    auto code = [](char b) { return b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : b == 'T' ? 3 : 4; };
    for (const auto& m : f.molecules)
        for (const auto& c : m.copies)
            for (int e = 0; e < 2; ++e) {
                const std::string& s = e ? c.seq2 : c.seq1;
                const int p0 = e ? c.pos2 : c.pos1;
                for (size_t i = 0; i < s.size(); ++i) {
                    const int b = code(s[i]);
                    if (b < 4) ++bases[umitrain::kRegionStart + p0 + (int)i][(size_t)b];
                }
            }
    std::map<int, int> major;
    for (const auto& kv : bases) {
        // The comparison is strict, so a tie goes to the lower code: with 50 A and 50 C the major
        // base is A.
        int best = 0;
        for (int b = 1; b < 4; ++b)
            if (kv.second[(size_t)b] > kv.second[(size_t)best]) best = b;
        major[kv.first] = best;
        depth[kv.first] = kv.second[0] + kv.second[1] + kv.second[2] + kv.second[3];
    }
    std::map<int, Tally> out;
    for (const auto& m : f.molecules) {
        if (m.copies.size() < 2) continue;
        for (int e = 0; e < 2; ++e) {
            // One start position serves the whole family, which relies on the copies of a molecule
            // sharing their positions at each end.
            const int p0 = e ? m.copies[0].pos2 : m.copies[0].pos1;
            for (int i = 0; i < umitrain::kReadLen; ++i) {
                const int site = umitrain::kRegionStart + p0 + i;
                int n[4] = {0, 0, 0, 0}, k = 0;
                int64_t sum = 0;
                for (const auto& c : m.copies) {
                    const int b = code((e ? c.seq2 : c.seq1)[(size_t)i]);
                    const int q = (e ? c.qual2 : c.qual1)[(size_t)i];
                    // The filter works per base, so the group size can change along a read: a
                    // family of three with one base under minQual is a group of two at that site.
                    if (b > 3 || q < minQual) continue;
                    ++n[b];
                    ++k;
                    // Sums hold twice the quality. Readers undo this with a factor of 0.5 in the
                    // dump test and a division by 20 instead of 10 in fitBaseRates.
                    sum += 2 * q;
                }
                // Leaving before out[site] is touched keeps sites without a counted base out of
                // the map.
                if (!k) continue;
                Tally& t = out[site];
                t.obs += k;
                t.qual += sum;
                // A family with a single base left adds to the observations and their quality but
                // is no group.
                if (k < 2) continue;
                ++t.groups[k];
                int distinct = 0;
                for (int b = 0; b < 4; ++b) distinct += n[b] > 0;
                // Examples with major base A: AAAG has k 4 and c 3, so entry 1. GGG has one
                // distinct base and c 0, so entry 3. GGT has no major read and two bases, and AGT
                // has three bases, so both stay at -1 and count in groups only.
                const int c = n[major[site]];
                int entry = -1;  // the catch-all
                if (distinct <= 2 && c >= 1) entry = k - c;
                if (distinct == 1 && c == 0) entry = k;
                if (entry >= 0) {
                    ++t.count[k][entry];
                    t.qsum[k][entry] += sum;
                }
            }
        }
    }
    return out;
}

// Runs of blanks give no empty words, which the fixed word positions in the dump test rely on.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The base rates fitted here from the tallies of the training sites: the
// threshold search over (Nx, px) with the quality check, a second search
// without it, the regression through the origin per step, the bounds on
// u[1], the log-linear smoothing and the fallback. A size without any group
// of exactly i off-major reads has no quality and stays out of the means.
std::vector<double> smoothRates(const double* u) {
    // Takes u[1] to u[7] and returns the rates from n = 1 on, so index 0 of the result belongs to
    // u[1]. An empty result means too few usable steps and sends the caller to its next
    // thresholds.
    const double cutoff = 1e-5, muCutoff = 1e-20;
    int last = 1;
    while (last < 7 && u[last + 1] < u[last]) ++last;
    double y[8] = {};
    // Counts the usable steps from n = 2 on: the rates must keep falling and be positive, or the
    // logarithm has no meaning. A line needs two points, so c of 0 or 1 gives up.
    int c = 0;
    for (int n = 2; n <= last && u[n] > 0; ++n, ++c) y[n] = std::log(u[n]);
    if (c <= 1) return {};
    // These bounds stand for c of 4. With c of 3 the fit uses n = 2 to 4, and with 5 or 6 it
    // starts at 3 and reaches to 6 or 7 only when the rate there is at least 1e-5.
    int from = 3, to = 5;
    if (c <= 3) {
        from = 2;
        to = 1 + c;
    } else if (c == 5) {
        to = u[6] >= cutoff ? 6 : 5;
    } else if (c == 6) {
        to = u[7] >= cutoff ? 7 : (u[6] >= cutoff ? 6 : 5);
    }
    double mx = 0, my = 0;
    const int cnt = to - from + 1;
    for (int n = from; n <= to; ++n) mx += n, my += y[n];
    mx /= cnt;
    my /= cnt;
    double sxy = 0, sxx = 0;
    // Plain least squares of log(u) on n. Every choice above has to > from, so sxx is positive,
    // and since the points fall strictly, b is negative and the model decays.
    for (int n = from; n <= to; ++n) sxy += (n - mx) * y[n], sxx += (n - mx) * (n - mx);
    const double b = sxy / sxx, a = my - b * mx;
    std::vector<double> mu;
    for (int n = 1; n <= 63; ++n) {
        const double model = std::exp(a) * std::exp(b * n);
        // The test n <= 7 comes before u[n] because the loop runs to 63 and u has eight elements.
        // With from 3 and to 5, rates 2 to 4 are kept as they are, rate 5 only if it reaches 1e-5,
        // and from 6 on the model takes over.
        const bool raw = n == 1 || (n <= 7 && u[n] < u[n - 1] && (n <= from + 1 || (n < to + 1 && u[n] >= cutoff)));
        if (n < to + 1 && raw) {
            mu.push_back(u[n]);
            continue;
        }
        // The tail ends at the first modelled rate under 1e-20, or at 63 rates, so the length of
        // the list depends on the slope. The dump test compares that length too.
        if (model < muCutoff) break;
        mu.push_back(model);
    }
    return mu;
}

// Thresholds go from strict to loose, with px relaxed before nx, and the first pair whose smoothed
// rates are finite wins. The second pass repeats the search without the quality check.
std::vector<double> fitBaseRates(const std::vector<const Tally*>& sites) {
    const int64_t nxs[] = {200, 150, 100, 50};
    const double pxs[] = {0.99, 0.98, 0.97, 0.96, 0.95};
    double u[8] = {};
    for (int pass = 0; pass < 2; ++pass)
        for (int64_t nx : nxs)
            for (double px : pxs) {
                for (double& v : u) v = 0;
                bool gaveUp = false;
                // Here i is the number of reads off the major base, and u[i] the rate fitted for
                // it.
                for (int i = 1; i <= 7 && !gaveUp; ++i) {
                    int64_t N[9] = {}, M[9] = {}, S[9] = {};
                    for (const Tally* t : sites) {
                        const int64_t n2 = t->groups[2];
                        // A site takes part with more than nx groups of two, nearly all of them
                        // wholly on the major base. With 300 such groups and px 0.99, at least 297
                        // must be in entry 0.
                        if (n2 <= nx || (double)t->count[2][0] < std::nearbyint((double)n2 * px)) continue;
                        // A group of k reads cannot have more than k off the major base, so sizes
                        // under i are skipped.
                        for (int k = std::max(i, 2); k <= 8; ++k) {
                            N[k] += t->groups[k];
                            M[k] += t->count[k][i];
                            S[k] += t->qsum[k][i];
                        }
                    }
                    int sizes = 0;
                    for (int k = 2; k <= 8; ++k) sizes += N[k] > 100000;
                    // With fewer than two sizes above 100000 groups the rate keeps the 0 set at
                    // the start of this threshold pair.
                    if (sizes < 2) continue;
                    struct P {
                        double x, r, y;
                        bool hasY;
                    };
                    std::vector<P> pts;
                    for (int k = 2; k <= 8 && pts.size() < 3; ++k) {
                        if (N[k] <= 100000) continue;
                        // S is a sum of doubled qualities, so dividing by reads and then by 20
                        // gives the mean error probability. One group of two reads at quality 30
                        // has S = 120, and 120 / 2 / 20 = 3 gives y = 0.001.
                        const double x = k - i + 1, y = M[k] ? std::pow(10.0, -((double)S[k] / (k * M[k])) / 20) : 0;
                        double r = (double)M[k] / N[k];
                        if (i == 1) {
                            r += x * (x - 1) * y * y;
                            // In the first pass a size counts only if its rate per read lies above
                            // the sequencing error. Small sizes that fail are skipped, but once a
                            // point is held the first failure ends the list.
                            if (pass == 0 && r / x <= y) {
                                if (pts.empty()) continue;
                                break;
                            }
                        }
                        pts.push_back({x, r, y, M[k] > 0});
                    }
                    // The other rates are bounded against u[1], so without two points for it the
                    // whole pair is dropped. All zeros make smoothRates return nothing.
                    if (i == 1 && pts.size() < 2) {
                        gaveUp = true;
                        break;
                    }
                    // The smallest size is left out of the slope, except when i is 1 and there are
                    // just two points, where both are used.
                    const size_t first = (i == 1 && pts.size() == 2) ? 0 : 1;
                    double sxr = 0, sxx = 0, sy = 0, syy = 0;
                    int ny = 0;
                    for (size_t p = first; p < pts.size(); ++p) {
                        sxr += pts[p].x * pts[p].r;
                        sxx += pts[p].x * pts[p].x;
                        if (pts[p].hasY) sy += pts[p].y, syy += pts[p].y * pts[p].y, ++ny;
                    }
                    const double slope = sxx > 0 ? sxr / sxx : 0;
                    // The share of plain sequencing error is taken off the slope: the mean of y
                    // for i = 1, a third of the mean of y squared for i = 2, nothing beyond that.
                    u[i] = slope - (i == 1 ? (ny ? sy / ny : 0) : i == 2 ? (ny ? syy / ny : 0) / 3 : 0);
                }
                if (gaveUp) {
                    for (double& v : u) v = 0;
                } else {
                    if (u[3] > 0 && u[2] <= 1.5 * u[3]) u[2] = 1.5 * u[3];
                    // A ratio of 9 scales u[1] by 1.1, and at the limits 4 becomes 4.8 and 49
                    // becomes 49.98, close to the fixed 5 and 50. When both rates are 0 the ratio
                    // is NaN, the last branch makes u[1] NaN, and smoothRates then finds no
                    // falling step.
                    const double ratio = u[1] / u[2];
                    if (ratio > 49)
                        u[1] = 50 * u[2];
                    else if (ratio < 4)
                        u[1] = 5 * u[2];
                    else
                        u[1] *= 1 + 1 / (ratio + 1);
                }
                std::vector<double> mu = smoothRates(u);
                bool finite = !mu.empty();
                for (double v : mu) finite = finite && std::isfinite(v);
                if (finite) return mu;
            }
    // Reached when no pair gave finite rates; u still holds the values of the last pair. A u[1]
    // that is not positive and finite becomes 1e-4, and a u[2] of 0 or less makes the tail start
    // again from u1.
    const double u1 = u[1] > 0 && std::isfinite(u[1]) ? u[1] : 1e-4, u2 = std::isfinite(u[2]) ? u[2] : 0;
    std::vector<double> mu{u1};
    for (int j = 0; j <= (u2 <= 0 ? 5 : 4); ++j) mu.push_back((u2 <= 0 ? u1 : u2) * std::pow(0.1, j));
    return mu;
}

// Holds one deep BAM for the whole suite. The tests only read it and write into a TempDir of their
// own, so their order does not matter.
class DeepFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("umitrain");
        umitrain::Options o;
        fixture_ = new umitrain::Fixture(umitrain::make(dir_->path, "deep.bam", o));
    }
    static void TearDownTestSuite() {
        delete fixture_;
        delete dir_;
    }
    static TempDir* dir_;
    static umitrain::Fixture* fixture_;
};
TempDir* DeepFixture::dir_ = nullptr;
umitrain::Fixture* DeepFixture::fixture_ = nullptr;

TEST_F(DeepFixture, SiteDumpEqualsCountsFromTheReadsAndLinesDecode) {
    TempDir t("umitrain_dump");
    const testutil::DriverRun r =
        driver("-t 8 -r " + kRef + " -i " + fixture_->bam +
                   " --algo LocusCollector --consensus --umi_tag RX --umi_model_min_base_qual 30 --debug 2 score.txt.gz",
               t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<int, int> depth;
    // The quality floor of 30 must equal the one on the command line above, or the counts differ
    // at every site with lower bases.
    const std::map<int, Tally> expect = expectedTallies(*fixture_, 30, depth);
    size_t sites = 0;
    std::vector<const Tally*> trained;
    for (const std::string& l : testutil::lines(r.err)) {
        // A site line starts with the contig and a colon, 13 characters, and holds a tab; other
        // log lines are passed over.
        if (l.compare(0, 13, "ecoli_MG1655:") != 0 || l.find('\t') == std::string::npos) continue;
        ++sites;
        // The dump counts positions from 1, the expected map from 0.
        const int site = std::stoi(l.substr(13, l.find('\t') - 13)) - 1;
        SCOPED_TRACE(l.substr(0, 40));
        ASSERT_GE(depth[site], 1000) << "a training site needs the depth";
        // Base-only mode: the indel half is a "-" right after the base half.
        std::string body = l.substr(l.find('\t') + 1);
        ASSERT_EQ(body.back(), '-') << "no indel tallies in base-only mode";
        body.pop_back();
        const std::vector<std::string> w = words(body);
        // Four words lead, each size from 2 to 8 adds a label and its group count, and size k has
        // k + 1 entries of three words: 4 + 14 + 3 * 42 = 144.
        ASSERT_EQ(w.size(), 4u + 7 * 2 + 3 * (3 + 4 + 5 + 6 + 7 + 8 + 9));
        auto it = expect.find(site);
        ASSERT_TRUE(it != expect.end());
        const Tally& e = it->second;
        // The pointers stay valid because expect is a const map that outlives the list.
        trained.push_back(&e);
        ASSERT_GE(w.size(), 4u);
        EXPECT_EQ(w[0], "depth");
        EXPECT_EQ(std::stoll(w[1]), e.obs);
        EXPECT_NEAR(std::stod(w[3]), std::pow(10.0, -((double)e.qual * 0.5 / e.obs) / 10), 1e-6);
        size_t at = 4;
        for (int k = 2; k <= 8; ++k) {
            ASSERT_EQ(w[at], "N" + std::to_string(k));
            ASSERT_EQ(std::stoll(w[at + 1]), e.groups[k]) << "groups of " << k;
            at += 2;
            for (int b = 0; b <= k; ++b, at += 3) {
                ASSERT_EQ(w[at], "A" + std::to_string(k - b) + "B" + std::to_string(b));
                // A size without groups prints "-" where the fraction would be, since there is
                // nothing to divide by.
                if (!e.groups[k]) {
                    EXPECT_EQ(w[at + 1], "-");
                    continue;
                }
                EXPECT_NEAR(std::stod(w[at + 1]), (double)e.count[k][b] / e.groups[k], 1e-6) << k << " " << b;
                // Dividing by the groups, then by k, then halving gives the mean quality per read.
                // An entry without groups prints an error of 1.
                const double q = e.count[k][b] ? std::pow(10.0, -(((double)e.qsum[k][b] / e.count[k][b]) / k * 0.5) / 10)
                                               : 1.0;
                EXPECT_NEAR(std::stod(w[at + 2]), q, 1e-6);
            }
        }
    }
    // The windows are 1,500 bases at about 2,500x: most of them trains.
    EXPECT_GT(sites, 4000u);

    const auto lines = modelLines(t / "score.txt.gz");
    ASSERT_EQ(lines.count("consensus_mod_1"), 1u);
    EXPECT_EQ(lines.count("consensus_mod_2"), 0u) << "the indel model is off by default";
    EXPECT_EQ(lines.count("consensus_mod_3"), 0u) << "duplex lines only for duplex UMIs";
    const std::string bytes = decode(t.path, lines.at("consensus_mod_1"));
    EXPECT_LT(bytes.size(), 16384u);
    const ModelFile m = parseModel(bytes, false);
    EXPECT_EQ(m.cls, "UMIBaseErrorModelByBigData");
    ASSERT_GE(m.values.size(), 2u);
    for (double v : m.values) EXPECT_TRUE(std::isfinite(v) && v > 0);
    // The rates are the fit of the dumped sites' tallies.
    const std::vector<double> mu = fitBaseRates(trained);
    ASSERT_EQ(m.values.size(), mu.size());
    // The tolerance is relative because the rates can reach down to 1e-20, where a fixed one would
    // accept anything.
    for (size_t i = 0; i < mu.size(); ++i) EXPECT_NEAR(m.values[i], mu[i], std::fabs(mu[i]) * 1e-9) << i;
    EXPECT_NE(mu[1], 1e-4) << "fitted, not the fallback";
    // The debug dump stays beside the output and is named in the log.
    const size_t d = r.err.find("dump base model to ");
    ASSERT_NE(d, std::string::npos);
    std::string dumped = r.err.substr(d + 19, r.err.find('\n', d) - d - 19);
    // A relative path in the log refers to the directory the driver ran in.
    if (dumped[0] != '/') dumped = t.path + "/" + dumped;
    EXPECT_EQ(dumped.rfind(t.path + "/", 0), 0u) << dumped;
    EXPECT_EQ(readFile(dumped), bytes) << "the dump and the line hold the same fit";
}

// The first rate of line 1.
double firstRate(const std::string& dir, const std::string& score) {
    // Returns -1 when there is no line or no value, because ASSERT macros cannot be used in a
    // function with a result. Both comparisons in the caller fail on -1.
    const auto lines = modelLines(score);
    if (!lines.count("consensus_mod_1")) return -1;
    const ModelFile m = parseModel(decode(dir, lines.at("consensus_mod_1")), false);
    return m.values.empty() ? -1 : m.values[0];
}

TEST_F(DeepFixture, HigherPcrErrorRateRaisesTheFirstRate) {
    TempDir t("umitrain_pcr");
    umitrain::Options o;
    o.pcrRate *= 2;
    const umitrain::Fixture doubled = umitrain::make(t.path, "doubled.bam", o);
    const std::string args = " --algo LocusCollector --consensus --umi_tag RX ";
    ASSERT_EQ(driver("-t 8 -i " + fixture_->bam + args + "a.txt.gz", t.path).status, 0);
    ASSERT_EQ(driver("-t 8 -i " + doubled.bam + args + "b.txt.gz", t.path).status, 0);
    const double a = firstRate(t.path, t / "a.txt.gz"), b = firstRate(t.path, t / "b.txt.gz");
    // Both fitted, not the fallback.
    EXPECT_NE(a, 1e-4);
    EXPECT_GT(a, 0);
    // The bound is 1.5 and not 2, since the fitted rate also goes through the correction and
    // limits on u[1] and need not double exactly.
    EXPECT_GT(b, 1.5 * a) << a << " " << b;
}

TEST_F(DeepFixture, SameLinesAtAnyThreadCountAndStep) {
    TempDir t("umitrain_det");
    const std::string args = " -i " + fixture_->bam +
                             " --algo LocusCollector --consensus --umi_tag RX --umi_err_model_mode 3 ";
    ASSERT_EQ(driver("-t 1" + args + "s1.txt.gz", t.path).status, 0);
    const auto ref = modelLines(t / "s1.txt.gz");
    // Mode 3 adds the indel line to the base line. Comparing the maps compares the Base64 text, so
    // the fits must agree to the last byte, not just closely.
    ASSERT_EQ(ref.size(), 2u);
    const char* runs[] = {"-t 2", "-t 8", "-t 8 --traverse_param 10000/1000", "-t 8 --traverse_param 1000000/1000"};
    int i = 0;
    for (const char* r : runs) {
        // The names run from s2 to s5, because s1 holds the reference run.
        const std::string out = "s" + std::to_string(++i + 1) + ".txt.gz";
        const testutil::DriverRun run = driver(std::string(r) + args + out, t.path);
        ASSERT_EQ(run.status, 0) << r << run.err;
        EXPECT_EQ(modelLines(t / out), ref) << r;
    }
    // Consensus training is not cut into shards.
    const testutil::DriverRun sharded =
        driver("--shard ecoli_MG1655:1-2052000" + args + "sh.txt.gz", t.path);
    EXPECT_EQ(sharded.status, 1);
    EXPECT_NE(sharded.err.find("LocusCollector: consensus mode is not supported in sharded mode yet"),
              std::string::npos)
        << sharded.err;
    EXPECT_FALSE(testutil::exists(t / "sh.txt.gz"));
}

// A step trained on the pool while the walk goes on: its failure still ends
// the run, with its own error and no output.
TEST_F(DeepFixture, ABadUmiInAPooledTrainingStepEndsTheRun) {
    TempDir t("umitrain_badumi");
    // The header passes through, record 5000 gets an integer RX tag in place of its text, and the
    // stream ends after 60000 records, so many good reads follow the bad one. samtools stores the
    // small value 5 as type C, which the message names.
    testutil::peer("cd '" + t.path + "' && samtools view -h '" + fixture_->bam +
                   "' | awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; next } ++n > 60000 { exit } "
                   "n == 5000 { sub(/RX:Z:[^\\t]*/, \"RX:i:5\") } { print }' | samtools view -b -o bad.bam - && "
                   "samtools index bad.bam && echo ok");
    const testutil::DriverRun r =
        driver("-t 3 -i bad.bam --algo LocusCollector --consensus --umi_tag RX s.txt.gz", t.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Invalid RX tag value (type C)"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(t / "s.txt.gz"));
}

TEST_F(DeepFixture, SecondPassLoadsOrNamesTheLines) {
    TempDir t("umitrain_pass2");
    ASSERT_EQ(driver("-t 4 -i " + fixture_->bam + " --algo LocusCollector --consensus --umi_tag RX s.txt.gz", t.path)
                  .status,
              0);
    // The reference is part of the shared arguments because Dedup asks for it when the score file
    // has model lines; the second run drops it to see that message.
    const std::string pass2 = "-r " + kRef + " -i " + fixture_->bam + " --algo Dedup --score_info ";
    testutil::DriverRun r = driver(pass2 + "s.txt.gz o.bam", t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    r = driver("-i " + fixture_->bam + " --algo Dedup --score_info s.txt.gz o.bam", t.path);
    EXPECT_NE(r.err.find("Dedup: Missing reference"), std::string::npos) << r.err;
    // The first edit uses a character outside the Base64 alphabet. The second keeps 40 characters,
    // which still decode, but to 30 bytes: fewer than the 4 of the length and the 27 of the class
    // name.
    struct Case {
        const char* sed;
        const char* message;
    } cases[] = {
        {"s/^##consensus_mod_1=.*/##consensus_mod_1=@@@@/", "score-info line consensus_mod_1 is not Base64 text"},
        {"s/^\\(##consensus_mod_1=.\\{40\\}\\).*/\\1/", "Failed to load model file from score-info line consensus_mod_1"},
    };
    for (const Case& c : cases) {
        // The edited text is compressed and indexed anew, so the run gets as far as the model line
        // instead of stopping at a stale index.
        testutil::peer("cd '" + t.path + "' && bgzip -dc s.txt.gz | sed '" + c.sed +
                       "' | bgzip > d.txt.gz && tabix -f -p vcf d.txt.gz && echo ok");
        r = driver(pass2 + "d.txt.gz d.bam", t.path);
        EXPECT_EQ(r.status, 1) << c.sed;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::exists(t / "d.bam"));
    }
}

TEST(LocusCollectorConsensusRun, DuplexUmisGiveDuplexLines) {
    TempDir t("umitrain_duplex");
    umitrain::Options o;
    o.duplex = true;
    // The strand comparison needs UMIs of the duplex form, so this test cannot use the shared BAM.
    o.windows = 2;
    const umitrain::Fixture f = umitrain::make(t.path, "duplex.bam", o);
    const testutil::DriverRun r = driver(
        "-t 8 -i " + f.bam + " --algo LocusCollector --consensus --umi_tag RX --umi_err_model_mode 3 s.txt.gz", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = modelLines(t / "s.txt.gz");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(parseModel(decode(t.path, lines.at("consensus_mod_3")), false).cls, "UMIBaseErrorModel");
    EXPECT_EQ(parseModel(decode(t.path, lines.at("consensus_mod_4")), false).cls, "UMIIndelErrorModel");
    const size_t at = r.err.find("duplex base cnt: nobs ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_GT(std::stoll(r.err.substr(at + 22)), 1000) << "strands compared at many sites";
    // A group seen by two steps compares its strands once.
    for (const char* other : {"-t 1", "-t 8 --traverse_param 10000/1000"}) {
        ASSERT_EQ(driver(std::string(other) + " -i " + f.bam +
                             " --algo LocusCollector --consensus --umi_tag RX --umi_err_model_mode 3 o.txt.gz",
                         t.path)
                      .status,
                  0);
        EXPECT_EQ(modelLines(t / "o.txt.gz"), lines) << other;
    }
}

// D1 with a UMI per template: 30x reaches no training depth.
TEST(LocusCollectorConsensusRun, ShallowD1GivesTheFallbackRates) {
    TempDir t("umitrain_d1");
    // The UMI is a hash of the name, so mates share it.
    testutil::writeFile(t / "rx.awk",
                        "BEGIN { OFS = \"\\t\" } /^@/ { print; next } { h = 0; for (i = 1; i <= length($1); i++) "
                        "h = (h * 31 + index(\"0123456789:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_\", "
                        "substr($1, i, 1))) % 1000003; u = \"\"; for (i = 0; i < 8; i++) { u = u substr(\"ACGT\", "
                        "h % 4 + 1, 1); h = int(h / 4) + i * 7 } print $0, \"RX:Z:\" u }\n");
    testutil::peer("cd '" + t.path + "' && samtools view -h '" + kD1 +
                   "' | awk -f rx.awk | samtools view -b -o d1rx.bam - && samtools index d1rx.bam && echo ok");
    const std::string args = "-t 8 -i d1rx.bam --algo LocusCollector --consensus --umi_tag RX --umi_err_model_mode 3 ";
    testutil::DriverRun r = driver(args + "s.txt.gz", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("total nObs 0 nIndel 0 0.000000"), std::string::npos) << r.err;
    const auto lines = modelLines(t / "s.txt.gz");
    ASSERT_EQ(lines.size(), 2u);
    const ModelFile m = parseModel(decode(t.path, lines.at("consensus_mod_1")), false);
    // This is the last branch of fitBaseRates with no data: u1 is 1e-4, u2 is 0, so 1e-4 is
    // followed by 1e-4 times 0.1 to the powers 0 to 5.
    const std::vector<double> expect{1e-4, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9};
    ASSERT_EQ(m.values.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(m.values[i], expect[i], expect[i] * 1e-9);
    // A lower depth floor makes training sites of the same reads.
    r = driver(args + "--debug 2 l.txt.gz", t.path, "model_locus_min_depth=20");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("model_locus_min_depth=20"), std::string::npos) << "the switch is logged";
    size_t sites = 0;
    for (const std::string& l : testutil::lines(r.err))
        if ((l.rfind("ecoli_MG1655:", 0) == 0 || l.rfind("chr20_10M:", 0) == 0) && l.find('\t') != std::string::npos)
            ++sites;
    // D1's copies of a template have names (so UMIs) of their own: sites
    // without groups.
    EXPECT_GT(sites, 100000u);
}

}  // namespace

}  // namespace locuscollectorconsensusruntest
