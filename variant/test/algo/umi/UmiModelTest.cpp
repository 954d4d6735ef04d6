// The lookup tables of the UMI error models against their defining sums
// evaluated independently in long double, and the edge cases of model
// tables, transitions and the repeat-aware wrapper.

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "algo/umi/UmiModel.h"
#include "base/Exception.h"

using namespace UMI_MODEL;

namespace {

typedef long double LD;

// |got - want| within rel of want (or both zero).
::testing::AssertionResult Near(double got, LD want, LD rel) {
    // The comparison is false for NaN, so a NaN on either side fails instead of slipping through.
    LD diff = std::fabs((LD)got - want);
    if (diff <= rel * std::fabs(want) || (got == 0 && want == 0)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " want " << (double)want << " rel "
                                         << (double)(diff / std::fabs(want));
}

// With duplex false the model has no duplex table, and lookupDuplex returns null.
std::unique_ptr<SimpleBaseErrorModelWithLookupTable> baseModel(double e, bool duplex = true) {
    std::unique_ptr<SimpleBaseErrorModelWithLookupTable> m(new SimpleBaseErrorModelWithLookupTable());
    m->init(0, duplex, e);
    return m;
}

}  // namespace

// Every single and duplex vector equals sum_l 10^(A(k,l) + terms of the
// reads), A the amplification log matrix, in long double.
TEST(UmiModelTest, BaseLookupVectorsEqualTheirSums) {
    for (double e : {1e-10, 1e-4, 0.01}) {
        SCOPED_TRACE(e);
        auto m = baseModel(e);
        LD A[4][4];
        // An amplified base stays the same with 1 - e and turns into each of the other three with
        // e / 3, so every row of powers sums to 1.
        for (int k = 0; k < 4; ++k)
            for (int l = 0; l < 4; ++l) A[k][l] = k == l ? std::log10((LD)1 - e) : std::log10((LD)e / 3);
        // Read terms: M(q) where the read shows l, X(q) elsewhere; single
        // reads of quality 0 give M = -inf, duplex reads of quality 0 give 0.
        static LD single[256][4][4], duplexTerm[256][4][4];
        for (int q = 0; q < 256; ++q) {
            // p is the Phred error probability: quality 30 gives 0.001, so M is log10(0.999) and X
            // is log10(0.001 / 3). At quality 0, p is 1 and a match has probability 0, hence the
            // minus infinity.
            LD p = std::pow((LD)10, -(LD)q / 10);
            LD M = q ? std::log10(1 - p) : -INFINITY, X = -(LD)q / 10 - std::log10((LD)3);
            for (int j = 0; j < 4; ++j)
                for (int l = 0; l < 4; ++l) {
                    single[q][j][l] = l == j ? M : X;
                    // A term of 0 is a factor of 1, so a duplex read of quality 0 has no influence
                    // on the sum.
                    duplexTerm[q][j][l] = q ? single[q][j][l] : 0;
                }
        }
        int bad = 0;
        for (int q = 0; q < 256; ++q)
            for (int j = 0; j < 4; ++j) {
                // The vector is indexed by the true base k; the base l after amplification is
                // summed out.
                const double* v = m->lookup(j, q);
                ASSERT_EQ(0u, (uintptr_t)v % 16);
                for (int k = 0; k < 4; ++k) {
                    LD want = 0;
                    for (int l = 0; l < 4; ++l) want += std::pow((LD)10, A[k][l] + single[q][j][l]);
                    // bad goes up only on a mismatch. The first five are printed, and the check
                    // after the loops catches the rest without flooding the log.
                    if (!Near(v[k], want, 1e-12L) && bad++ < 5) ADD_FAILURE() << Near(v[k], want, 1e-12L) << " q " << q;
                }
            }
        // The duplex sums factor into powers taken once per term kind.
        static LD powA[4][4], powR[256][4][4];
        for (int k = 0; k < 4; ++k)
            for (int l = 0; l < 4; ++l) powA[k][l] = std::pow((LD)10, A[k][l]);
        for (int q = 0; q < 256; ++q)
            for (int b = 0; b < 4; ++b)
                for (int l = 0; l < 4; ++l) powR[q][b][l] = std::pow((LD)10, duplexTerm[q][b][l]);
        // This covers all 256 * 256 * 16 = 1048576 duplex vectors, which is why no pow call is
        // left inside.
        for (int q1 = 0; q1 < 256; ++q1)
            for (int q2 = 0; q2 < 256; ++q2)
                for (int b1 = 0; b1 < 4; ++b1)
                    for (int b2 = 0; b2 < 4; ++b2) {
                        const double* v = m->lookupDuplex(b1, q1, b2, q2);
                        for (int k = 0; k < 4; ++k) {
                            LD want = 0;
                            for (int l = 0; l < 4; ++l) want += powA[k][l] * powR[q1][b1][l] * powR[q2][b2][l];
                            if (!Near(v[k], want, 1e-12L) && bad++ < 5)
                                ADD_FAILURE() << Near(v[k], want, 1e-12L) << " q " << q1 << "," << q2;
                        }
                    }
        EXPECT_EQ(0, bad);
    }
}

// Covers quality 0, a second init, a missing duplex table, a count that is no multiple of four,
// and use before init.
TEST(UmiModelTest, BaseModelEdgeCases) {
    auto m = baseModel(1e-10);
    // Quality 0: (1 - T(k, j)) / 3.
    const double* v = m->lookup(2, 0);
    // The read shows base 2 but cannot be right at quality 0, so only the other three bases count,
    // each with 1/3. For k = 2 they have the total weight 1e-10, which gives 1e-10 / 3 =
    // 3.3333e-11.
    EXPECT_NEAR(3.3333e-11, v[2], 1e-14);
    for (int k : {0, 1, 3}) EXPECT_NEAR(1.0 / 3, v[k], 1e-10);
    // Duplex at qualities 0 and 0 is 1; at 0 and q the other read's vector.
    for (int b1 = 0; b1 < 4; ++b1)
        for (int b2 = 0; b2 < 4; ++b2)
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(1.0, m->lookupDuplex(b1, 0, b2, 0)[k], 1e-15);
    for (int q : {1, 20, 60})
        for (int k = 0; k < 4; ++k) {
            // The absolute part of the tolerance covers entries close to zero, where a relative
            // limit alone would be too tight.
            EXPECT_NEAR(m->lookup(1, q)[k], m->lookupDuplex(3, 0, 1, q)[k], 1e-15 + 1e-12 * m->lookup(1, q)[k]);
            EXPECT_NEAR(m->lookup(1, q)[k], m->lookupDuplex(1, q, 2, 0)[k], 1e-15 + 1e-12 * m->lookup(1, q)[k]);
        }
    // Set up again after its duplex table was built: the table follows.
    auto same = baseModel(0.01), again = baseModel(1e-10);
    same->lookupDuplex(0, 30, 1, 20);
    again->lookupDuplex(0, 30, 1, 20);
    again->init(0, true, 0.01);
    // Compared exactly: a vector left over from the rate 1e-10 would differ from one built for
    // 0.01.
    for (int q : {0, 20, 60})
        for (int k = 0; k < 4; ++k) EXPECT_EQ(same->lookupDuplex(0, q, 1, 20)[k], again->lookupDuplex(0, q, 1, 20)[k]);
    // No duplex table: null, and duplex observations change nothing.
    auto s = baseModel(1e-4, false);
    EXPECT_EQ(nullptr, s->lookupDuplex(0, 30, 0, 30));
    double lik[4] = {1, 2, 3, 4};
    s->applyDuplexObs({{0, 30, 1, 30}}, lik);
    // Null lists stand for no observations.
    s->applyAllObs(nullptr, nullptr, lik);
    EXPECT_EQ(std::vector<double>({1, 2, 3, 4}), std::vector<double>(lik, lik + 4));
    // The transition: count 9 transforms two vectors, leaves the ninth.
    double data[9] = {1, 0, 0, 0, 0, 0.5, 0.5, 0, 7};
    m->applyModel(data, 9);
    EXPECT_DOUBLE_EQ(1 - 1e-10, data[0]);
    EXPECT_DOUBLE_EQ(1e-10 / 3, data[1]);
    // Index 1 of the second vector, {0, 0.5, 0.5, 0}: its own 0.5 stays with 1 - 1e-10, and the
    // 0.5 beside it arrives with 1e-10 / 3.
    EXPECT_DOUBLE_EQ(0.5 * (1 - 1e-10) + 0.5 * 1e-10 / 3, data[5]);
    EXPECT_EQ(7, data[8]);
    // A model without init has no transition to apply and must throw instead of changing the data.
    SimpleBaseErrorModelWithLookupTable fresh;
    EXPECT_THROW(fresh.applyModel(data, 4), RuntimeError);
}

// applyObs multiplies in order, as a plain loop would; N codes are skipped.
TEST(UmiModelTest, ApplyObsEqualsElementwiseProducts) {
    auto m = baseModel(1e-3);
    std::vector<bq_t> obs;
    // The values run through 0, 3, 2, 1 and the qualities stay below 60, so all four bases occur
    // with varied vectors.
    for (int i = 0; i < 40; ++i) obs.push_back({(uint8_t)(i * 7 % 4), (uint8_t)(i * 13 % 60)});
    obs.push_back({4, 30});
    // got has one spare element in front, so that got + 1 starts 8 bytes into the array.
    double want[4] = {0.25, 0.5, 1, 2}, got[5] = {0, 0.25, 0.5, 1, 2};
    for (const bq_t& o : obs)
        if (o.value < 4)
            for (int k = 0; k < 4; ++k) want[k] *= m->lookup(o.value, o.qual)[k];
    m->applyObs(obs, got + 1);  // unaligned on purpose
    // Exact equality holds only if the factors are multiplied in the order of the observations,
    // because each product rounds.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(want[k], got[k + 1]);
    std::vector<DuplexBQ> dobs = {{0, 30, 0, 20}, {1, 10, 2, 40}};
    double dwant[4] = {1, 1, 1, 1}, dgot[4] = {1, 1, 1, 1};
    for (const DuplexBQ& d : dobs)
        for (int k = 0; k < 4; ++k) dwant[k] *= m->lookupDuplex(d.value1, d.qual1, d.value2, d.qual2)[k];
    m->applyAllObs(nullptr, &dobs, dgot);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(dwant[k], dgot[k]);
}

namespace {

// Chance of going from state i to state j: r1 starts a step up and x1 extends it by one more, r2
// and x2 do the same downwards. The diagonal keeps what both geometric series leave. With r1 =
// 2e-4 and x1 = 0.2, two states up has 2e-4 * 0.2 = 4e-5.
LD F(int i, int j, LD r1, LD x1, LD r2, LD x2) {
    if (i == j) return 1 - r1 / (1 - x1) - r2 / (1 - x2);
    if (j > i) return r1 * std::pow(x1, (LD)(j - i - 1));
    return r2 * std::pow(x2, (LD)(i - j - 1));
}

}  // namespace

// Runs with and without weights for two lengths; n = 4 gives 10 states and n = 10 gives 22.
TEST(UmiModelTest, IndelTablesEqualTheirSums) {
    for (int n : {4, 10}) {
        SCOPED_TRACE(n);
        const double ins[2] = {2e-4, 0.2}, del[2] = {5e-4, 0.3};
        std::vector<double> w(2 * n + 2);
        for (size_t i = 0; i < w.size(); ++i) w[i] = 0.5 + 0.1 * i;
        for (bool weighted : {false, true}) {
            IndelErrorModel m;
            m.init(ins, del, n, weighted ? w.data() : nullptr);
            const int dim = 2 * n + 2;
            ASSERT_EQ(dim, m.dim);
            for (int i = 0; i < dim; ++i) {
                // State n stands for length zero, so the prior is the transition row that starts
                // there.
                EXPECT_TRUE(Near(m.priors()[i], F(n, i, ins[0], ins[1], del[0], del[1]), 1e-12L));
                EXPECT_NEAR(std::log10(m.priors()[i]), m.logPriors()[i], 1e-12);
                for (int k = 0; k < dim; ++k) {
                    // A weight scales the column of the target state k; the priors and the duplex
                    // sums expected here stay free of it.
                    LD want = F(i, k, ins[0], ins[1], del[0], del[1]) * (weighted ? w[k] : 1);
                    EXPECT_TRUE(Near(m.row(i)[k], want, 1e-12L)) << i << "," << k;
                }
            }
            // The two strands each get their own indel step with fixed rates, 10^-4.5 to start and
            // 0.1 to extend, alike in both directions.
            const LD sr = std::pow((LD)10, (LD)-4.5);
            for (int i = 0; i < dim; ++i)
                for (int k = 0; k < dim; ++k)
                    for (int p = 0; p < dim; ++p) {
                        LD want = 0;
                        // q is the state that both strands derive from. It is reached from the
                        // true state p with the model's own rates and summed out.
                        for (int q = 0; q < dim; ++q)
                            want += F(p, q, ins[0], ins[1], del[0], del[1]) * F(i, q, sr, 0.1L, sr, 0.1L) *
                                    F(k, q, sr, 0.1L, sr, 0.1L);
                        if (!Near(m.duplexRow(i, k)[p], want, 1e-12L)) {
                            ADD_FAILURE() << Near(m.duplexRow(i, k)[p], want, 1e-12L) << " at " << i << "," << k;
                            // Leaves at the first mismatch, since a wrong table could otherwise
                            // report up to 22 * 22 * 22 = 10648 entries.
                            return;
                        }
                    }
            double pw[64];
            m.priorPowers(3, pw);
            for (int i = 0; i < dim; ++i) EXPECT_TRUE(Near(pw[i], std::pow((LD)m.priors()[i], 3), 1e-12L));
        }
    }
}

TEST(UmiModelTest, IndelLookupsClampLengths) {
    IndelErrorModel m;
    const double r[2] = {1e-3, 0.1};
    m.init(r, r, 4, nullptr);
    struct {
        int sign, len, state;
    } cases[] = {{-1, 7, 0}, {-1, 4, 0}, {-1, 3, 1}, {0, 0, 4}, {1, 5, 9}, {1, 9, 9}, {1, 4, 8}};
    // With n = 4 a signed length maps to state 4 + length, held within 0 to 9. So -7 and -4 share
    // state 0, while 4 is state 8 and only 5 and above share state 9.
    for (auto c : cases) {
        EXPECT_EQ(m.row(c.state), m.lookup(c.sign, c.len)) << c.sign * c.len;
        EXPECT_EQ(m.priors()[c.state], m.prior(c.sign, c.len));
    }
    EXPECT_EQ(m.duplexRow(0, 9), m.lookupDuplex(-1, 7, 1, 9));
    // Observations carry signed lengths.
    std::vector<bq_t> obs = {{(uint8_t)(int8_t)-7, 0}, {9, 0}};
    double lik[10], want[10];
    for (int i = 0; i < 10; ++i) lik[i] = want[i] = 1;
    // The value byte is read as signed: 249 is -7 and clamps to state 0, and 9 clamps to state 9.
    m.applyObs(obs, lik);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(want[i] * m.row(0)[i] * m.row(9)[i], lik[i]);
    // The transition reuses an equal preceding vector and equals a fresh
    // transform of each.
    std::vector<double> data(31, 0), ref;
    // The first two vectors are equal and the third is not, so both the reuse and the fresh
    // transform are exercised.
    for (int v = 0; v < 3; ++v) data[v * 10 + (v == 2 ? 3 : 4)] = 1;
    data[30] = 5;
    ref = data;
    m.applyModel(data.data(), 31);
    for (int v = 0; v < 3; ++v) {
        double out[10];
        // applyModel works in place, so the untouched inputs have to come from ref.
        m.applyModelOne(ref.data() + v * 10, out);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], data[v * 10 + i]);
    }
    EXPECT_EQ(5, data[30]);
}

