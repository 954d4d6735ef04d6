/*
 * Pairs reads by name as they arrive, brings their mate fields into line with their current
 * positions and writes them in sorted order. addRead looks for the mate in forMateMatching_, then
 * puts the item into the ordered buffer_; emitReady, a full buffer or flushAtShardEnd passes items
 * from there to writeOut. An item still awaiting its mate when written moves to written_, so the
 * mate can yet be fixed from it. The flags kInBuffer and kWritten tell where an item is and
 * thereby who releases it. reset must run between shards, as it sets the range that is written.
 */
#include "algo/rewrite/RealignMateFixer.h"

#include <cstdlib>
#include <cstring>

#include "algo/Algo.h"
#include "algo/rewrite/RealignDebug.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/ReadWriter.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: Failed to write to %s: %s\n", "%s: out of memory copying read %s\n");

// The end is exclusive: position 100 with 50M gives 150. A record without a CIGAR counts as one
// base long.
int32_t bam1_end(const bam1_t* b) {
    if (b->core.n_cigar == 0) return b->core.pos + 1;
    return b->core.pos + cigar_ref_len(b->core.n_cigar, bam1_cigar(b));
}

// Measures between the 5' ends, signed from a to b. A forward read at 100 and a reverse 50M read
// at 250 have 5' ends 100 and 299, which gives 200, or -200 with the arguments swapped. Positions
// come from the records, not from an Item's edited copies.
int32_t bam1_insert_size(const bam1_t* a, const bam1_t* b) {
    if ((a->core.flag & BAM_FUNMAP) || (b->core.flag & BAM_FUNMAP) || a->core.tid != b->core.tid) return 0;
    auto fivePrime = [](const bam1_t* r) -> int64_t {
        return (r->core.flag & BAM_FREVERSE) && r->core.n_cigar ? (int64_t)bam1_end(r) - 1 : r->core.pos;
    };
    const int64_t x = fivePrime(a), y = fivePrime(b);
    return (int32_t)(y >= x ? y - x + 1 : y - x - 1);
}

// The old tag goes first so that the record never holds two. An empty text leaves it without the
// tag; the length includes the terminating NUL that a Z value needs.
void bam1_set_mc(bam1_t* b, const std::string& text) {
    bam1_aux_del(b, bam1_aux_get(b, "MC"));
    if (!text.empty()) bam1_aux_append(b, "MC", 'Z', (int)text.size() + 1, text.c_str());
}

void bam1_set_mq(bam1_t* b, int value, bool removeOnly) {
    bam1_aux_del(b, bam1_aux_get(b, "MQ"));
    if (!removeOnly) {
        uint8_t v = (uint8_t)value;
        bam1_aux_append(b, "MQ", 'C', 1, &v);
    }
}

