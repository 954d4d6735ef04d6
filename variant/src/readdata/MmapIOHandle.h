#ifndef READDATA_MMAPIOHANDLE_H
#define READDATA_MMAPIOHANDLE_H

#include <memory>
#include <string>

#include "readdata/MemoryIOHandle.h"

// A local file mapped into memory for reading ("mmap://" paths). Handles made
// by dup() share the mapping.
class MmapIOHandle : public MemoryIOHandle {
public:
    MmapIOHandle(const char* path, const char* mode);

    IOHandle* dup(const char* path = nullptr) override;
    int close() override;
    int64_t mtime() override { return mtime_; }

private:
    struct Mapping;
    std::shared_ptr<Mapping> map_;
    std::string path_;
    int64_t mtime_;
};

#endif
