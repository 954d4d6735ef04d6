#ifndef READDATA_READWRITER_H
#define READDATA_READWRITER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class FAHandle;
class thread_coop;
struct bam1_t;
struct bam_header_t;

// What a single-stream writer collected about one finished file that the
// parallel writer needs to append it (index data with part-relative offsets).
class WriterDataImpl {
public:
    virtual ~WriterDataImpl() {}
    // Bytes of the part held in memory rather than in its file.
    virtual int64_t heldBytes() const { return 0; }
};

// Writes aligned records to one file at a time, in order, optionally building
// the index while it writes.
//
// Calling order per file: open, setThreads (optional, after every open),
// write..., doneBam, then takeIndexData in part mode. Two modes:
//   whole file: open(path or null, header, 1, 1): header written, index saved;
//   shard part: open(part, header, 0, 1): no header, index data with offsets
//               relative to the part, handed over by takeIndexData().
class ReadWriter {
public:
    ReadWriter(const std::string& path, const std::map<std::string, std::string>& options);
    virtual ~ReadWriter();
    ReadWriter(const ReadWriter&) = delete;
    ReadWriter& operator=(const ReadWriter&) = delete;

    // Null path: the writer's own path.
    virtual void open(const char* path, bam_header_t* header, int writeHeader, int writeIndex);
    // A shard part, as open(makePath(), header, 0, 1); a writer may keep a
    // small part in memory instead and call makePath (at most once, before
    // doneBam returns) only when the part outgrows it. currentPath stays
    // empty for a part that never got a file.
    virtual void openPart(bam_header_t* header, const std::function<std::string()>& makePath);
    // Finishes the current file: 0, or -1 with errorCode()/errorText() set.
    virtual int doneBam() = 0;
    // 0, or -1 with errorCode()/errorText() set.
    virtual int write(bam1_t* b) = 0;
    // True when write neither changes the record nor reads its cached end,
    // so a caller may hand over a record it does not own.
    virtual bool writesRecordsAsGiven() const { return false; }
    // Compresses on the pool from now on (for the current file).
    virtual void setThreads(thread_coop* pool) = 0;
    virtual int errorCode() const { return errCode; }
    virtual const char* errorText() const { return errText.c_str(); }

    // The finished part's index data; the caller owns it.
    WriterDataImpl* takeIndexData() {
        WriterDataImpl* d = indexData;
        indexData = nullptr;
        return d;
    }

    // "bam" (any case) gives the BAM writer. Throws InvalidArgument for
    // "cram" (not in this build) and for any other word.
    static ReadWriter* create(const std::string& path, FAHandle* reference,
                              const std::map<std::string, std::string>& options, const std::string& format);
    // The level of the "bam_compression" option, -1 when absent.
    static int levelOf(const std::map<std::string, std::string>& options);

    std::string path;
    std::string currentPath;
    int writeHeader;
    int writeIndex;
    int level;
    WriterDataImpl* indexData;
    std::map<std::string, std::string> options;
    int errCode;
    std::string errText;
};

// Builds one output file from part files that workers wrote independently,
// appended strictly in shard order from a single thread. Failures throw.
class ParallelReadWriter {
public:
    // One finished part: its file and index data (owned).
    class Result {
    public:
        Result() : data(nullptr) {}
        Result(const std::string& p, WriterDataImpl* d) : partPath(p), data(d) {}
        virtual ~Result() { delete data; }
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        int64_t heldBytes() const { return data ? data->heldBytes() : 0; }
        std::string partPath;  // empty: the part is all in data
        WriterDataImpl* data;
    };

    ParallelReadWriter(const std::string& path, const std::map<std::string, std::string>& options);
    virtual ~ParallelReadWriter() {}
    ParallelReadWriter(const ParallelReadWriter&) = delete;
    ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;

    virtual void open(bam_header_t* header) = 0;
    // Takes ownership of the part and deletes it (and its file) once appended.
    virtual void add(Result* part) = 0;
    virtual void close() = 0;

    // Where scratch files of the writer go (the run's private directory);
    // empty: next to the output.
    void setTempDir(const std::string& dir) { tempDir = dir; }
    // Pool for compression work of the writer's own (null: none).
    void setThreads(thread_coop* p) { pool = p; }

    static ParallelReadWriter* create(const std::string& path, FAHandle* reference,
                                      const std::map<std::string, std::string>& options,
                                      const std::string& format);

    std::string path;
    int level;
    std::map<std::string, std::string> options;
    std::string tempDir;
    thread_coop* pool = nullptr;
};

#endif
