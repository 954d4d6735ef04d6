#ifndef ALGO_QCAL_READQUALCAL_H
#define ALGO_QCAL_READQUALCAL_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/qcal/AlignQualBase.h"

class IOHandle;
class Read;
class thread_coop;

// One loaded recalibration table. init() reads the text table into raw
// tables; the load turns each read group's raw tables into three dense byte
// tables (M, I, D) whose cells hold the final quality of every reported
// quality, context and cycle, so recalibrating a base is one lookup. A raw
// object only reads the file (plot rows).
class ReadQualCal {
public:
    enum MUTATION { MISMATCH = 0, INSERTION = 1, DELETION = 2 };
    struct DimensionIndex {
        uint8_t lo = 255, hi = 0;
    };
    // Largest total of the dense tables of one file, in bytes.
    static constexpr int64_t kMaxDenseBytes = int64_t(1) << 30;

    ReadQualCal(const std::string& path, bool raw);
    ~ReadQualCal();
    ReadQualCal(const ReadQualCal&) = delete;
    ReadQualCal& operator=(const ReadQualCal&) = delete;

    // Settings, before init.
    void setQuantizationLevels(const std::vector<int>& levels);
    QCalArguments args;
    bool roundingDown = false;

    // Reads the file; without deferral (and not raw) also loads it. Throws
    // InvalidArgument naming the file when it cannot be read (the reader has
    // printed the reason), RuntimeError for an over-long line.
    void init(bool deferred);
    // Index of a read group; with a platform text also records its platform
    // id. -1 when the table does not know the group or the platform.
    int setReadGroupPlatform(const std::string& name, const char* platform);
    // Runs a deferred load, in rounds of pool tasks when the pool has more
    // than one thread.
    void delayed_init(thread_coop* pool);
    // Rewrites quals and the BI/BD texts (either may be null) of a read of
    // the group at rgIndex. False, nothing changed, when the table does not
    // apply or the read carries no qualities. Safe from many threads. Given
    // the record's packed bases, the read's letters are not needed.
    bool recalibrateRead(const Read& read, uint8_t* quals, char* bi, char* bd, int rgIndex,
                         const uint8_t* packed = nullptr) const;
    // Appends the plot rows of a raw table, each ending with label.
    void writePlotRows(std::string& out, const std::string& label) const;

    // The reader; prints its messages, false on a format error.
    bool readTable(const std::string& path, char separator, bool raw);

    // Views for checks.
    int readGroupCount() const { return (int)rgIndex_.size(); }
    const std::vector<uint8_t>* denseTable(int rg, int event) const {
        const auto& t = dense_[(size_t)rg * 3 + event];
        return t ? t.get() : nullptr;
    }
    DimensionIndex denseDimension(int rg, int event) const { return denseDims_[(size_t)rg * 3 + event]; }
    int cycleSlots() const { return cycleSlots_; }
    const std::vector<uint8_t>& quantization() const { return qmap_; }
    int64_t rawObservations(const std::string& rg, int event) const;
    int64_t rawErrors(const std::string& rg, int event) const;

    // Re-levels a quantization map to the given levels (0..93).
    static void applyStaticLevels(std::vector<uint8_t>& map, std::vector<int> levels, bool roundDown);

private:
    typedef std::map<std::string, QCalDataUnit> CovMap;
    typedef std::array<std::map<uint8_t, QCalDataUnit>, 3> QualTables;
    typedef std::array<std::map<uint8_t, CovMap>, 3> CovTables;
    struct Line;

    // All three events of a discrete-cycle read from its packed bases.
    void recalibrateDiscrete(const Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd, int rgIndex,
                             const uint8_t* packed) const;
    bool readLine(IOHandle* h, Line& line);
    bool parseArgumentsRow(const Line& line);
    bool parseQuantizedRow(const Line& line, int rows);
    bool parseRecalTable0Row(const Line& line);
    bool parseRecalTable1Row(const Line& line);
    bool parseRecalTable2Row(const Line& line);
    bool checkDenseSize();
    void loadTables();
    // The load's rounds: a dense table's shape and quality levels (listing
    // the qualities with context or cycle rows), one quality's cells, and
    // a read group's new-tag pairs.
    void loadEvent(const std::string& name, int index, int ev, std::vector<int>& fills);
    void fillQuality(const std::string& name, int index, int ev, int q);
    void pairNewTags(int index);
    uint8_t denseCell(double x, int ev) const;

    std::string path_;
    bool raw_;
    bool pending_ = false;
    thread_coop* pool_ = nullptr;
    std::vector<int> levels_;
    bool levelsGiven_ = false;

    std::map<std::string, std::array<std::unique_ptr<QCalDataUnit>, 3>> raw0_;
    std::map<std::string, QualTables> raw1_;
    std::map<std::string, CovTables> rawContext_;
    std::map<std::string, CovTables> rawCycle_;
    std::map<std::string, std::array<DimensionIndex, 3>> dims_;
    int32_t minCycle_ = 2147483647, maxCycle_ = -2147483647;

    std::map<std::string, int> rgIndex_;
    std::vector<int32_t> platform_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> dense_;
    std::vector<DimensionIndex> denseDims_;
    // Per dense table: where each quality's block starts.
    std::vector<std::array<int32_t, 256>> rowOffsets_;
    // Per read group: the BI and BD cells of new tags, BD in the high byte.
    std::vector<std::vector<uint16_t>> newTagPairs_;
    // During the load: per dense table, the level each quality starts from.
    std::vector<std::array<double, 256>> levelOf_;
    std::vector<int32_t> cycleKeyTable_;
    int cycleSlots_ = 1;
    std::vector<uint8_t> qmap_;
    std::vector<int64_t> qcount_;
    std::thread reaper_;
};

#endif
