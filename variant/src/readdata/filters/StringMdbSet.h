#ifndef READDATA_STRINGMDBSET_H
#define READDATA_STRINGMDBSET_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <lmdb.h>

#include "readdata/filters/StringSet.h"

// A name set kept in one LMDB data file (no sub-directory, no lock file),
// each name a key with an empty value. Mode "r" opens an existing file for
// lookups, which many threads may run at once; "w" builds or extends a file
// through a writable memory map of mapSize bytes, doubled whenever it fills,
// from one thread at a time; any other mode is writable without the
// writable map. Every failed LMDB call prints the call and the library's
// text, then throws RuntimeError "mdb failed" naming the file.
class StringMdbSet : public StringSetBase {
public:
    static const size_t kDefaultMapSize = 10485760;

    StringMdbSet(const char* path, const char* mode = "r", size_t mapSize = kDefaultMapSize);
    ~StringMdbSet() override;
    StringMdbSet(const StringMdbSet&) = delete;
    StringMdbSet& operator=(const StringMdbSet&) = delete;

    bool contains(const char* name) const override;
    size_t size() const override;
    // One write transaction per name. The empty name is refused by the
    // store and skipped.
    bool add(const char* name) override;

    // Closes the file; later calls other than close() are not allowed.
    void close();
    // Doubles the map (mode "w") and reopens, keeping the contents.
    void grow();
    const std::string& path() const { return path_; }
    size_t mapSize() const { return mapSize_; }

private:
    void open();
    // Prints the failed call and throws.
    [[noreturn]] void fail(int line, const char* call, int rc) const;

    // Mode "r": a read transaction per thread, begun at its first lookup
    // and ended at close (a transaction per lookup costs an allocation).
    MDB_txn* readTxn() const;

    MDB_env* env_ = nullptr;
    MDB_dbi dbi_ = 0;
    bool readOnly_ = false;
    uint64_t id_ = 0;  // tells this opening from any other in a thread's cache
    mutable std::mutex readersMutex_;
    mutable std::vector<MDB_txn*> readers_;
    std::string path_;
    std::string mode_;
    size_t mapSize_;
};

#endif
