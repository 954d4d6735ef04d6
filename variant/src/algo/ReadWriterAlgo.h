#ifndef ALGO_READWRITERALGO_H
#define ALGO_READWRITERALGO_H

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "readdata/ReadWriter.h"

class Read;
class ReadFilter;
class ReadHeaderBuilder;
struct bam1_t;
struct bam_header_t;

// The stage "ReadWriter": copies the reads the driver delivers into one
// coordinate-sorted, indexed BAM. Every worker writes each shard to a part
// file; the merger appends the parts in shard order. Also the base of stages
// that rewrite reads on their way out.
class ReadWriterAlgo : public Algo {
public:
    class Engine;
    class Result;

    ReadWriterAlgo(AlgoContext& context, int argc, char** argv);
    ~ReadWriterAlgo() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& context) override;
    bool ignoreNoCoor() const override { return false; }
    void getStats(Stats& stats) override;
    // The output and its index.
    void outputFiles(std::vector<std::string>& out) const override;

    virtual void setCommandLine(int argc, char** argv);
    virtual void addProgramRecord(ReadHeaderBuilder& builder);
    // The read when every output filter keeps it, else null.
    virtual Read* filterRead(Read* read);

    // The CL text of the @PG record: the driver's command line without any
    // "--shard ARG", then " --algo" and the stage's arguments; the output
    // is replaced by QUANDREL_SHARDED_BAM_OUTPUT when "--shard" was given.
    // Credentials are hidden.
    static std::string makeCommandLine(const std::string& driverCommandLine, int argc, char** argv);
    // Lowest start of the reads a step from lower writes (stepMinStart).
    static Locus writeLowerBound(const Shard& shard, Locus lower);

    bam_header_t* outputHeader;
    std::string commandLine;
    std::string outputPath;
    std::string outputFormat;
    std::map<std::string, std::string> writerOptions;
    ParallelReadWriter* parallelWriter;
    uint32_t excludeFlags;
    std::vector<ReadFilter*> outputFilters;

protected:
    // For derived and embedding stages: nothing parsed, all members empty.
    ReadWriterAlgo(AlgoContext& context, const char* name);
    // Set-up checks of the parsed writer options: the compression level,
    // and what a CRAM output needs.
    void checkCompression() const;
    void checkCramOutput() const;
    // Takes the output-writer options every read-writing stage shares
    // (bam_compression, output_format, cram_write_options); false for others.
    bool takeWriterOption(const char* opt, const char* arg);
};

class ReadWriterAlgo::Result : public Algo::Result, public ParallelReadWriter::Result {
public:
    Result(const std::string& part, WriterDataImpl* data) : ParallelReadWriter::Result(part, data) {}
    int64_t size() const override { return Algo::Result::size() + heldBytes(); }
};

class ReadWriterAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, ReadWriterAlgo* algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;
    virtual int writeRead(bam1_t* b);

    ReadWriter* writer;

protected:
    ReadWriterAlgo* stage() const { return static_cast<ReadWriterAlgo*>(algo); }
    // A fresh part file for the current shard.
    std::string partPath() const;
    // Writes the kept reads of the list starting at or after lowerBound.
    void writeList(Locus lowerBound, bool bounded);

    std::list<Read*> reads_;
    bam1_t* scratch_;
};

#endif
