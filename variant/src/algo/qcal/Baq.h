#ifndef ALGO_QCAL_BAQ_H
#define ALGO_QCAL_BAQ_H

#include <cstdint>
#include <vector>

// Base alignment quality: a banded glocal profile HMM (match, insertion and
// deletion states) run forward and backward over a read and its reference
// window; per read base the most probable state and the quality of that
// placement. The matrices are kept and only grown between reads.
class BaqModel {
public:
    static constexpr double kGapOpen = 0.0001;
    static constexpr double kGapExtend = 0.1;
    static constexpr int kBandWidth = 7;
    static constexpr int kMinBaseQual = 4;

    // ref/query are letters (case ignored; not ACGT emits 1), quals the
    // query's base qualities (above 93 taken as 93). state[i] is
    // (ref index << 2) | (0 match, 1 insertion), -1 when nothing; bq[i] the
    // base's alignment quality. False for an empty reference or query.
    bool compute(const char* ref, int lref, const char* query, int lquery, const uint8_t* quals, int* state,
                 uint8_t* bq);

private:
    std::vector<double> f_, b_, s_;
    std::vector<uint8_t> ref_, query_;
    std::vector<double> qerr_;
};

#endif
