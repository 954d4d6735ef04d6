#ifndef ALGO_PHMM_PAIRHMM_H
#define ALGO_PHMM_PAIRHMM_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Allele;
struct Interval;
struct ReadClip;
class thread_coop;

// The read-versus-haplotype likelihood calculator of the assembly callers.
// Built once per stage and configured once with setParams; then many pool
// threads fill rows of one read x haplotype matrix of log10 likelihoods at
// once, each on its own per-thread engines.
class PairHMM {
public:
    class Engine;  // PairHMMEngine.h
    class Model;   // PairHMMModel.h

    // The PCR indel error model of the assembly callers' constructors. An
    // enum rather than a bare int so that (gop, gcp) can never select the
    // tumour-normal constructor by accident.
    enum PcrIndelModel { PCR_NONE = 0, PCR_HOSTILE = 1, PCR_AGGRESSIVE = 2, PCR_CONSERVATIVE = 3 };

    // Every constructor checks the "phmm" environment variable first and
    // throws InvalidArgument when it names no engine.
    // IndelModel (the pileup genotyper passes 45 and 10).
    PairHMM(uint8_t gop, uint8_t gcp);
    // HaploModel with the PCR indel model chosen by keyword.
    explicit PairHMM(PcrIndelModel pcrModel);
    // HaploModel with caps loaded from a PCR indel model file (RuntimeError
    // when it cannot be opened).
    explicit PairHMM(const std::string& pcrModelFile);
    // TumorNormalModel; normalSampleIndex -1 when there is no normal sample.
    PairHMM(PcrIndelModel pcrModel, int normalSampleIndex);
    PairHMM(const std::string& pcrModelFile, int normalSampleIndex);
    virtual ~PairHMM();
    PairHMM(const PairHMM&) = delete;
    PairHMM& operator=(const PairHMM&) = delete;

    // Before any computation; false after one message per rejected value.
    bool setParams(const std::map<std::string, double>& params);

    // "name=value[,name=value...]" as given on a command line; an empty text
    // sets nothing, a later name replaces an earlier one. 0 on success, 1
    // when an item lacks '=' or a whole number after it (a trailing comma
    // only when trailingComma is false), 2 when setParams rejects the values.
    int setParamsFromText(const std::string& text, bool trailingComma);

    // Fills rows [begin, end) of result (read-major, one column per
    // haplotype, at the caller's haplotype index). A row whose first cell is
    // NaN on entry is left alone; a NaN there afterwards means the model
    // dropped the read. debugCell: 0 none, < 0 every cell, k > 0 the cell of
    // read-major index k - 1.
    static void computeLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                   const std::vector<Allele>& haplotypes, double* result,
                                   unsigned begin, unsigned end, int debugCell);

    // Gives the calling thread its engine and, for a single-precision
    // choice, the double-precision twin that reruns tiny results.
    static void selectEngines();
    // A new engine for a known name, else null.
    static Engine* createEngine(const char* name);
    // The engine a thread gets when "phmm" is unset.
    static const char* defaultEngineName();
    // "frh, drh, ..." for messages.
    static std::string engineNameList();
    // The calling thread's engines (null until its first computation).
    static Engine* threadEngine();
    static Engine* threadDoubleEngine();
    // Replaces the calling thread's engines (taking ownership; the old ones
    // are deleted). For tests that need engines of known results.
    static void setThreadEngines(Engine* first, Engine* twin);

    Model* model;  // owned, never null

private:
    explicit PairHMM(Model* m);
    static void checkEngineVariable();
};

// Rows of the likelihood matrix per pool job: 0 when the whole matrix is
// computed at once on the calling thread.
size_t likelihoodChunkRows(int chunkSize, size_t nR, size_t nH, bool pool);

// The rows [begin, end) of the likelihood matrix under the "pairhmm" timer:
// one pool job.
void computeLikelihoodChunk(const PairHMM* hmm, const std::vector<ReadClip>& clips,
                            const std::vector<Allele>& haplotypeAlleles, double* matrix, unsigned begin,
                            unsigned end, int debugCell);

// The whole clips x haplotypes matrix: as pool jobs of about chunkSize cells
// when there is a pool and the matrix holds more, else at once on the
// calling thread, which runs pool jobs while it waits. A job's exception is
// rethrown once every job has ended. With trace set the split is reported
// on standard error under that region's name.
void computeLikelihoodMatrix(thread_coop* pool, const PairHMM* hmm, const std::vector<ReadClip>& clips,
                             const std::vector<Allele>& haplotypeAlleles, double* matrix, int chunkSize,
                             int debugCell, const Interval* trace);

#endif