namespace {

bam1_t* copyRecord(const bam1_t* b) {
    bam1_t* d = bam1_dup(b);
    if (!d) throw RuntimeError(format_error("%s: out of memory copying read %s\n", "Realigner", bam1_qname(b)));
    return d;
}

// A CIGAR that consumes no reference also counts as one base, so that the interval given to
// bam_reg2bin is not empty.
int32_t refLengthOrOne(const bam1_t* b) {
    const int32_t n = b->core.n_cigar ? cigar_ref_len(b->core.n_cigar, bam1_cigar(b)) : 0;
    return n > 0 ? n : 1;
}

template <class T>
int cmp3(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

// ---------------------------------------------------------------------------

void RealignMateFixer::Item::set(bam1_t* rec, bool modified, bool owned) {
    // Position, mate position, insert size and bin are copied out because fixMates edits them
    // here, and the sort order uses these copies rather than the record's values.
    record = rec;
    pos = rec->core.pos;
    mpos = rec->core.mpos;
    isize = rec->core.isize;
    bin = rec->core.bin;
    mateMapq = 0;
    mateFlags = 0;
    mateCigar.clear();
    flags = (modified ? kModified : 0) | (owned ? kOwned : 0);
}

// Destroys the record only if the item owns it. Resetting the pointer and flags makes a second
// call, as from the destructor, do nothing.
void RealignMateFixer::Item::clear() {
    if ((flags & kOwned) && record) bam1_destroy(record);
    record = nullptr;
    flags = 0;
}

RealignMateFixer::Item::~Item() { clear(); }

// The copy has its name at a new address, so an item registered in forMateMatching_ must go
// through own(), which moves the key as well.
void RealignMateFixer::Item::ownRecord() {
    if (flags & kOwned) return;
    record = copyRecord(record);
    flags |= kOwned;
}

// Updates both items but not their records; kMateChanged makes writeOut carry the values over.
// Mate position, insert size and bin are part of the sort order, so neither item may be in buffer_
// during the call.
void RealignMateFixer::Item::fixMates(Item& b) {
    Item& a = *this;
    a.mateFlags |= kMateChanged;
    b.mateFlags |= kMateChanged;
    const bam1_core_t& ac = a.record->core;
    const bam1_core_t& bc = b.record->core;
    const bool aU = ac.flag & BAM_FUNMAP, bU = bc.flag & BAM_FUNMAP;
    // The unmapped one of a pair sits at its mate's position.
    auto place = [](Item& unmapped, Item& mapped) {
        // If the mapped read is at 500, both items end with pos and mpos 500. The mapped one gets
        // no mate CIGAR and is flagged kMateUnmapped, so writeOut strips its MC and MQ tags.
        unmapped.pos = mapped.pos;
        unmapped.mpos = mapped.pos;
        mapped.mpos = mapped.pos;
        // The bin follows from the position and has to be worked out again after the move.
        unmapped.bin = (uint16_t)bam_reg2bin(mapped.pos, (int64_t)mapped.pos + refLengthOrOne(unmapped.record));
        cigar_array_to_string(mapped.record->core.n_cigar, bam1_cigar(mapped.record), unmapped.mateCigar);
        unmapped.mateMapq = mapped.record->core.qual;
        mapped.mateFlags |= kMateUnmapped;
    };
    if (aU && bU) {
        a.mateFlags |= kMateUnmapped;
        b.mateFlags |= kMateUnmapped;
    } else if (aU) {
        place(a, b);
    } else if (bU) {
        place(b, a);
    } else {
        a.mpos = b.pos;
        b.mpos = a.pos;
        cigar_array_to_string(bc.n_cigar, bam1_cigar(b.record), a.mateCigar);
        cigar_array_to_string(ac.n_cigar, bam1_cigar(a.record), b.mateCigar);
        a.mateMapq = bc.qual;
        b.mateMapq = ac.qual;
    }
    if (!aU && !bU && ac.tid == bc.tid) {
        // The second value is the negated first, so the two reads of a pair agree in size and
        // differ in sign.
        a.isize = bam1_insert_size(a.record, b.record);
        b.isize = -a.isize;
    } else {
        a.isize = b.isize = 0;
    }
}

// Orders by reference and current position first; the remaining keys give reads at one place a
// fixed order that does not depend on arrival. An item's fields must not change while it is in the
// buffer, or lookups there would fail.
bool RealignMateFixer::ItemLess::operator()(const Item* a, const Item* b) const {
    const bam1_core_t& x = a->record->core;
    const bam1_core_t& y = b->record->core;
    // As unsigned, a reference id of -1 becomes the largest value and sorts last.
    int r = cmp3((uint32_t)x.tid, (uint32_t)y.tid);
    if (!r) r = cmp3(a->pos, b->pos);
    if (!r) r = cmp3(x.flag & BAM_FREVERSE, y.flag & BAM_FREVERSE);
    if (!r) r = strcmp(bam1_qname(a->record), bam1_qname(b->record));
    if (!r) r = cmp3(x.flag, y.flag);
    if (!r) r = cmp3(x.qual, y.qual);
    if (!r) r = cmp3((uint32_t)x.mtid, (uint32_t)y.mtid);
    if (!r) r = cmp3(a->mpos, b->mpos);
    if (!r) r = cmp3(a->isize, b->isize);
    if (!r) r = cmp3(a->bin, b->bin);
    if (!r) {
        // CIGAR, bases and qualities lie together after the name.
        const int la = a->record->data_len - x.l_qname - a->record->l_aux;
        const int lb = b->record->data_len - y.l_qname - b->record->l_aux;
        // Comparing the lengths first means memcmp only sees blocks of equal size. Auxiliary tags
        // are left out of the order.
        r = cmp3(la, lb);
        if (!r && la > 0) r = memcmp(a->record->data + x.l_qname, b->record->data + y.l_qname, la);
    }
    return r < 0;
}

// ---------------------------------------------------------------------------

RealignMateFixer::RealignMateFixer(const AlgoContext* context, ReadWriter* writer, int32_t maxInsertSize,
                                   int32_t maxPosMove, int32_t maxBuffered)
    : context_(context), writer_(writer), maxInsertSize_(maxInsertSize), maxPosMove_(maxPosMove),
      maxBuffered_(maxBuffered) {}

// reset first moves the remaining items to free_ or deletes them, so emptying free_ afterwards
// covers them all.
RealignMateFixer::~RealignMateFixer() {
    reset(0);
    for (Item* i : free_) delete i;
    if (scratch_) bam1_destroy(scratch_);
}

RealignMateFixer::Item* RealignMateFixer::makeItem(bam1_t* record, bool modified, bool owned) {
    if (free_.empty()) return new Item(record, modified, owned);
    Item* i = free_.back();
    free_.pop_back();
    i->set(record, modified, owned);
    return i;
}

void RealignMateFixer::release(Item* item) {
    item->clear();
    // Kept for reuse up to the buffer's bound; beyond it, freed.
    if (free_.size() < (size_t)maxBuffered_ + 1024)
        free_.push_back(item);
    else
        delete item;
}

std::string_view RealignMateFixer::nameOf(const Item* item) const {
    const char* n = bam1_qname(item->record);
    return std::string_view(n, strlen(n));
}

// Empties the map before releasing items, since its keys view names stored in their records.
// Released items go back to free_ for the next shard.
void RealignMateFixer::reset(Locus start) {
    // Registered items are either buffered or in the written set.
    forMateMatching_.clear();
    for (Item* i : buffer_) release(i);
    buffer_.clear();
    for (Item* i : written_) release(i);
    written_.clear();
    lastMateFixLoc_ = start;
    fullFlushPos_ = -1;
    adds_ = 0;
    // Without a context the range is empty, and writeOut puts nothing into the output.
    writeStart_ = context_ ? context_->shard.start : 0;
    writeEnd_ = context_ ? context_->shard.end : 0;
    // Reads placed past the contig's end belong to its last shard.
    if (context_ && context_->contig && writeEnd_ >= context_->contig->length) writeEnd_ = 0xffffffffu;
}

void RealignMateFixer::logItem(const char* what, const Item* item) {
    fputs(what, log_);
    realign::formatRecordLine(line_, item->record, item->pos, item->mpos, item->isize);
    fputs(line_.c_str(), log_);
}

// Gives the item its own copy of the record. The map entry is moved only if it is this very
// item's; an entry under the same name may belong to its mate.
void RealignMateFixer::own(Item* item) {
    if (item->owned()) return;
    // A registered item's key views its record's name: move the key along.
    auto it = forMateMatching_.find(nameOf(item));
    const bool keyed = it != forMateMatching_.end() && it->second == item;
    if (keyed) forMateMatching_.erase(it);
    item->ownRecord();
    if (keyed) forMateMatching_.emplace(nameOf(item), item);
}

// Several items can compare equal, so the pointer decides which one is removed. The search relies
// on the current sort fields, so this must come before they are changed.
void RealignMateFixer::takeOut(Item* item) {
    auto range = buffer_.equal_range(item);
    for (auto it = range.first; it != range.second; ++it) {
        if (*it == item) {
            buffer_.erase(it);
            item->flags &= ~kInBuffer;
            return;
        }
    }
}

// A written item is kept only for its map entry and is released with it; a buffered one stays with
// buffer_. The entry goes first because its key points into the item's record.
void RealignMateFixer::erase(MateMap::iterator it, const char* tag) {
    Item* m = it->second;
    if (log_) fprintf(log_, "forMateMatching.erase (%s): %s\n", tag, bam1_qname(m->record));
    forMateMatching_.erase(it);
    if (m->flags & kWritten) {
        written_.erase(m);
        release(m);
    }
}

// Takes over the item: it ends up in the buffer or is released. A mate already registered is fixed
// together with it before the insertion.
void RealignMateFixer::addRead(Item* item, bool canFlush) {
    if (log_) {
        logItem("addRead for read:", item);
        fprintf(log_, "\n isModified:%c canFlush:%c\n", item->modified() ? 't' : 'f', canFlush ? 't' : 'f');
    }
    // lastMateFixLoc_ is the shard start or the position last emitted by emitReady. A read to the
    // left of it is dropped; one exactly on it is kept.
    if ((uint32_t)item->pos < lastMateFixLoc_) {
        release(item);
        return;
    }
    // A full buffer is written out completely, without waiting for mates. While canFlush is false
    // it may grow beyond maxBuffered_.
    if (buffer_.size() >= (size_t)maxBuffered_ && canFlush) {
        while (!buffer_.empty()) {
            Item* f = *buffer_.begin();
            // The item leaves the set before writeOut, which may release it; the comparator must
            // not meet an item without a record.
            buffer_.erase(buffer_.begin());
            f->flags &= ~kInBuffer;
            if (log_) {
                logItem("flush read:", f);
                fputc('\n', log_);
            }
            fullFlushPos_ = f->pos;
            writeOut(f);
        }
        purgeUnmodified();
    }
    const bam1_core_t& c = item->record->core;
    // With mate fixing off the reads still wait in the buffer (no pairing):
    // one that a realignment moved left must not land behind a written one.
    if (maxInsertSize_ > 0 && (c.flag & 0x901) == 1) {
        // The mask 0x901 lets through paired reads that are neither secondary nor supplementary,
        // so a name stands for one pair of primary records.
        auto it = forMateMatching_.find(nameOf(item));
        if (it != forMateMatching_.end()) {
            Item* m = it->second;
            if (log_) {
                logItem("mate read:", m);
                fprintf(log_, "\n isModified:%c\n", m->modified() ? 't' : 'f');
            }
            // Taken off the map first: re-keying (own) must not see it.
            forMateMatching_.erase(it);
            const bool selfUnmapped = c.flag & BAM_FUNMAP;
            const bool mateUnmapped = m->record->core.flag & BAM_FUNMAP;
            const bool buffered = m->flags & kInBuffer;
            if (selfUnmapped && mateUnmapped) {
                if (log_) fprintf(log_, "doNotFixMates:%c\n", 't');
            } else if (selfUnmapped) {
                // The mapped mate is needed in the buffer here; if it has been written already,
                // the unmapped read keeps its fields as they are.
                if (buffered) {
                    // Its mate fields change: out of the ordered buffer and back.
                    takeOut(m);
                    own(item);
                    m->fixMates(*item);
                    buffer_.insert(m);
                    m->flags |= kInBuffer;
                } else if (log_) {
                    fprintf(log_, "doNotFixMates:%c\n", 't');
                }
            } else if (!mateUnmapped) {
                // Both may change, but for a mate already written only this read's values can
                // still reach the output.
                if (buffered) takeOut(m);
                m->fixMates(*item);
                if (buffered) {
                    buffer_.insert(m);
                    m->flags |= kInBuffer;
                }
            } else {
                if (buffered) {
                    takeOut(m);
                    own(m);
                    m->fixMates(*item);
                    buffer_.insert(m);
                    m->flags |= kInBuffer;
                    if (log_) fprintf(log_, "reQueueMate:%c\n", 't');
                } else {
                    m->fixMates(*item);
                }
            }
            if (log_) fprintf(log_, "forMateMatching.erase (C): %s\n", bam1_qname(m->record));
            // The pair is complete, so a written mate has no further use. A buffered one is still
            // to be written and stays.
            if (m->flags & kWritten) {
                written_.erase(m);
                release(m);
            }
        } else if (!((c.flag & BAM_FUNMAP) && (c.flag & BAM_FMUNMAP)) &&
                   ((c.flag & BAM_FMUNMAP) || c.mtid == c.tid) && std::abs((int64_t)item->isize) <= maxInsertSize_) {
            // Waits for a mate that is unmapped or on the same reference, with an insert size
            // within the limit and not both reads unmapped. The key is a view of the record's
            // name, so the record must outlive the entry.
            forMateMatching_.emplace(nameOf(item), item);
            if (log_) fprintf(log_, "forMateMatching add (D): %s\n", bam1_qname(item->record));
        }
    }
    if (log_) {
        logItem("insert read to bamOutputBuff:", item);
        fputc('\n', log_);
    }
    // Inserted only after the mate fixing, which may have changed the fields it is sorted by.
    buffer_.insert(item);
    item->flags |= kInBuffer;
    // The buffer is checked on every 1000th accepted read; dropped reads do not count.
    if (++adds_ % 1000 == 0) emitReady(item->pos);
    if (log_) fputs("Done add Read\n", log_);
}

// Writes from the front of the buffer up to the first item that must wait, so everything behind
// that item waits too and the order holds. With maxPosMove_ 200 and newest 10000, reach is 400: an
// item at 9600 stays and one at 9599 passes the position test.
void RealignMateFixer::emitReady(int32_t newest) {
    const int64_t L = newest, reach = 2 * (int64_t)maxPosMove_;
    while (!buffer_.empty()) {
        Item* f = *buffer_.begin();
        const bam1_core_t& c = f->record->core;
        if (maxInsertSize_ > 0 && (c.flag & BAM_FPAIRED) && !((c.flag & BAM_FUNMAP) && (c.flag & BAM_FMUNMAP)) &&
            ((c.flag & BAM_FMUNMAP) || c.mtid == c.tid) && std::abs((int64_t)c.isize) <= maxInsertSize_ &&
            f->mpos + reach >= L) {
            if (log_) {
                logItem("stop emit read:", f);
                fputc('\n', log_);
            }
            // A read of a close pair is held while its mate's position is within reach of the
            // newest read, since the mate may still arrive and change its fields.
            break;
        }
        if (f->pos + reach >= L) {
            if (log_) {
                logItem("stop emit read:", f);
                fputc('\n', log_);
            }
            break;
        }
        buffer_.erase(buffer_.begin());
        f->flags &= ~kInBuffer;
        // A secondary alignment shares its name with the primary, so it must not remove the entry.
        // For the others the wait ends here, and a mate that comes later finds no partner.
        if (!(c.flag & BAM_FSECONDARY)) {
            auto it = forMateMatching_.find(nameOf(f));
            if (it != forMateMatching_.end()) erase(it, "E");
        }
        // From now on addRead drops reads left of this position, which could no longer be written
        // in order.
        lastMateFixLoc_ = (Locus)f->pos;
        if (log_) {
            logItem("emit read:", f);
            fputc('\n', log_);
        }
        writeOut(f);
    }
}

// The item must already be out of the buffer. If it is still registered under its name it moves to
// written_ for its mate's sake; otherwise it is released, and the caller must not touch it again.
void RealignMateFixer::writeOut(Item* item) {
    auto it = forMateMatching_.find(nameOf(item));
    const bool keep = it != forMateMatching_.end() && it->second == item;
    // A kept item outlives the read it came from.
    if (keep) own(item);
    // Items outside the shard's range serve for pairing only and are not written.
    if ((uint32_t)item->pos >= writeStart_ && (uint32_t)item->pos < writeEnd_) {
        if (log_) {
            logItem("writeOut read:", item);
            fputc('\n', log_);
        }
        // The read's own record stays as the cache holds it; the edits go
        // to a scratch copy.
        if (!scratch_) scratch_ = bam1_init();
        if (!bam1_copy(scratch_, item->record))
            throw RuntimeError(
                format_error("%s: out of memory copying read %s\n", "Realigner", bam1_qname(item->record)));
        bam1_t* b = scratch_;
        if (item->mateFlags & kMateChanged) {
            b->core.pos = item->pos;
            b->core.mpos = item->mpos;
            b->core.isize = item->isize;
            b->core.bin = item->bin;
            bam1_set_mc(b, item->mateCigar);
            // With an unmapped mate there is no mapping quality to record, so an existing MQ is
            // only removed.
            bam1_set_mq(b, item->mateMapq, item->mateFlags & kMateUnmapped);
        }
        bam1_aux_del_pg(b);
        if (writer_->write(b) < 0)
            throw RuntimeError(format_error("%s: Failed to write to %s: %s\n", "Realigner", writer_->path.c_str(),
                                            writer_->errorText()));
    }
    if (keep) {
        item->flags |= kWritten;
        written_.insert(item);
    } else {
        release(item);
    }
}

// Writes what is left in order without waiting for mates. Items still registered remain in
// written_ until reset.
void RealignMateFixer::flushAtShardEnd() {
    if (log_) fputs("flush at shard end\n", log_);
    while (!buffer_.empty()) {
        Item* f = *buffer_.begin();
        buffer_.erase(buffer_.begin());
        f->flags &= ~kInBuffer;
        if (log_) {
            logItem("flush read:", f);
            fputc('\n', log_);
        }
        writeOut(f);
    }
}

// Forgets waiting reads that realignment left alone, which limits what is held after a full flush.
// Modified ones stay, so a mate added later still learns their new position.
void RealignMateFixer::purgeUnmodified() {
    for (auto it = forMateMatching_.begin(); it != forMateMatching_.end();) {
        if (it->second->modified()) {
            ++it;
            continue;
        }
        Item* m = it->second;
        if (log_) fprintf(log_, "forMateMatching.erase (B): %s\n", bam1_qname(m->record));
        // The loop continues from the iterator erase returns, and the entry is gone before release
        // invalidates the name its key views.
        it = forMateMatching_.erase(it);
        if (m->flags & kWritten) {
            written_.erase(m);
            release(m);
        }
    }
}
