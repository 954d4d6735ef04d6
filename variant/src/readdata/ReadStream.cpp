/*
 * Reads records from one file handle, turning read errors into exceptions, and orders records by
 * an aux tag for merging.
 */
#include "readdata/ReadStream.h"

#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"

ERROR_FORMATS("Failed to read %s: %s off %ld\n");

int BamStream::readHeader() {
    return handle_->readHeader();
}

bam_header_t* BamStream::header() {
    return handle_->header();
}

int BamStream::next(bam1_t*& b) {
    ensure(b);
    int r = handle_->bam_read1(b);
    if (r < 0)
        throw RuntimeError(format_error("Failed to read %s: %s off %ld\n", handle_->path().c_str(), handle_->errorText(),
                                        (long)handle_->tell()));
    if (r == 0) return 0;
    bam1_aux_del_pg(b);
    return 1;
}

bool BamTagLess::operator()(const bam1_t* a, const bam1_t* b) const {
    const char* va = bam1_aux2Z(bam1_aux_get(a, tag_));
    const char* vb = bam1_aux2Z(bam1_aux_get(b, tag_));
    if (!va || !vb) {
        // Exactly one record has the tag; the tagged one counts as greater and so is delivered
        // later.
        if (va || vb) return va != nullptr;
    } else if (int c = strcmp(va, vb)) {
        return c > 0;
    }
    if (int c = strcmp(bam1_qname(a), bam1_qname(b))) return c > 0;
    const int pair = BAM_FREAD1 | BAM_FREAD2;
    // READ1 is 0x40 and READ2 0x80, so the larger masked value marks the record delivered later.
    return (a->core.flag & pair) > (b->core.flag & pair);
}
