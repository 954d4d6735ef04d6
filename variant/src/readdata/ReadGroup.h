#ifndef READDATA_READGROUP_H
#define READDATA_READGROUP_H

#include <vector>

#include "readdata/Contig.h"

// A read group of the merged input header. The texts point into storage the
// header owns; absent attributes are null.
struct ReadGroup {
    const char* id = nullptr;
    const char* pl = nullptr;
    const char* pu = nullptr;
    const char* sm = nullptr;
    const char* lb = nullptr;
    const char* cn = nullptr;
    int index = -1;                  // position in the merged header's list
    int sampleIndex = -1;            // -1 when the group has no SM
    const char* sampleName = nullptr; // shared by all groups of one sample
    const std::vector<Contig>* contigs = nullptr; // the header's contigs by index

    ReadGroup() = default;
    ReadGroup(const char* id_, int index_) : id(id_), index(index_) {}
};

#endif
