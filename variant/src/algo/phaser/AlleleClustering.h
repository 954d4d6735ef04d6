#ifndef ALGO_PHASER_ALLELECLUSTERING_H
#define ALGO_PHASER_ALLELECLUSTERING_H

#include <cstdint>
#include <vector>

// Clustering of read allele vectors (one value per event of a group: -1
// unknown, 0 the reference, 1-3 an alternate) around a few centers, each a
// candidate haplotype fragment: k-modes with farthest-read seeding.
struct ClusterParam {
    int32_t max_centers = 4;  // most centers the seeding adds up to
    int32_t max_iters = 10;   // most refinement iterations after each new center
};

typedef std::vector<int32_t> AlleleVector;

// The nearest center of one read (-1 when several are equally near, or
// without centers) and its mismatch count to it: positions where both
// values are known and differ.
void nearestCenter(const AlleleVector& read, const std::vector<AlleleVector>& centers, int32_t& nearest,
                   int32_t& distance);

class AlleleClustering {
public:
    // The whole procedure over at least one read: centers is emptied first;
    // nearest and distance get one entry per read.
    static void cluster(const ClusterParam& param, const std::vector<AlleleVector>& reads,
                        std::vector<AlleleVector>& centers, std::vector<int32_t>& nearest,
                        std::vector<int32_t>& distance);
    static void assign(const std::vector<AlleleVector>& reads, const std::vector<AlleleVector>& centers,
                       std::vector<int32_t>& nearest, std::vector<int32_t>& distance);
    // Each center becomes the majority of its reads' known values (the
    // smallest value on ties, 0 where none of them knows the value).
    static void updateCenters(const std::vector<AlleleVector>& reads, std::vector<AlleleVector>& centers,
                              const std::vector<int32_t>& nearest);
    // Update and assign until the summed distance no longer falls below its
    // value before the first round, at most max_iters rounds.
    static void refine(const ClusterParam& param, const std::vector<AlleleVector>& reads,
                       std::vector<AlleleVector>& centers, std::vector<int32_t>& nearest,
                       std::vector<int32_t>& distance);
};

#endif
