/*
 * Turns haplotypes and reads into BAM records, holds them in a heap and writes them in coordinate
 * order. An engine's copy goes through open, addRegion, flush and close for a shard file; the
 * owner opens the final output, takes the shard files through merge in shard order, then closes.
 * Between merges the heap carries records near a shard border over to the next file, while
 * curTid_, heldMaxPos_ and lastRegionEnd_ remember where the previous file stopped. Copies borrow
 * the owner's header, so the owner must outlive them.
 */
#include "algo/vcall/HapBamWriter.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HapRead.h"
#include "algo/vcall/ReadRealigner.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/FileReaper.h"
#include "base/PartialOutput.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/Interval.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadHeaderBuilder.h"
#include "readdata/RealignedRead.h"

ERROR_FORMATS("Failed to read %s: %s\n", "Failed to write to %s: %s\n");

// BAM uses contig -1 for unplaced records, so curTid_ starts at -2: the first record merged then
// counts as a contig change.
HapBamWriter::HapBamWriter(const ReadFileHeader&, ReadHeaderBuilder& builder,
                           const std::map<std::string, std::string>& options)
    : header_(builder.makeBamHeader()), options_(options), writer_(nullptr), shardCopy_(false), curTid_(-2),
      heldMaxPos_(0), lastRegionEnd_(0)
{
}

// A copy starts with an empty heap and no writer whatever the source holds, and a copy of a copy
// is a shard writer too.
HapBamWriter::HapBamWriter(const HapBamWriter& other)
    : header_(other.header_), options_(other.options_), writer_(nullptr), shardCopy_(true), curTid_(-2),
      heldMaxPos_(0), lastRegionEnd_(0)
{
}

HapBamWriter::~HapBamWriter()
{
    for (bam1_t* b : records_) bam1_destroy(b);
    delete writer_;  // an unfinished file gets no index
    if (!shardCopy_ && header_) {
        bam_header_clear(header_);
        free(header_);
    }
}

// Standard heaps keep the largest element on top, so comparing by "comes later" brings the
// earliest record to the front. At one position the forward strand goes before the reverse strand.
bool HapBamWriter::after(const bam1_t* a, const bam1_t* b)
{
    const bam1_core_t& x = a->core;
    const bam1_core_t& y = b->core;
    if (x.tid != y.tid) return x.tid > y.tid;
    if (x.pos != y.pos) return x.pos > y.pos;
    if ((x.flag & 0x10) != (y.flag & 0x10)) return (x.flag & 0x10) != 0;
    int c = strcmp(bam1_qname(a), bam1_qname(b));
    if (c != 0) return c > 0;
    if (x.flag != y.flag) return x.flag > y.flag;
    if (x.qual != y.qual) return x.qual > y.qual;
    if (x.mtid != y.mtid) return x.mtid > y.mtid;
    if (x.mpos != y.mpos) return x.mpos > y.mpos;
    if (x.isize != y.isize) return x.isize > y.isize;
    // Records still equal (the haplotypes of one region) go by their bytes,
    // so that their order does not depend on how many were held at once.
    if (a->data_len != b->data_len) return a->data_len > b->data_len;
    return memcmp(a->data, b->data, size_t(a->data_len)) > 0;
}

void HapBamWriter::open(const char* path)
{
    delete writer_;
    writer_ = nullptr;
    // If open throws, the local owner frees the new writer and writer_ stays null.
    std::unique_ptr<BamWriter> w(new BamWriter(path, options_));
    w->open(path, header_, 1, shardCopy_ ? 0 : 1);
    writer_ = w.release();
    if (!shardCopy_) registerPartialOutput(path);
    curTid_ = -2;
    heldMaxPos_ = 0;
    lastRegionEnd_ = 0;
}

// Takes effect when open next builds a BamWriter from options_.
void HapBamWriter::setCompression(int level) { options_["bam_compression"] = std::to_string(level); }

void HapBamWriter::setThreads(thread_coop* pool)
{
    if (writer_) writer_->setThreads(pool);
}

