// Read allele clustering: the documented small cases, and random allele
// vectors against a plain rendering of the procedure kept here as oracle.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "algo/phaser/AlleleClustering.h"

namespace {

typedef std::vector<AlleleVector> Vectors;

struct Clustered {
    Vectors centers;
    std::vector<int32_t> nearest, distance;
};

Clustered run(const Vectors& reads, int maxCenters = 4, int maxIters = 10) {
    ClusterParam p;
    p.max_centers = maxCenters;
    p.max_iters = maxIters;
    Clustered c;
    c.centers.push_back({3, 3, 3});  // emptied first
    AlleleClustering::cluster(p, reads, c.centers, c.nearest, c.distance);
    return c;
}

TEST(AlleleClustering, IdenticalReadsGiveOneCenter) {
    const Clustered c = run({{0, 1, 1}, {0, 1, 1}, {0, 1, 1}});
    EXPECT_EQ(c.centers, Vectors({{0, 1, 1}}));
    EXPECT_EQ(c.nearest, std::vector<int32_t>({0, 0, 0}));
    EXPECT_EQ(c.distance, std::vector<int32_t>({0, 0, 0}));
}

TEST(AlleleClustering, ReadsDifferingAtOnePositionGiveTwoCenters) {
    const Clustered c = run({{0, 1, 0}, {0, 1, 1}});
    EXPECT_EQ(c.centers, Vectors({{0, 1, 0}, {0, 1, 1}}));
    EXPECT_EQ(c.nearest, std::vector<int32_t>({0, 1}));
    EXPECT_EQ(c.distance, std::vector<int32_t>({0, 0}));
}

TEST(AlleleClustering, NearestCenterTiesAndNoCenters) {
    struct Case {
        AlleleVector read;
        Vectors centers;
        int32_t nearest, distance;
    } cases[] = {
        {{0, 1}, {}, -1, 0},
        {{0, 1}, {{0, 0}, {1, 1}}, -1, 1},          // equally near
        {{0, 1}, {{0, 0}, {1, 1}, {0, 1}}, 2, 0},   // a later, nearer center replaces the tie
        {{0, 1}, {{0, 0}, {1, 0}, {1, 1}}, -1, 1},  // a poorer center between does not undo a tie
        {{-1, 1}, {{1, 1}, {0, 0}}, 0, 0},          // unknowns count nothing
        {{2, -1, 3}, {{2, 0, 1}}, 0, 1},
    };
    for (const Case& c : cases) {
        int32_t n = 7, d = 7;
        nearestCenter(c.read, c.centers, n, d);
        EXPECT_EQ(n, c.nearest);
        EXPECT_EQ(d, c.distance);
    }
}

TEST(AlleleClustering, TiedReadsCountForNoCenterAndNoAssignmentDropsNothing) {
    // The third read lies at distance 1 from both centers: -1, and it does
    // not keep the filter from seeing 1 of 2 assigned reads per center.
    Clustered c = run({{0, 0}, {1, 1}, {0, 1}}, 2);
    EXPECT_EQ(c.centers.size(), 2u);
    EXPECT_EQ(c.nearest[2], -1);
    // A second center that would leave every read equally near both lowers
    // no distance: it is taken back and the one center holds every read.
    c = run({{-1, 0, -1}, {1, 1, -1}, {-1, 1, 0}, {0, -1, 1}, {0, -1, 1}}, 2);
    EXPECT_EQ(c.nearest, std::vector<int32_t>({0, 0, 0, 0, 0}));
    EXPECT_EQ(c.centers.size(), 1u);
    // No read assigned: a center rebuilt from none is all 0.
    Vectors centers = {{0, 0}, {1, 1}}, reads = {{0, 1}, {1, 0}};
    std::vector<int32_t> nearest, distance;
    AlleleClustering::assign(reads, centers, nearest, distance);
    EXPECT_EQ(nearest, std::vector<int32_t>({-1, -1}));
    AlleleClustering::updateCenters(reads, centers, nearest);
    EXPECT_EQ(centers, Vectors({{0, 0}, {0, 0}}));  // no assigned read: all 0
}

TEST(AlleleClustering, CenterSeededWithUnknownsIsRebuiltAtOnce) {
    // The first center has unknowns: the majority of its reads fills them,
    // 0 where none knows the value.
    const Clustered c = run({{1, -1, -1}, {1, 1, -1}, {1, 1, -1}, {1, 2, -1}});
    ASSERT_FALSE(c.centers.empty());
    EXPECT_EQ(c.centers[0], AlleleVector({1, 1, 0}));
    // updateCenters alone: majority, smallest value on ties
    Vectors centers = {{-1, -1, -1}};
    AlleleClustering::updateCenters({{0, 2, -1}, {1, 2, -1}, {1, 3, -1}}, centers, {0, 0, 0});
    EXPECT_EQ(centers[0], AlleleVector({1, 2, 0}));
    centers = {{-1}};
    AlleleClustering::updateCenters({{3}, {2}}, centers, {0, 0});
    EXPECT_EQ(centers[0], AlleleVector({2}));
}

TEST(AlleleClustering, AnErrorReadDoesNotUndoTwoCleanHaplotypes) {
    // Two alternating haplotypes over 12 events, reads of three known
    // values tiling both, and one read of each with a sequencing error.
    // Seeding a third center from an error read and rebuilding every
    // center from it left two centers of all 0 beside the haplotypes; that
    // step is now taken back.
    const int n = 12;
    AlleleVector h0(n), h1(n);
    for (int i = 0; i < n; ++i) {
        h0[size_t(i)] = i % 2;
        h1[size_t(i)] = 1 - i % 2;
    }
    Vectors reads;
    for (int s = 0; s + 2 < n; ++s)
        for (const AlleleVector* h : {&h0, &h1}) {
            AlleleVector r(n, -1);
            for (int j = s; j < s + 3; ++j) r[size_t(j)] = (*h)[size_t(j)];
            reads.push_back(r);
        }
    AlleleVector e(n, -1);
    e[3] = 1, e[4] = 1, e[5] = 1;
    reads.push_back(e);
    e.assign(n, -1);
    e[7] = 0, e[8] = 0, e[9] = 0;
    reads.push_back(e);
    const Clustered c = run(reads, 4);
    EXPECT_EQ(c.centers, Vectors({h0, h1}));
    for (size_t r = 0; r + 2 < reads.size(); ++r) {
        EXPECT_EQ(c.nearest[r], int32_t(r % 2)) << r;
        EXPECT_EQ(c.distance[r], 0) << r;
    }
    EXPECT_EQ(c.distance[reads.size() - 2], 1);
}

TEST(AlleleClustering, AtMostMaxCenters) {
    Vectors reads;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            for (int k = 0; k < 3; ++k) reads.push_back({a, b, (a + b) % 4});
    for (int m : {1, 2, 3, 4}) {
        const Clustered c = run(reads, m);
        EXPECT_LE(c.centers.size(), size_t(m)) << m;
        EXPECT_GE(c.centers.size(), 1u);
    }
}

TEST(AlleleClustering, RefinementStopsWhenTheSumDoesNotFall) {
    // The first round moves the second center to {1, 1, 0} (tie: smallest
    // value) without lowering the sum of 2: refinement stops there, keeping
    // that round's centers.
    Vectors reads = {{0, 0, 0}, {0, 0, 1}, {1, 1, 1}, {1, 1, 0}};
    Vectors centers = {{0, 0, 0}, {1, 1, 1}};
    std::vector<int32_t> nearest, distance;
    AlleleClustering::assign(reads, centers, nearest, distance);
    EXPECT_EQ(distance, std::vector<int32_t>({0, 1, 0, 1}));
    ClusterParam p;
    AlleleClustering::refine(p, reads, centers, nearest, distance);
    EXPECT_EQ(centers, Vectors({{0, 0, 0}, {1, 1, 0}}));
    EXPECT_EQ(distance, std::vector<int32_t>({0, 1, 1, 0}));
    // A sum of 0 leaves everything as it is (no update at all).
    centers = {{0, 0, 0}, {3, 3, 3}};
    reads = {{0, 0, 0}};
    AlleleClustering::assign(reads, centers, nearest, distance);
    AlleleClustering::refine(p, reads, centers, nearest, distance);
    EXPECT_EQ(centers[1], AlleleVector({3, 3, 3}));
    // With max_iters 0 nothing changes either.
    reads = {{0, 1}, {0, 1}, {1, 1}};
    centers = {{1, 0}};
    AlleleClustering::assign(reads, centers, nearest, distance);
    p.max_iters = 0;
    AlleleClustering::refine(p, reads, centers, nearest, distance);
    EXPECT_EQ(centers[0], AlleleVector({1, 0}));
    p.max_iters = 1;
    AlleleClustering::refine(p, reads, centers, nearest, distance);
    EXPECT_EQ(centers[0], AlleleVector({0, 1}));
}

// The procedure written out plainly, one loop per step.
namespace oracle {

int mismatches(const AlleleVector& a, const AlleleVector& b) {
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] >= 0 && b[i] >= 0 && a[i] != b[i]) m++;
    return m;
}

