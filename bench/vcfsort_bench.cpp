// Sorts a VCF text file with VcfSorter: bench/vcfsort.sh input out tmpdir linesPerSpill.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VcfSorter.h"

// Opens the input, reads its header, and hands the sorter the contig order, temporary directory
// and input handle before close() ends the run; an unreadable input or header exits with 1.
int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s in.vcf out.vcf.gz tmpdir linesPerSpill\n", argv[0]);
        return 2;
    }
    std::unique_ptr<IOHandle> in(IOHandle::open(argv[1], "r"));
    if (!in) return 1;
    VCFHeader* h = new VCFHeader;
    if (!h->read(in.get(), argv[1])) return 1;
    std::vector<Contig> contigs;
    auto groups = h->getContigs();
    for (const Contig& c : groups.begin()->second) contigs.push_back(c);
    VcfSorter s("bench", contigs, argv[2], size_t(atol(argv[4])), 256);
    s.setTempDir(argv[3]);
    // Passed as a borrowed pointer: in is declared before s, so it is destroyed after it.
    s.addHandle(in.get());
    s.setHeader(h);
    s.close();
    return 0;
}