void HapBamWriter::add(bam1_t* record)
{
    records_.push_back(record);
    std::push_heap(records_.begin(), records_.end(), after);
}

void HapBamWriter::writeOne(bam1_t* b)
{
    if (writer_->write(b) < 0) {
        const std::string& p = writer_->currentPath.empty() ? writer_->path : writer_->currentPath;
        throw RuntimeError(format_error("Failed to write to %s: %s\n", p.c_str(), writer_->errorText()));
    }
}

void HapBamWriter::pop()
{
    // pop_heap moves the top to the back of the vector. The unique_ptr owns it before writeOne
    // runs, so a failed write does not leak the record.
    std::pop_heap(records_.begin(), records_.end(), after);
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(records_.back(), bam1_destroy);
    records_.pop_back();
    writeOne(b.get());
}

// With 80, 99 and 100 held, flush(100) writes 80 and 99. The test looks at position alone, not
// contig, which is why merge drains the heap with INT_MAX before it moves to another contig.
void HapBamWriter::flush(int pos)
{
    while (!records_.empty() && records_.front()->core.pos < pos) pop();
}

void HapBamWriter::close()
{
    ASM_ASSERT(writer_ != nullptr);
    flush(INT_MAX);
    if (writer_->doneBam() < 0) {
        // Path and error text are copied because the writer that holds them is deleted before the
        // throw.
        const std::string p = writer_->currentPath.empty() ? writer_->path : writer_->currentPath;
        const std::string why = writer_->errorText();
        delete writer_;
        writer_ = nullptr;
        throw RuntimeError(format_error("Failed to write to %s: %s\n", p.c_str(), why.c_str()));
    }
    if (!shardCopy_) {
        // No shard part outlives the merged output.
        waitForFileRemovals();
        releasePartialOutput(writer_->path);
    }
    delete writer_;
    writer_ = nullptr;
}

// The region of a record: "A<start>_<end>..." in its "ZH" tag.
static void regionOf(const bam1_t* b, int64_t& start, int64_t& end)
{
    // For "A100_400_H2" strtoll stops at the first underscore, giving start 100, then reads 400 as
    // the end. Without an underscore the end is 0.
    const uint8_t* tag = bam1_aux_get(b, "ZH");
    ASM_ASSERT(tag && "tagAI");
    const char* aiStr = bam1_aux2Z(tag);
    ASM_ASSERT(aiStr && "aiStr");
    ASM_ASSERT(*aiStr == 'A');
    char* rest = nullptr;
    start = strtoll(aiStr + 1, &rest, 10);
    end = *rest == '_' ? strtoll(rest + 1, nullptr, 10) : 0;
}