TEST(UmiModelTest, GetErrorModelColumns) {
    SimpleBaseErrorModelWithLookupTable a, b, c;
    typedef std::vector<std::vector<const ErrorModel*>> Table;
    EXPECT_EQ(nullptr, ErrorModelGroup::getErrorModel(Table(), 5, 1));
    // A table with a single entry answers for every count and flag.
    EXPECT_EQ(&a, ErrorModelGroup::getErrorModel(Table{{&a}}, 50, 2));
    // The cases fit column count - 2, held within 0 to 7: count 5 reads column 3 and count 50
    // reads column 7. An empty column falls back to the nearest filled one before it, so 6 and 7
    // also give b.
    std::vector<const ErrorModel*> row(8, &a);
    row[7] = &c;
    row[3] = &b;
    row[4] = nullptr;
    row[5] = nullptr;
    // The flag picks the row. A row of nulls and an empty row both give no model.
    Table t = {row, {nullptr, nullptr}, {}};
    struct {
        int count, flag;
        const ErrorModel* want;
    } cases[] = {{1, 0, &a}, {2, 0, &a}, {5, 0, &b}, {6, 0, &b}, {7, 0, &b}, {9, 0, &c}, {50, 0, &c},
                 {5, 1, nullptr}, {5, 2, nullptr}};
    for (auto k : cases) EXPECT_EQ(k.want, ErrorModelGroup::getErrorModel(t, k.count, k.flag)) << k.count;
    // A lone row with two entries, a table of two rows and a flag beyond the last row are errors,
    // not missing models.
    EXPECT_THROW(ErrorModelGroup::getErrorModel(Table{{&a, &b}}, 2, 0), RuntimeError);
    EXPECT_THROW(ErrorModelGroup::getErrorModel(Table{{&a}, {&b}}, 2, 0), RuntimeError);
    EXPECT_THROW(ErrorModelGroup::getErrorModel(t, 2, 3), RuntimeError);
}

