#ifndef ALGO_QCAL_QUALCALFILTER_H
#define ALGO_QCAL_QUALCALFILTER_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/ReadGroup.h"

class ReadQualCal;

// Applies a recalibration table to every read as it is loaded (base
// qualities, and BI/BD unless indel=false), or with use_oq=true puts back the
// qualities kept in OQ. Registered from this layer over the stand-in that
// the read-filter registry holds for binaries without the stages.
class QualCalFilter : public ReadFilter {
public:
    enum { NO_INDEL = 1, KEEP_OQ = 2, USE_OQ = 4, REMOVE_BI_BD = 8, REMOVE_OQ = 16 };

    explicit QualCalFilter(const std::string& name);
    Read* filter(Read* read) override;
    bool parse(const char* settings) override;
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    int extraSize(const ReadGroup* group, const bam1_t* record) override;
    ReadTransform* clone(FAHandle* reference) const override;
    static void printHelp(const char* name);

    // Prepares the record's tags and recalibrates it: 0 when its buffer kept
    // its size, 1 when it grew in place, 2 when it moved.
    static int recalibrateRecord(ReadQualCal* table, const std::pair<int, int>& rgEntry, int flags, bam1_t* b,
                                 const Read* read);

    ReadQualCal* table = nullptr;  // owned by QualCalTables
    int flags = 0;
};

// Every table of the run and which one applies to each input read group.
class QualCalTables {
public:
    static QualCalTables& instance();
    void add(ReadQualCal* table, int flags);
    bool init(const ReadFileHeader* header, thread_coop* pool);
    int extraSize(const ReadGroup* rg, const bam1_t* b) const;
    std::pair<int, int> entry(const ReadGroup* rg) const {
        return rg && rg->index >= 0 && (size_t)rg->index < rgTables.size() ? rgTables[rg->index]
                                                                            : std::pair<int, int>(-1, -1);
    }
    // Forgets every table (tests build several runs in one process).
    void reset();

    std::vector<std::unique_ptr<ReadQualCal>> tables;
    std::vector<int> tableFlags;
    std::vector<std::pair<int, int>> rgTables;
    bool initialised = false;
};

#endif
