#include "readdata/ReadStream.h"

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
