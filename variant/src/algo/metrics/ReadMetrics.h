#ifndef ALGO_METRICS_READMETRICS_H
#define ALGO_METRICS_READMETRICS_H

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/Contig.h"

class BAMRead;
class Read;

// Accumulator of one metric over reads. Engines make one per shard, the
// stage adds the shard's instances into its own and writes the tables.
class ReadMetrics {
public:
    virtual ~ReadMetrics() {}
    // window holds the reference of the read's contig from windowStart on
    // (NUL bytes where none was read); it covers the read's aligned span.
    virtual void handleRead(const Read* read, const std::string& window, Locus windowStart) = 0;
    // mate: the read's mate when it was fetched in the same step, else null.
    virtual void handleReadWithMate(const Read* read, const Read* mate, const std::string& window,
                                    Locus windowStart) {
        handleRead(read, window, windowStart);
    }
    // Metrics that override handleReadWithMate say so, so that the engine
    // pairs mates only for them.
    virtual bool usesMate() const { return false; }
    // other is an instance of the same class.
    virtual void merge(const ReadMetrics* other) = 0;
    virtual void clear() = 0;
    virtual void finalize() = 0;
    virtual int getNumTables() const = 0;
    // Exactly getNumTables() header lines / row lists, lines without ends.
    virtual void getTitles(std::vector<std::string>& titles) const = 0;
    virtual void getTextOutputs(std::vector<std::vector<std::string>>& lines) const = 0;
    virtual int64_t getReadCount() const = 0;
};

// Makes empty instances of one metric class with the stage's settings; it
// outlives every instance it made.
class ReadMetricsFactory {
public:
    virtual ~ReadMetricsFactory() {}
    virtual ReadMetrics* create() = 0;
};

// The read is stored without base qualities (BAM's 0xff fill).
inline bool readWithoutQuals(int len, const uint8_t* quals) { return len > 0 && quals[0] == 0xff; }

#endif
