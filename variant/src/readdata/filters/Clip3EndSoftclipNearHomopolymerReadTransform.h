#ifndef READDATA_CLIP3ENDSOFTCLIPNEARHOMOPOLYMERREADTRANSFORM_H
#define READDATA_CLIP3ENDSOFTCLIPNEARHOMOPOLYMERREADTRANSFORM_H

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/ReadFilter.h"

// Removes the 3' soft clip of a mapped read when a homopolymer run of at
// least min_hp_len bases lies within max_dist_to_hp aligned bases of it.
class Clip3EndSoftclipNearHomopolymerReadTransform : public ReadFilter {
public:
    explicit Clip3EndSoftclipNearHomopolymerReadTransform(const std::string& name) : ReadFilter(name) {}
    ~Clip3EndSoftclipNearHomopolymerReadTransform() override;
    Read* filter(Read* read) override;
    bool parse(const char* settings) override;
    ReadTransform* clone(FAHandle* reference) const override;
    static void printHelp(const char* name);

    int32_t minHpLen = 10;
    int32_t maxDistToHp = 5;
    int32_t debug = 0;

private:
    std::vector<uint32_t> cigar_;
    bam1_t* scratch_ = nullptr;
};

#endif
