#ifndef ALGO_QCAL_ALIGNQUALBASE_H
#define ALGO_QCAL_ALIGNQUALBASE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/qcal/Baq.h"

class Read;

// One count cell of recalibration statistics (32 bytes, also the cell of
// the partial table file).
struct QCalDataUnit {
    double estimatedQ;     // estimated reported quality
    double empiricalQ;     // -1: not computed
    int64_t observations;
    int64_t errors;        // fixed point, 24 fractional bits
};
static_assert(sizeof(QCalDataUnit) == 32, "QCalDataUnit is a 32-byte file cell");

// The recalibration arguments recorded in every table.
struct QCalArguments {
    int32_t qualityCap = 93;
    std::string binaryTagName;
    std::vector<std::string> covariate;
    std::string defaultPlatform;
    int8_t deletionsDefaultQuality = 45;
    std::string forcePlatform;
    uint32_t indelsContextSize = 3;
    int8_t insertionsDefaultQuality = 45;
    int8_t lowQualityTail = 2;
    int32_t maximumCycleValue = 500;
    uint32_t mismatchesContextSize = 2;
    int8_t mismatchesDefaultQuality = -1;
    bool noStandardCovs = false;
    uint32_t quantizingLevels = 16;
    double priorQuality = -1.0;
    bool runWithoutDbsnp = false;
    int32_t preservedQualityThreshold = 6;
    int32_t keepFileQuantization = 0;
    uint8_t tailThreshold = 2;

    bool operator==(const QCalArguments& o) const;
};

// Everything one collecting task counts: the step's reference, known sites
// and a range of reads (QualCal's engine prepares it).
struct QCalStepInput {
    uint32_t regionStart = 0;  // smallest read start of the step
    uint32_t refEnd = 0;       // end of the usable reference
    const char* ref = nullptr; // upper-case bases from the fetch start
    uint32_t refOffset = 0;    // offset of regionStart in ref
    const std::vector<std::pair<int32_t, int32_t>>* knownSites = nullptr;  // relative to regionStart
    Read* const* reads = nullptr;
    size_t nreads = 0;
    uint32_t contigLength = 0;
    const std::vector<int32_t>* rgMap = nullptr;  // input read-group index -> id or -1
};

// The recalibration core: arguments, read-group registry, covariate keys,
// per-read-group count tables, merging and the Bayesian empirical quality.
// One thread uses an object at a time.
class AlignQualBase {
public:
    enum { EVENT_M = 0, EVENT_I = 1, EVENT_D = 2, NUM_EVENTS = 3 };
    static constexpr int kNumQuals = 94;
    static constexpr int kMinCountedQual = 6;
    static constexpr int kNoTagQualIndex = 78;  // '-' + 33: quality 45
    static constexpr int64_t kErrorOne = 1 << 24;

    // Tables come straight from the system as zero pages, so that a
    // counting copy's memory grows only with the cells its reads touch.
    struct TableFree {
        size_t bytes = 0;
        void operator()(QCalDataUnit* p) const;
    };
    typedef std::unique_ptr<QCalDataUnit[], TableFree> Table;
    typedef std::vector<Table> TableVector;
    // A table of `cells` zero cells.
    static Table newTable(uint32_t cells);

    struct ReadGroupKey {
        int platform;  // -1: not supported
        std::string key;
    };

    // The layout of a count table; derived from the arguments.
    struct Shape {
        uint32_t qualCells = kNumQuals;
        uint32_t blockCells[NUM_EVENTS] = {0, 0, 0};
        uint32_t minCountedQual = kMinCountedQual;
        uint32_t contextCellsM = 0;
        uint32_t contextCellsID = 0;
        int32_t cycleLow = 0;
        int32_t cycleHigh = 0;
        bool operator==(const Shape& o) const;
    };

    // Span and windows of an aligned read (prepareRead).
    struct ReadSpan {
        uint32_t refStart = 0, refEnd = 0;   // aligned span
        uint32_t winStart = 0, winEnd = 0;   // BAQ reference window
        uint32_t winNeedEnd = 0;             // refEnd + 3 (+ trailing insertion)
        bool gapped = false;
        int cigarLength = 0;                 // converted operations
    };

