/*
 * Queues slice entries and turns each batch into text lines of the .crai, calls to the .bai
 * builder, or both, depending on the paths picked at construction. The .bai side numbers the
 * slices within a container by comparing each entry with the one before, so entries must arrive in
 * file order. The caller ends with finish(), because destruction alone drops whatever is still
 * queued and does not save the .bai. A null crai_ or builder_ marks an output that is off, dropped
 * or already finished.
 */
#include "readdata/CramIndexHelper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/BamIndex.h"
#include "readdata/GzipHandle.h"
#include "readdata/IOHandle.h"

ERROR_FORMATS("Unknown env %s val %s\n", "Invalid cram index file name %s\n", "Failed to open file %s, %s\n",
              "Failed to write to file %s, %s\n", "CramIndexHelper::merge_one not implemented",
              "CramIndexHelper::merge not implemented");

namespace {

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

void CramIndexHelper::choosePaths(const std::string& cramPath, const char* indexName, std::string& crai,
                                  std::string& bai) {
    // Read once per process, so later changes of the environment have no effect.
    static const char* const kFormat = getenv("CRAM_INDEX_OUTPUT_FORMAT");
    crai.clear();
    bai.clear();
    if (!kFormat || !strcasecmp(kFormat, "BOTH")) {
        crai = cramPath + ".crai";
        bai = cramPath + ".bai";
    } else if (!strcasecmp(kFormat, "CRAI")) {
        crai = cramPath + ".crai";
    } else if (!strcasecmp(kFormat, "BAI")) {
        bai = cramPath + ".bai";
    } else if (strcasecmp(kFormat, "NONE")) {
        throw InvalidArgument(format_error("Unknown env %s val %s\n", "CRAM_INDEX_OUTPUT_FORMAT", kFormat));
    }
    // A given name overrides the environment's choice, but a bad environment value has already
    // thrown by here.
    if (indexName) {
        const std::string name = indexName;
        crai.clear();
        bai.clear();
        if (endsWith(name, ".bai"))
            bai = name;
        else if (endsWith(name, ".crai"))
            crai = name;
        else if (!name.empty())
            throw InvalidArgument(format_error("Invalid cram index file name %s\n", name.c_str()));
    }
}

CramIndexHelper::CramIndexHelper(const std::string& cramPath, int nRef, const char* indexName)
    : cramPath_(cramPath), nRef_(nRef) {
    choosePaths(cramPath, indexName, craiPath_, baiPath_);
    if (!craiPath_.empty()) {
        // Cleared so that a failed open that sets no errno is reported as lack of memory, not with
        // a stale error.
        errno = 0;
        IOHandle* raw = IOHandle::open(craiPath_.c_str(), "wb");
        if (!raw)
            throw RuntimeError(format_error("Failed to open file %s, %s\n", craiPath_.c_str(),
                                            errno ? strerror(errno) : " Out of memory"));
        crai_ = new GzipHandle(raw, GzipHandle::level_from_mode("wb"));
    }
    if (!baiPath_.empty()) {
        bai_ = new BamIndex(baiPath_, nRef);
        bai_->builtHere = true;
        builder_ = new BamIndexHelper(bai_, 0);
    }
}

// After finish() the pointers are null and nothing happens here. The builder goes before the index
// it was given.
CramIndexHelper::~CramIndexHelper() {
    if (crai_) {
        crai_->close();
        delete crai_;
    }
    delete builder_;
    delete bai_;
}

void CramIndexHelper::add(const CramIndexEntry& e) {
    queue_.push_back(e);
    if (queue_.size() > 1023) flush();
}

// Gives up the .bai while the .crai carries on: with builder_ null, flush() and finish() skip the
// .bai steps for the remaining entries.
void CramIndexHelper::dropBai() {
    delete builder_;
    builder_ = nullptr;
    bai_->state = BamIndexBase::STATE_OUT_OF_RANGE;
    bai_->done();
    delete bai_;
    bai_ = nullptr;
}

void CramIndexHelper::flush() {
    for (const CramIndexEntry& e : queue_) {
        if (crai_) {
            char line[128];
            // The file holds 1-based starts, so start 99 is written as 100. Five 32-bit numbers,
            // one 64-bit number and the separators need at most 81 characters, so the line always
            // fits.
            const int n = snprintf(line, sizeof(line), "%d\t%d\t%d\t%ld\t%d\t%d\n", e.refId, e.start + 1, e.span,
                                   (long)e.containerOffset, e.sliceOffset, e.sliceSize);
            if (crai_->write(line, (size_t)n) != n)
                throw RuntimeError(format_error("Failed to write to file %s, %s\n", craiPath_.c_str(), crai_->strerror()));
        }
        if (builder_) {
            // Entries of one multi-reference slice share a sliceOffset and so keep one ordinal. In
            // a container at 1000, slice offsets 200, 200, 900 give ordinals 0, 0, 1 and virtual
            // offsets 65536000, 65536000, 65536001.
            if (e.containerOffset == prevContainer_) {
                if (e.sliceOffset != prevSlice_) {
                    ++ordinal_;
                    prevSlice_ = e.sliceOffset;
                }
            } else {
                prevContainer_ = e.containerOffset;
                prevSlice_ = e.sliceOffset;
                ordinal_ = 0;
            }
            lastVoffset_ = (uint64_t)e.containerOffset << 16 | (uint64_t)ordinal_;
            // A negative start becomes 0 and an empty span counts as one base, so the interval is
            // never empty.
            const uint32_t begin = e.start < 0 ? 0 : (uint32_t)e.start;
            if (builder_->bi_add(e.refId, begin, begin + (uint32_t)(e.span > 0 ? e.span : 1), 0, lastVoffset_,
                                 nullptr) == -2)
                dropBai();
        }
    }
    queue_.clear();
}

void CramIndexHelper::finish() {
    if (finished_) return;
    // Set before any writing, so a call after a failed one does not write again.
    finished_ = true;
    flush();
    if (crai_) {
        const int r = crai_->close();
        // Copied now because the handle that supplies the text is deleted before the throw.
        const std::string why = crai_->strerror();
        delete crai_;
        crai_ = nullptr;
        if (r != 0) throw RuntimeError(format_error("Failed to write to file %s, %s\n", craiPath_.c_str(), why.c_str()));
    }
    if (builder_) {
        // One past the last slice's virtual offset closes the final range.
        builder_->finish(lastVoffset_ + 1, 0);
        delete builder_;
        builder_ = nullptr;
        bai_->done();
        delete bai_;
        bai_ = nullptr;
    }
}

void CramIndexHelper::merge_one() { throw RuntimeError(format_error("CramIndexHelper::merge_one not implemented")); }

void CramIndexHelper::merge() { throw RuntimeError(format_error("CramIndexHelper::merge not implemented")); }
