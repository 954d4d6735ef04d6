#ifndef READDATA_FAHANDLE_H
#define READDATA_FAHANDLE_H

#include <map>
#include <sys/types.h>
#include <memory>
#include <string>
#include <vector>

#include "readdata/Contig.h"

class IOHandle;

// Random access to a reference FASTA through its .fai index. Plain files and
// BGZF-compressed files (with or without a .gzi) are both served. A handle is
// used by one thread at a time; copies share the index and open their own file.
class FAHandle {
public:
    struct Index;  // the .fai table and the BGZF block map, shared by copies

    // Throws RuntimeError when the file or its index cannot be used.
    explicit FAHandle(const char* path);
    FAHandle(const FAHandle& other);
    FAHandle& operator=(const FAHandle&) = delete;
    ~FAHandle();

    // Copies [begin, end) of the contig, upper-cased, into out; the end is
    // clamped to the contig length. Bases written; 0 for an empty or
    // out-of-contig range; -1 for an unknown contig or a read error.
    int fetch(const char* contig, Locus begin, Locus end, char* out);

    // The contigs in .fai order (names live as long as the handle) and
    // name -> position.
    void getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& index) const;

    const char* path() const;
    // The assembly guessed from the first header line, null when none.
    const char* build() const;
    const std::vector<std::string>& contigNames() const;
    // Position in .fai order, -1 when absent.
    int contigIndex(const char* name) const;
    // Length of a contig, 0 when absent.
    uint32_t contigLength(const char* name) const;

private:
    void openData(const std::string& path);
    // pread on the descriptor, or seek and read on a remote handle.
    ssize_t readAt(void* buf, size_t n, uint64_t offset);
    bool readPlain(uint64_t offset, size_t n, char* buf);
    bool readBgzf(uint64_t offset, size_t n, char* buf);
    // The inflated bytes of a block, null on failure.
    const std::vector<char>* loadBlock(size_t block);

    std::shared_ptr<const Index> index_;
    int fd_;
    IOHandle* io_ = nullptr;  // remote data, else null
    std::vector<char> raw_;     // file bytes of the requested range
    std::vector<char> cblock_;  // one compressed BGZF block
    // Recently inflated blocks: callers fetch windows ahead and behind by
    // turns (a stage reading ahead of its calls), which one block thrashed.
    struct Slot {
        long block = -1;
        uint64_t used = 0;
        std::vector<char> bytes;
    };
    static const int kSlots = 4;
    Slot slots_[kSlots];
    uint64_t uses_ = 0;
    void* inflater_;
};

#endif
