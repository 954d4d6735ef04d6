#ifndef READDATA_CRAMREF_H
#define READDATA_CRAMREF_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

class FAHandle;
class thread_coop;

// Reference bases for CRAM coding, cached per reference FASTA: short ranges
// fetched on demand and kept while referenced, or whole contigs loaded in
// the background in 16 MiB pieces. One registered object per FAHandle; each
// thread works on its own copy (dup), which shares the whole contigs.
class CramRef {
public:
    struct Settings {
        int cacheSize = 16;          // cram_ref_cache_size
        int lenMin = 16384;          // cram_ref_cache_len_min
        int totalLenMax = 0;         // cram_ref_cache_total_len_max
        int dumpStat = 0;            // cram_dumpstat
        int preload = 0;             // cram_ref_preload
    };
    struct Counters {
        int64_t gets = 0, getLength = 0, reads = 0, readLength = 0, purges = 0;
    };

    ~CramRef();
    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;

    // A copy over its own copy of the FASTA handle, destroyed with this one.
    CramRef* dup();

    // Bases [start0, end) of a contig (0-based, end exclusive), valid until
    // released. whole (or preloading) serves the whole contig instead; then
    // *loaded (when given) receives the bases loaded so far (at least end).
    // Null when the FASTA fetch fails. Throws RuntimeError for an unknown
    // contig, a missing reference, a range past the contig end of a whole
    // contig or a failed whole-contig load.
    char* get(const char* contig, int start0, int end, int whole, int* loaded);
    char* get_full(const char* contig, int start0, int end, int* loaded);
    // Releases a pointer from get(); others (and null) are ignored.
    void release(char* p);

    Counters counters() const;
    size_t rangeCount() const;
    int64_t cachedLength() const;

    // The registered object of a FASTA handle, made on first use.
    static CramRef* forReference(FAHandle* fa);
    // Destroys the registered object of a FASTA handle, if any.
    static void drop(FAHandle* fa);
    // Pool of the whole-contig loaders; non-null also turns preloading on.
    static void setPreloadPool(thread_coop* pool);
    static Settings& settings();
    // Reads the settings from the environment (done once at start-up).
    static void loadSettings();
    // The statistics table, one line per reference path.
    static void dumpStats(FILE* out);

private:
    struct RefRange {
        std::string name;
        int whole = 0;
        int tid = 0;
        int refcount = 0;
        int start = 0, end = 0, length = 0;
        char* bases = nullptr;
        bool failed = false;  // whole contigs: the load failed
    };
    typedef std::tuple<int, int, int> Key;

    CramRef(FAHandle* fa, bool ownsReference, CramRef* parent);
    void lookup(const char* contig, int& tid, uint32_t& length) const;
    void purge();
    void dropRange(std::map<Key, RefRange*>::iterator it);
    void startLoaders();
    void preload();
    void queueContig(RefRange* r);
    void load();
    void stopLoaders();

    std::string name_;
    Counters counters_;
    FAHandle* reference_;
    bool ownsReference_;
    mutable std::mutex lock_;
    std::mutex fetchLock_;
    int64_t cachedLength_ = 0;
    std::set<CramRef*> clones_;
    std::map<Key, RefRange*> ranges_;
    std::multimap<char*, RefRange*> handedOut_;
    CramRef* parent_;
    bool loading_ = false;
    std::condition_variable progress_;
    std::vector<RefRange*> contigs_;
    // Load queue.
    std::mutex queueMutex_;
    std::condition_variable notEmpty_;
    std::deque<RefRange*> queue_;
    bool closed_ = false;
    std::vector<std::future<void>> loaders_;
    std::vector<std::thread> privateLoaders_;
    int contigsLoaded_ = 0;
};

// The codec's side: 1-based start, 1-based inclusive end.
char* get_ref(CramRef* handle, const char* contig, int start, int end, int whole, int* length);
void free_ref(CramRef* handle, char* p);

#endif