void assign(const Vectors& reads, const Vectors& centers, std::vector<int32_t>& near, std::vector<int32_t>& dist) {
    near.clear();
    dist.clear();
    for (const AlleleVector& r : reads) {
        int best = 0, who = -1;
        for (size_t c = 0; c < centers.size(); c++) {
            int m = mismatches(r, centers[c]);
            if (c == 0 || m < best) {
                best = m;
                who = int(c);
            } else if (m == best) {
                who = -1;
            }
        }
        near.push_back(who);
        dist.push_back(best);
    }
}

void update(const Vectors& reads, Vectors& centers, const std::vector<int32_t>& near) {
    for (size_t c = 0; c < centers.size(); c++) {
        for (size_t i = 0; i < centers[c].size(); i++) {
            int count[4] = {0, 0, 0, 0};
            for (size_t r = 0; r < reads.size(); r++)
                if (near[r] == int(c) && reads[r][i] >= 0) count[reads[r][i]]++;
            int best = 0;
            for (int v = 0; v < 4; v++)
                if (count[v] > count[best]) best = v;
            centers[c][i] = best;
        }
    }
}

int total(const std::vector<int32_t>& d) {
    int s = 0;
    for (int x : d) s += x;
    return s;
}

int largest(const std::vector<int32_t>& d) {
    int m = 0;
    for (int x : d)
        if (x > m) m = x;
    return m;
}

