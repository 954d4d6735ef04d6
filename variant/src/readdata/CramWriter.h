#ifndef READDATA_CRAMWRITER_H
#define READDATA_CRAMWRITER_H

#include <array>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/CramCodec.h"
#include "readdata/CramContainer.h"
#include "readdata/ReadWriter.h"

class FAHandle;
class IOHandle;

// What a CRAM part leaves for the merge: its containers, whose bodies are in
// the part file, with their index lines.
class CramData : public WriterDataImpl {
public:
    std::vector<CramContainerData> containers;
    int64_t heldBytes() const override;
};

// The cram_write_options of a writer, checked. Throws InvalidArgument with
// "cram_write_options: ..." messages.
struct CramWriteOptions {
    CramEncodeSettings encode;
    int64_t basesPerContainer = 10485760;
    std::string indexFile;  // output_index_file
    bool hasIndexFile = false;
    static CramWriteOptions parse(const std::map<std::string, std::string>& options);
    // What the writers refuse when opened, checked before any file exists:
    // bad options, no reference without no_ref. Throws InvalidArgument.
    static void checkOutput(const std::map<std::string, std::string>& options, const FAHandle* reference);
};

// Writes records into a CRAM file, or a shard part of one. Records are cut
// into containers (at a contig change unless multi_ref_per_slice, at
// bases_per_container bases, or when the container is full). The containers
// of a file or part go in order through one long-lived encoder, which keeps
// the block methods it learned on the first ones (two short ones, where the
// settings allow), on the pool when there is one (at most 32 batches
// waiting), and are written in order. A cut by bases
// ends that encoder and the next container starts a fresh one; so the bytes
// depend on the records only, never on the thread count.
class CramWriter : public ReadWriter {
public:
    // Throws InvalidArgument for bad options.
    CramWriter(const std::string& path, FAHandle* reference, const std::map<std::string, std::string>& options);
    ~CramWriter() override;

    void open(const char* path, bam_header_t* header, int writeHeader, int writeIndex) override;
    int doneBam() override;
    int write(bam1_t* b) override;
    bool writesRecordsAsGiven() const override { return true; }
    void setThreads(thread_coop* pool) override;

    // Window of containers in flight for a pool of n threads.
    static int windowFor(int threads) { return threads < 1 ? 1 : (threads > 32 ? 32 : threads); }


private:
    struct Batch;
    // finish: the encoder closes its open container after these records.
    int flush(bool finish = false);
    int finishOldest();
    int putNow(CramCodec::Record& r, const bam1_t* b);
    void drain();
    void closeOutput();
    int fail(int code, const std::string& text);

    FAHandle* reference_;
    CramWriteOptions opts_;
    std::unique_ptr<CramEncoder> encoder_;
    IOHandle* out_ = nullptr;
    int64_t pos_ = 0, counter_ = 0;
    std::vector<CramIndexEntry> entries_;
    std::unique_ptr<CramData> part_;
    int nRef_ = 0;
    int lastTid_ = -2;
    size_t lastBytes_ = 0, lastCount_ = 0;  // of the largest batch so far
    int64_t streamCount_ = 0;  // records given to the current stream
    int64_t learn_ = 0;        // records of each of its two short containers
    thread_coop* pool_ = nullptr;
    std::unique_ptr<Batch> current_;
    std::deque<std::unique_ptr<Batch>> pending_;
    // An encoder stream with the batches given to it, encoded in order (one
    // task at a time); a stream ends at a cut the encoder would not make.
    struct Strand;
    std::shared_ptr<Strand> strand_;  // the stream records go to, if open
};

// Assembles the CRAM output from shard parts: header with M5 checksums, then
// every part's containers in shard order with their final record counters,
// block data copied undecoded from the part file, then the end-of-file
// container. The index is written only once the output closed cleanly.
class ParallelCramWriter : public ParallelReadWriter {
public:
    ParallelCramWriter(const std::string& path, FAHandle* reference,
                       const std::map<std::string, std::string>& options);
    ~ParallelCramWriter() override;

    void open(bam_header_t* header) override;
    void add(Result* part) override;
    void close() override;

private:
    FAHandle* reference_;
    CramWriteOptions opts_;
    IOHandle* out_ = nullptr;
    int64_t pos_ = 0, counter_ = 0;
    int nRef_ = 0;
    std::vector<CramIndexEntry> entries_;
    bool failed_ = false;
    std::shared_ptr<void> refs_;
};

// The output header text with M5 on every @SQ line (unless no_ref); throws
// RuntimeError naming the output.
std::string cramOutputHeader(const std::string& path, const bam_header_t* header, FAHandle* reference,
                             const CramEncodeSettings& s);
// Writes the .crai/.bai of a finished CRAM output.
void writeCramIndex(const std::string& path, int nRef, const CramWriteOptions& o,
                    const std::vector<CramIndexEntry>& entries);

#endif