TEST(UmiModelTest, RepeatAwareModel) {
    SimpleBaseErrorModelWithLookupTable def, rep;
    std::vector<unsigned char> mask = {0, 3, 5, 0, 0, 0, 90, 0};
    RepAwareErrorModel w;
    w.defaultModel = &def;
    w.rep_em[{1, 10}] = &rep;
    // With repeat models registered a mask is required; the wrapper without any, further down,
    // accepts null.
    EXPECT_THROW(w.initContext(100, 108, nullptr), RuntimeError);
    // The window is half open, so the eight mask bytes belong to positions 100 to 107.
    w.initContext(100, 108, &mask);
    int cat = -1;
    struct {
        int64_t pos;
        bool repeat;
        int cat;
        const ErrorModel* model;
    } cases[] = {
        {100, true, 3, &rep},    // first position: mask 0 and 1 only
        {101, true, 3, &rep},    // 0, 3, 5 give 3
        {103, true, 5, &rep},    //
        {104, false, -1, &def},  //
        {105, false, -1, &def},  // 90 is outside [1, 85)
        {99, false, -1, &def},   // outside the window
        {108, false, -1, &def},
    };
    for (auto c : cases) {
        cat = -1;
        // The mask bytes before, at and after the position decide. At 101 they are 0, 3 and 5 and
        // the category is 3, so it is not simply the largest.
        EXPECT_EQ(c.repeat, w.repeatCategory(c.pos, cat)) << c.pos;
        if (c.repeat) {
            EXPECT_EQ(c.cat, cat) << c.pos;
        }
        EXPECT_EQ(c.model, w.modelAt(c.pos)) << c.pos;
    }
    // A category that no range holds: no model.
    mask = {0, 0, 20, 0};
    w.initContext(0, 4, &mask);
    // Position 2 does count as a repeat, so the default model must not step in for the missing
    // one.
    EXPECT_EQ(nullptr, w.modelAt(2));
    // An empty range counts any nonzero byte.
    w.repLo = w.repHi = 0;
    // initContext is not called again, yet the new bytes must take effect: the wrapper reads the
    // caller's mask, which therefore has to outlive its use.
    mask = {0, 90, 0, 0};
    w.rep_em[{0, 100}] = &rep;
    EXPECT_TRUE(w.repeatCategory(0, cat));
    // The neighbouring byte 90 comes back as 85, so categories are capped.
    EXPECT_EQ(85, cat);
    // Window-bounded forms give nothing outside.
    def.init(0, true, 1e-3);
    RepAwareErrorModel plain;
    plain.defaultModel = &def;
    plain.initContext(10, 20, nullptr);
    EXPECT_EQ(nullptr, plain.lookupAt(0, 30, 9));
    EXPECT_EQ(def.lookup(0, 30), plain.lookupAt(0, 30, 10));
    // The form without At ignores the window: position 9 is outside and still gets the default
    // model's vector.
    EXPECT_EQ(def.lookup(0, 30), plain.lookup(0, 30, 9));
    EXPECT_EQ(nullptr, plain.lookupDuplexAt(0, 30, 0, 30, 20));
    double lik[4] = {1, 1, 1, 1};
    // Position 25 is outside the window, so the observation leaves lik at 1.
    plain.applyObsAt({{0, 30}}, 25, lik);
    plain.applyAllObsAt(nullptr, nullptr, 12, lik);
    EXPECT_EQ(1, lik[0]);
    plain.applyObsAt({{0, 30}}, 15, lik);
    // lik started at 1, so a single applied observation leaves exactly the looked-up value.
    EXPECT_EQ(def.lookup(0, 30)[1], lik[1]);
}
