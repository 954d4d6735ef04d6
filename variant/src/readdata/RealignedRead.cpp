/*
 * Builds a read from one stretch of a source read, with an alignment of its own and with bases and
 * qualities still pointing into the source. One constructor takes a new alignment and rewrites the
 * clip to match; the other walks the source's alignment and keeps what falls in the clip's window.
 * Both fill ownCigar_ before calling finish, which hands out a pointer into it that later growth
 * would invalidate.
 */
#include "readdata/RealignedRead.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/ReadClip.h"
#include "readdata/ReadGroup.h"

// A clip that disagrees with its read's alignment would give a record whose
// CIGAR does not match its bases: stop rather than write it.
[[noreturn]] static void clipAssertFail(const char* expr, const char* file, int line)
{
    fprintf(stderr, "%s:%d: RealignedRead: Assertion `%s' failed.\n", file, line, expr);
    fflush(stderr);
    abort();
}
#define CLIP_ASSERT(cond) ((cond) ? static_cast<void>(0) : clipAssertFail(#cond, __FILE__, __LINE__))

enum { OP_M = 0, OP_I = 1, OP_D = 2, OP_N = 3, OP_S = 4, OP_H = 5, OP_EQ = 7, OP_X = 8 };

static bool consumesRef(int op) { return op == OP_M || op == OP_D || op == OP_N || op == OP_EQ || op == OP_X; }
static bool consumesRead(int op) { return op == OP_M || op == OP_I || op == OP_S || op == OP_EQ || op == OP_X; }

static int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1)
{
    return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

void RealignedRead::copyFrom(const Read& r)
{
    Read::operator=(r);
    bam = nullptr;
    cigar = nullptr;
    ncigar = 0;
}

void RealignedRead::edgeInsertionsToSoftClips()
{
    if (ownCigar_.empty()) return;
    // Only the low four bits, the op code, change; both ops take read bases and no reference, so
    // pos, end and len stay right.
    if ((ownCigar_.back() & 0xf) == OP_I) ownCigar_.back() = (ownCigar_.back() & ~0xfu) | OP_S;
    if ((ownCigar_.front() & 0xf) == OP_I) ownCigar_.front() = (ownCigar_.front() & ~0xfu) | OP_S;
}

void RealignedRead::finish(const Read& r, int soff, int eoff)
{
    cigar = ownCigar_.empty() ? nullptr : ownCigar_.data();
    ncigar = (int)ownCigar_.size();
    const char* b = r.getBases();
    const uint8_t* q = r.getQuals();
    bases = b ? b + soff : nullptr;
    quals = q ? q + soff : nullptr;
    len = eoff - soff;
}

RealignedRead::RealignedRead(ReadClip& clip, int p, const uint32_t* ops, size_t nops, int32_t hap, bool edgeIns)
    : hapIndex(hap)
{
    const Read& r = *clip.read;
    copyFrom(r);
    pos = end = (Locus)p;
    ownCigar_.reserve(nops);
    for (size_t i = 0; i < nops; ++i) {
        int op = ops[i] & 0xf;
        uint32_t l = ops[i] >> 4;
        // Holds only while nothing has been kept: 3D10M at 100 becomes 10M from 103 to 113.
        if (ownCigar_.empty() && op == OP_D) {
            pos += l;
            end += l;
            continue;
        }
        ownCigar_.push_back(ops[i]);
        if (consumesRef(op)) end += l;
    }
    if (edgeIns) edgeInsertionsToSoftClips();
    // Needs the clip's old offsets and sets len, so it runs before the clip is rewritten.
    finish(r, clip.soff, clip.eoff);
    clip.soff = 0;
    clip.eoff = len;
    clip.sloc = pos;
    clip.eloc = end;
}

RealignedRead::RealignedRead(ReadClip clip, bool edgeIns) : hapIndex(-1)
{
    const Read& r = *clip.read;
    copyFrom(r);
    const int64_t soff = clip.soff, eoff = clip.eoff;
    int64_t sloc = clip.sloc, eloc = clip.eloc;
    int64_t refPos = r.pos, readPos = 0;
    bool leading = true;
    int lastOp = -1;
    for (int i = 0; i < r.ncigar; ++i) {
        int op = r.cigar[i] & 0xf;
        int64_t l = r.cigar[i] >> 4;
        // Skipped before leading is cleared, so a soft clip behind a hard clip still counts as
        // leading.
        if (op == OP_H) continue;
        int64_t r0 = refPos, r1 = refPos, q0 = readPos, q1 = readPos;
        if (op == OP_S) {
            q1 = readPos + l;
            // The window starts before the aligned part, so clipped bases are laid against the
            // reference. With 5S20M at 100 and a clip of bases 2 to 15 over 97 to 110, this step
            // gives 3M, which merges with the next 10M into 13M.
            if (leading && refPos > sloc) {
                op = OP_M;
                r0 = refPos - l;
                int64_t s = refPos - l + soff - readPos;
                CLIP_ASSERT(!(s > sloc) && "clip.sloc == sloc + clip.soff - soff");
                // Base soff falls left of the window, so both ends move left equally and the span
                // is kept.
                if (s < sloc) {
                    CLIP_ASSERT(sloc + l > eloc && "clip.eloc < clip.sloc + opl");
                    eloc -= sloc - s;
                    sloc = s;
                }
            } else if (!leading && refPos < eloc) {
                op = OP_M;
                r1 = refPos + l;
                CLIP_ASSERT(eloc == refPos + eoff - readPos && "clip.eloc == sloc + clip.eoff - soff");
            }
        } else {
            if (consumesRef(op)) r1 = refPos + l;
            if (consumesRead(op)) q1 = readPos + l;
        }
        leading = false;
        // Both axes must be past the window: an insertion at its right edge has r0 == eloc but may
        // still hold bases of the clip.
        if (r0 >= eloc && q0 >= eoff) break;
        if (r1 > sloc || q1 > soff) {
            int64_t opl = overlap(r0, r1, sloc, eloc);
            // An insertion or a kept soft clip spans no reference, so it is measured in read
            // offsets.
            if (opl == 0) opl = overlap(q0, q1, soff, eoff);
            CLIP_ASSERT(opl > 0);
            if (op == lastOp)
                ownCigar_.back() += (uint32_t)opl << 4;
            else
                ownCigar_.push_back((uint32_t)opl << 4 | (uint32_t)op);
            lastOp = op;
        }
        refPos = r1;
        readPos = q1;
    }
    if (edgeIns) edgeInsertionsToSoftClips();
    pos = (Locus)sloc;
    end = (Locus)eloc;
    finish(r, (int)soff, (int)eoff);
}

void RealignedRead::toBam(bam1_t* out) const
{
    Read::toBam(out);
    // The extra byte is the terminating NUL, which is part of a Z tag's data.
    if (rg && rg->id) bam1_aux_append(out, "RG", 'Z', (int)strlen(rg->id) + 1, rg->id);
}