    AlignQualBase();
    ~AlignQualBase();
    AlignQualBase(const AlignQualBase&) = delete;
    AlignQualBase& operator=(const AlignQualBase&) = delete;

    // A worker copy: defaults, the master's M, read groups and names; no
    // tables. It becomes a counting copy.
    void cloneSettings(const AlignQualBase& master);

    // Rebuilds the cycle keys and the shape for a new maximum cycle.
    void setMaxCycle(int maxCycle);
    // Recomputes the shape after the context sizes or M changed.
    void initTables();

    // Registers a read group (name non-null; unit and platform may be null).
    void getRGId(const char* name, const char* unit, const char* platform);
    // Id of a registered read group, -1 when unknown.
    int getRGId(const char* name, const char* unit, const char* platform) const;
    int addReadGroupKey(const std::string& key, int platform);

    // Adds the tables (indexed by id) into this object's; takes over a table
    // for an id without one. The incoming entries are cleared.
    void mergeTables(TableVector& tables);
    // Adds a counting copy's tables (see cloneSettings) into this object's.
    void mergeFrom(AlignQualBase& other);

    // Allocated table of an id: cells zero but empiricalQ -1 (not
    // computed), or all zero in a counting copy, whose tables only ever
    // add their counts into another object's.
    QCalDataUnit* table(int id);

    // Counting (collecting side).
    static ReadSpan prepareRead(const Read& read, uint32_t contigLength, std::vector<std::pair<int, int>>* cigar);
    void collectReads(const QCalStepInput& in);

    // Substitution, insertion and deletion flags of the aligned part (len
    // bases) along its operations; ref holds [refStart, refEnd).
    static void countEvents(const std::pair<int, int>* op, const std::pair<int, int>* opEnd, const char* bases,
                            int len, const char* ref, int64_t refStart, int64_t refEnd, int64_t pos, bool reverse,
                            int* flags[NUM_EVENTS], int nevents[NUM_EVENTS]);
    // Errors of one event kind with each uncertain block's events spread
    // evenly over the block's window.
    static void fractionalErrors(const uint8_t* uncertainty, int len, const int* flags, double* out);

    // Writes the text table (binary false) or the partial table (binary
    // true); an empty path writes nothing. Failures throw and remove a cut
    // regular file.
    void writeTable(const std::string& path, bool binary);

    // Block offsets inside a table.
    uint32_t blockStart(int event) const {
        return event == 0 ? 0 : event == 1 ? shape.blockCells[0] : shape.blockCells[0] + shape.blockCells[1];
    }
    uint32_t contextK(int event) const { return event == 0 ? args.mismatchesContextSize : args.indelsContextSize; }
    uint32_t contextStride(int event) const { return (1u << (2 * contextK(event))) + 1; }
    uint32_t cycleStride() const { return 2u * args.maximumCycleValue + 2; }
    uint32_t contextOffset(int event) const { return 1 + kNumQuals; }
    uint32_t cycleOffset(int event) const {
        return 1 + kNumQuals + (event == 0 ? shape.contextCellsM : shape.contextCellsID);
    }

    QCalArguments args;
    Shape shape;
    uint32_t tableCells = 0;  // T
    std::vector<ReadGroupKey> rgList;
    std::map<std::string, int> keyIds;
    std::map<std::string, std::vector<std::string>> keyNames;
    std::map<std::string, int> platformTexts;
    TableVector tables;
    std::vector<int32_t> cycleKeyTable;

private:
    struct Work;
    void countRead(Read& read, int id, const QCalStepInput& in, const ReadSpan& span);
    void maskKnownSites(const QCalStepInput& in, const ReadSpan& span, uint32_t readPos, int nbases);
    std::unique_ptr<Work> work_;
    bool countingCopy_ = false;
};

// Empirical quality of a cell (errors already scaled to whole errors).
double bayesianEmpiricalQuality(int64_t observations, int cap, double reported, double errors);
// Platform id of a text: -1 (with a warning) for a null, SOLID or unknown text.
int recognisePlatform(const char* text, std::map<std::string, int>* seen);
// The same search without warning or recording.
int lookupPlatform(const char* text);
// "PU" + unit, "RG" + name, or the bare name for PACBIO.
std::string makeReadGroupKey(const char* name, const char* unit, int platform);

#endif
