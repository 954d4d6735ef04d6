#ifndef ALGO_CNV_HETSITE_H
#define ALGO_CNV_HETSITE_H

#include <cstdint>
#include <string>
#include <vector>

namespace cnv {

// The read counts at one heterozygous site of the normal sample.
struct HetSite {
    std::string contig;
    uint32_t pos = 0;  // 0-based
    int refCount = 0;
    int altCount = 0;
};

inline bool operator==(const HetSite& a, const HetSite& b) {
    return a.contig == b.contig && a.pos == b.pos && a.refCount == b.refCount && a.altCount == b.altCount;
}

// Reads a het pileup file: "contig<TAB>1-based position<TAB>ref count<TAB>alt
// count" lines in file order, after an optional "CONTIG..." header; '#' lines
// are skipped. Numbers are base-10; a damaged line or a site with no reads is
// refused with the file and line (a site without reads would later be dropped
// by the model and shift every site after it).
std::vector<HetSite> readHetSites(const char* path);

}  // namespace cnv

#endif
