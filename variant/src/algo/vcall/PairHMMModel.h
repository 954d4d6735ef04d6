#ifndef ALGO_PHMM_PAIRHMMMODEL_H
#define ALGO_PHMM_PAIRHMMMODEL_H

#include <cstdint>
#include <map>
#include <string>

#include "algo/vcall/PairHMM.h"

// Turns a read clip into the per-position qualities an engine needs and
// post-processes the read's row of log10 likelihoods. Configured once, then
// shared read-only by every computing thread: setupRead writes only the
// engine, postProcessRow only the row.
class PairHMM::Model {
public:
    using Params = std::map<std::string, double>;

    // Applies the settings it knows; false after one message per rejected
    // value on standard error (the rejected field keeps its value).
    virtual bool setParams(const Params& params) = 0;
    virtual ~Model() = default;
    // Bytes of engine scratch for reads up to maxReadLength.
    virtual int scratchSize(int maxReadLength) const = 0;
    // Calls setReadPosition for positions 0..n-1 and returns n.
    virtual int setupRead(const ReadClip& clip, Engine* engine, bool debug) const = 0;
    virtual void postProcessRow(const ReadClip& clip, double* row, int haplotypes, int refIndex) const = 0;
};

// Validated settings. A rejected value leaves the field alone, writes its
// message to standard error and clears ok. NaN is rejected everywhere.
void getUInt8Param(const PairHMM::Model::Params& params, const char* name, uint8_t& field, bool& ok);
void getIntParam(const PairHMM::Model::Params& params, const char* name, int32_t& field, bool& ok);
void getDoubleParam(const PairHMM::Model::Params& params, const char* name, double& field, bool& ok);

// The debug line of a read set-up: name, clip span, then the n bases and the
// three quality strings (base qualities written as quality + 33).
void dumpReadSetup(const ReadClip& clip, int n, const uint8_t* bases, const uint8_t* quals,
                   const uint8_t* ins, const uint8_t* del);

#endif