// Shard files come in shard order. Neighbouring shards may both hold a
// region that straddles their border: the later file's records of a region
// starting before the last region taken are dropped, up to its first
// record of a later region. Records at or past limit may interleave with
// the next shard's, so they wait in the heap; so does any record sorting
// among them.
void HapBamWriter::merge(const char* path, int limit)
{
    ASM_ASSERT(writer_ != nullptr);
    std::unique_ptr<BAMHandle> in;
    try {
        in.reset(BAMHandle::create(path, nullptr, 0));  // reads the header
    } catch (const std::exception& e) {
        // A message that already has the wanted wording (15 characters compared) passes unchanged.
        // Others are wrapped, without their trailing newlines since the format adds its own.
        if (strncmp(e.what(), "Failed to read ", 15) == 0) throw;
        std::string why = e.what();
        while (!why.empty() && why.back() == '\n') why.pop_back();
        throw RuntimeError(format_error("Failed to read %s: %s\n", path, why.c_str()));
    }
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> rec(bam1_init(), bam1_destroy);
    bool accepted = false;
    int64_t lastEnd = 0;
    int32_t lastTid = curTid_;
    int rc;
    for (;;) {
        bam1_t* b = rec.get();
        rc = in->bam_read1(b);
        // The reader may hand back a different record through b. The old pointer is then let go
        // without being destroyed, and the new one is owned instead.
        if (b != rec.get()) {
            rec.release();
            rec.reset(b);
        }
        if (rc <= 0) break;
        const bam1_core_t& c = b->core;
        // Positions of different contigs do not compare, so the held records go out first and both
        // position marks restart at 0.
        if (c.tid != curTid_) {
            flush(INT_MAX);
            heldMaxPos_ = 0;
            lastRegionEnd_ = 0;
            curTid_ = c.tid;
        }
        int64_t rs, re;
        regionOf(b, rs, re);
        // If the previous file ended with region 300-500, records tagged A300_500 are skipped
        // here, while A500_700 is taken because 500 is not below 500. After the first record
        // taken, nothing more in this file is skipped.
        if (!accepted && rs < lastRegionEnd_) continue;
        accepted = true;
        lastEnd = re;
        lastTid = c.tid;
        // Suppose earlier records are held up to position 1040 and limit is 2000. A record at 1020
        // must join the heap to be sorted among them; one at 1041 comes after them all, so the
        // heap is drained and the record written directly.
        if (c.pos >= limit) {
            add(bam1_dup(b));
            heldMaxPos_ = std::max(heldMaxPos_, c.pos);
        } else if (c.pos <= heldMaxPos_) {
            add(bam1_dup(b));
        } else {
            if (!records_.empty()) flush(INT_MAX);
            writeOne(b);
        }
    }
    // Thrown before removeFileLater, so a shard file that failed to read is not removed here.
    if (rc < 0) throw RuntimeError(format_error("Failed to read %s: %s\n", path, in->errorText()));
    if (accepted) {
        // Stored only after the whole file, so the skip test above compares with the previous
        // file's last region. A file that gave no record leaves the mark alone.
        lastRegionEnd_ = (int32_t)lastEnd;
        curTid_ = lastTid;
    }
    in->close();
    in.reset();
    removeFileLater(path);
    // Held records below limit can go now; those at or past it stay for the next merge, or for
    // close.
    flush(limit);
}

void HapBamWriter::addRegion(const Interval& region, const std::vector<const Haplotype*>& haplotypes,
                             const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                             const double* matrix, bool edgeInsertionsToSoftClips)
{
    if (clips.empty()) return;
    auto put = [&](const Read& r, const char* zh, const char* zr, int mapq) {
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
        r.toBam(b.get());
        // The length includes the terminating NUL, which a Z tag stores.
        bam1_aux_append(b.get(), "ZH", 'Z', (int)strlen(zh) + 1, zh);
        if (zr) bam1_aux_append(b.get(), "ZR", 'Z', (int)strlen(zr) + 1, zr);
        if (mapq >= 0) b->core.qual = (uint8_t)mapq;
        add(b.release());
    };
    char zh[64], zr[96];
    const Read& tmpl = *clips[0].read;
    for (size_t j = 0; j < haplotypes.size(); ++j) {
        HapRead hr(*haplotypes[j], tmpl);
        snprintf(zh, sizeof zh, "A%u_%u_H%zu", region.start, region.end, j);
        put(hr, zh, nullptr, -1);
    }
    const size_t nH = haplotypes.size();
    for (size_t k = 0; k < realigned.size(); ++k) {
        const ReadClip& c = realigned[k];
        std::unique_ptr<RealignedRead> temp;
        const RealignedRead* rr;
        // A changed read pointer means the clip already refers to a RealignedRead; the static_cast
        // depends on that.
        if (c.read != clips[k].read) {
            rr = static_cast<const RealignedRead*>(c.read);
        } else {
            temp.reset(new RealignedRead(c, edgeInsertionsToSoftClips));
            rr = temp.get();
        }
        snprintf(zh, sizeof zh, "A%u_%u_H%d", region.start, region.end, rr->hapIndex);
        snprintf(zr, sizeof zr, "A%u_%u_H%d_R%zu", region.start, region.end, rr->hapIndex, k);
        // The matrix is stored row by row: with 3 haplotypes, read 2 starts at entry 6.
        put(*rr, zh, zr, realignedMappingQuality(matrix + k * nH, nH, rr->mapq));
    }
}