void addCenter(const Vectors& reads, Vectors& centers, std::vector<int32_t>& near, std::vector<int32_t>& dist,
               size_t from) {
    centers.push_back(reads[from]);
    assign(reads, centers, near, dist);
    bool unknown = false;
    for (int v : centers.back())
        if (v == -1) unknown = true;
    if (unknown) {
        update(reads, centers, near);
        assign(reads, centers, near, dist);
    }
}

void cluster(const Vectors& reads, int maxCenters, int maxIters, Vectors& centers, std::vector<int32_t>& near,
             std::vector<int32_t>& dist) {
    centers.clear();
    size_t first = 0;
    int mostKnown = -1;
    for (size_t r = 0; r < reads.size(); r++) {
        int known = 0;
        for (int v : reads[r])
            if (v >= 0) known++;
        if (known > mostKnown) {
            mostKnown = known;
            first = r;
        }
    }
    addCenter(reads, centers, near, dist, first);
    while (largest(dist) > 0) {
        if (int(centers.size()) >= maxCenters) break;
        const Vectors savedCenters = centers;
        const std::vector<int32_t> savedNear = near, savedDist = dist;
        const int before = total(dist);
        size_t far = 0;
        for (size_t r = 0; r < reads.size(); r++)
            if (dist[r] > dist[far]) far = r;
        addCenter(reads, centers, near, dist, far);
        int s = total(dist);
        if (s != 0) {
            for (int it = 0; it < maxIters; it++) {
                update(reads, centers, near);
                assign(reads, centers, near, dist);
                int t = total(dist);
                if (t >= s || t == 0) break;
            }
        }
        if (total(dist) >= before) {
            centers = savedCenters;
            near = savedNear;
            dist = savedDist;
            break;
        }
        if (largest(dist) == 0) break;
    }
    std::vector<int> support(centers.size(), 0);
    int assigned = 0;
    for (int c : near)
        if (c >= 0) {
            support[c]++;
            assigned++;
        }
    Vectors kept;
    for (size_t c = 0; c < centers.size(); c++)
        if (support[c] >= 0.1 * assigned) kept.push_back(centers[c]);
    centers = kept;
    assign(reads, centers, near, dist);
}

}  // namespace oracle

TEST(AlleleClustering, RandomVectorsMatchThePlainProcedure) {
    std::mt19937 rng(94);
    int multi = 0;
    for (int round = 0; round < 600; ++round) {
        const int n = 1 + int(rng() % 8), nreads = 1 + int(rng() % 40);
        // two or three noisy haplotypes, unknowns and rare third alleles
        Vectors haps(2 + rng() % 2, AlleleVector(size_t(n)));
        for (AlleleVector& h : haps)
            for (int32_t& v : h) v = int32_t(rng() % 2);
        Vectors reads;
        for (int r = 0; r < nreads; ++r) {
            AlleleVector v = haps[rng() % haps.size()];
            for (int32_t& x : v) {
                const unsigned u = rng() % 100;
                if (u < 15) x = -1;
                else if (u < 22) x = 1 - x;
                else if (u < 24) x = int32_t(2 + rng() % 2);
            }
            reads.push_back(v);
        }
        const int maxCenters = 1 + int(rng() % 4), maxIters = int(rng() % 11);
        Vectors want;
        std::vector<int32_t> wantNear, wantDist;
        oracle::cluster(reads, maxCenters, maxIters, want, wantNear, wantDist);
        const Clustered got = run(reads, maxCenters, maxIters);
        ASSERT_EQ(got.centers, want) << "round " << round;
        ASSERT_EQ(got.nearest, wantNear) << "round " << round;
        ASSERT_EQ(got.distance, wantDist) << "round " << round;
        if (want.size() > 1) ++multi;
    }
    EXPECT_GT(multi, 200);  // the rounds do exercise the seeding
}

}  // namespace
