/*
 * Groups reads by their allele vectors and derives one consensus vector per group. The cluster
 * method seeds a center from the best-known read, then keeps adding the read farthest from its
 * nearest center. After each addition, assign and updateCenters alternate inside refine. The
 * summed distance over the reads decides whether a new center stays or the saved state comes back.
 * At the end, weakly supported centers are dropped and the reads assigned afresh. The nearest and
 * distance vectors run parallel to reads throughout, so each update needs an assign before it.
 */
#include "algo/phaser/AlleleClustering.h"

#include <algorithm>
#include <array>

#include "algo/phaser/PhaseBlock.h"

namespace {

int64_t sum(const std::vector<int32_t>& v) {
    int64_t s = 0;
    for (int32_t x : v) s += x;
    return s;
}

bool hasUnknown(const AlleleVector& v) { return std::find(v.begin(), v.end(), -1) != v.end(); }

// Assigns, and rebuilds a new center seeded with unknown values from the
// reads it draws before anything compares against it.
void assignNewCenter(const std::vector<AlleleVector>& reads, std::vector<AlleleVector>& centers,
                     std::vector<int32_t>& nearest, std::vector<int32_t>& distance) {
    AlleleClustering::assign(reads, centers, nearest, distance);
    // An unknown value mismatches nothing in nearestCenter, so a seed with gaps would look closer
    // to reads than it is. The update fills the gaps, and it rebuilds the other centers too.
    if (!hasUnknown(centers.back())) return;
    AlleleClustering::updateCenters(reads, centers, nearest);
    AlleleClustering::assign(reads, centers, nearest, distance);
}

}  // namespace

void nearestCenter(const AlleleVector& read, const std::vector<AlleleVector>& centers, int32_t& nearest,
                   int32_t& distance) {
    // A tie clears the index but keeps the count, and a later, strictly smaller count sets the
    // index again. Mismatch counts 2, 2, 1 give nearest 0, then -1, then 2, with distance 1.
    nearest = -1;
    int32_t best = 0;
    for (size_t c = 0; c < centers.size(); ++c) {
        const AlleleVector& center = centers[c];
        const size_t n = std::min(read.size(), center.size());
        int32_t m = 0;
        for (size_t i = 0; i < n; ++i)
            if (read[i] >= 0 && center[i] >= 0 && read[i] != center[i]) ++m;
        if (c == 0 || m < best) {
            nearest = int32_t(c);
            best = m;
        } else if (m == best) {
            nearest = -1;
        }
    }
    distance = best;
}

void AlleleClustering::assign(const std::vector<AlleleVector>& reads, const std::vector<AlleleVector>& centers,
                              std::vector<int32_t>& nearest, std::vector<int32_t>& distance) {
    nearest.assign(reads.size(), -1);
    distance.assign(reads.size(), 0);
    for (size_t r = 0; r < reads.size(); ++r) nearestCenter(reads[r], centers, nearest[r], distance[r]);
}

void AlleleClustering::updateCenters(const std::vector<AlleleVector>& reads, std::vector<AlleleVector>& centers,
                                     const std::vector<int32_t>& nearest) {
    std::vector<std::array<int32_t, 4>> counters;
    for (size_t c = 0; c < centers.size(); ++c) {
        AlleleVector& center = centers[c];
        counters.assign(center.size(), {{0, 0, 0, 0}});
        for (size_t r = 0; r < reads.size(); ++r) {
            // Tied reads carry -1 and so vote for no center. A center that no read chose comes out
            // as all 0.
            if (nearest[r] != int32_t(c)) continue;
            const size_t n = std::min(reads[r].size(), center.size());
            for (size_t i = 0; i < n; ++i) {
                const int32_t v = reads[r][i];
                // values above 3 come from no single-base event: not counted
                if (v >= 0 && v < 4) ++counters[i][size_t(v)];
            }
        }
        for (size_t i = 0; i < center.size(); ++i) {
            int32_t best = 0;
            for (int v = 1; v < 4; ++v)
                if (counters[i][size_t(v)] > counters[i][size_t(best)]) best = v;
            center[i] = best;
        }
    }
}

void AlleleClustering::refine(const ClusterParam& param, const std::vector<AlleleVector>& reads,
                              std::vector<AlleleVector>& centers, std::vector<int32_t>& nearest,
                              std::vector<int32_t>& distance) {
    // This starting sum stays the yardstick for each round. When a round ends no lower than it,
    // the centers are left as that round made them, and cluster does the restoring.
    const int64_t before = sum(distance);
    if (before == 0) return;
    for (int32_t it = 0; it < param.max_iters; ++it) {
        updateCenters(reads, centers, nearest);
        assign(reads, centers, nearest, distance);
        const int64_t now = sum(distance);
        if (now >= before || now == 0) break;
    }
}

void AlleleClustering::cluster(const ClusterParam& param, const std::vector<AlleleVector>& reads,
                               std::vector<AlleleVector>& centers, std::vector<int32_t>& nearest,
                               std::vector<int32_t>& distance) {
    PHASER_ASSERT(!reads.empty());
    centers.clear();
    size_t first = 0;
    // Starting at -1 lets even a read without known values be chosen, and on equal counts the
    // earliest read wins.
    int64_t bestKnown = -1;
    for (size_t r = 0; r < reads.size(); ++r) {
        const int64_t known = std::count_if(reads[r].begin(), reads[r].end(), [](int32_t v) { return v >= 0; });
        if (known > bestKnown) {
            bestKnown = known;
            first = r;
        }
    }
    centers.push_back(reads[first]);
    assignNewCenter(reads, centers, nearest, distance);
    std::vector<AlleleVector> savedCenters;
    std::vector<int32_t> savedNearest, savedDistance;
    while (*std::max_element(distance.begin(), distance.end()) > 0) {
        if (int64_t(centers.size()) >= int64_t(param.max_centers)) break;
        // A center seeded from a read with a sequencing error, once rebuilt,
        // can leave every center worse than before; such a step is taken back
        // and ends the seeding, so two clean haplotypes are never lost.
        const int64_t before = sum(distance);
        savedCenters = centers;
        savedNearest = nearest;
        savedDistance = distance;
        const size_t far = size_t(std::max_element(distance.begin(), distance.end()) - distance.begin());
        centers.push_back(reads[far]);
        assignNewCenter(reads, centers, nearest, distance);
        refine(param, reads, centers, nearest, distance);
        // An equal sum is undone as well, so a center that brings no gain is not kept.
        if (sum(distance) >= before) {
            centers.swap(savedCenters);
            nearest.swap(savedNearest);
            distance.swap(savedDistance);
            break;
        }
        if (*std::max_element(distance.begin(), distance.end()) == 0) break;
    }
    // Tied reads count neither for a center nor in the total. With 25 assigned reads the bar is
    // 2.5, so a center with 2 reads goes and one with 3 stays. If no read is assigned, the bar is
    // 0 and all centers stay.
    std::vector<int64_t> support(centers.size(), 0);
    int64_t assigned = 0;
    for (int32_t c : nearest)
        if (c >= 0) {
            ++support[size_t(c)];
            ++assigned;
        }
    std::vector<AlleleVector> kept;
    for (size_t c = 0; c < centers.size(); ++c)
        if (double(support[c]) >= 0.1 * double(assigned)) kept.push_back(std::move(centers[c]));
    centers.swap(kept);
    // Dropping centers shifts the indices and leaves some reads without their center, so the
    // earlier assignment no longer fits.
    assign(reads, centers, nearest, distance);
}
