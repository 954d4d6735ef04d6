// Reads a VCF (plain or bgzip), parses every record into one reused
// VariantContext and writes header and records back (bgzip for ".gz"):
//   vcf_rewrite IN OUT
#include <cstdio>
#include <cstdlib>

#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    IOHandle* in = IOHandle::open_maybe_bgzf(argv[1], "r");
    IOHandle* out = IOHandle::open_maybe_bgzf(argv[2], "w");
    if (!in || !out) {
        std::fprintf(stderr, "cannot open input or output\n");
        return 1;
    }
    VCFHeader h;
    if (!h.read(in, argv[1])) {
        std::fprintf(stderr, "%s", h.errorText().c_str());
        return 1;
    }
    h.write(out);
    VariantContext vc;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    long lineNo = 0, bad = 0;
    while ((n = IOHandle::getline(in, &buf, &cap, '\n')) > 0) {
        ++lineNo;
        if (!vc.parse(buf, n, h)) {
            if (++bad <= 5) std::fprintf(stderr, "malformed record %ld\n", lineNo);
            continue;
        }
        vc.write(out, h.samples);
    }
    std::free(buf);
    int rc = n < 0 || out->error() ? 1 : 0;
    if (out->close() < 0) rc = 1;
    in->close();
    delete in;
    delete out;
    return rc || bad ? 1 : 0;
}
