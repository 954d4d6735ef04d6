/*
 * Joins the output of shards, or of whole part files, so that a reference block cut at a seam can
 * come out as one record. For each shard, merge() drops leading records the pending block covers,
 * settles the seams between pending, first and last block, writes what is finished, copies the
 * shard's records and leaves the last block pending. Merging by path rebuilds first and last
 * blocks from #FGQB lines and sends them through that same merge. Shards have to arrive in genomic
 * order; a call without a contig index ends the output.
 */
#include "readdata/GVCFWriter.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"
#include "readdata/VariantContext.h"

ERROR_FORMATS("%s: Failed to write to file %s, %s\n", "%s: Failed to read from temp file, %s\n",
              "%s: Failed to load index for file %s\n", "%s: Failed to open file %s, %s\n",
              "%s: Inconsistent header in file %s\n", "%s: Invalid FGQB line format in file %s\n",
              "%s: Input file %s out of order\n");

namespace {

// Position for an empty last block that has to count as lying behind everything: mergeGQBlock then
// sees a gap and lets the block before it be written, where position 0 would keep that block open.
const uint32_t kNoPos = 4294967295u;

const char* errText(IOHandle* h) { return h && h->error() ? h->strerror() : "I/O error"; }

// Splits at sep into [begin, end) spans.
void split(const char* s, char sep, std::vector<std::pair<const char*, const char*>>& out) {
    out.clear();
    const char* a = s;
    for (const char* p = s;; ++p) {
        if (*p == sep || !*p) {
            out.emplace_back(a, p);
            if (!*p) break;
            a = p + 1;
        }
    }
}

// The INFO value of END= at the column start or after a ';'.
bool findEnd(const char* info, const char* infoEnd, uint32_t& end) {
    for (const char* p = info; p + 4 <= infoEnd; ++p) {
        // The check on the preceding character keeps keys that merely end in END=, such as CIEND=,
        // from matching.
        if ((p == info || p[-1] == ';') && memcmp(p, "END=", 4) == 0) {
            char* e;
            unsigned long v = strtoul(p + 4, &e, 10);
            if (e == p + 4) return false;
            // END is 1-based and inclusive, the same number as a 0-based exclusive end, so nothing
            // is subtracted.
            end = uint32_t(v);
            return true;
        }
    }
    return false;
}

struct BorrowedResult : GVCFWriter::Result {
    explicit BorrowedResult(GenomeIndex::ContigIndex* c) { ci = c; }
    // The contig index belongs to the GenomeIndex it came from; with ci cleared here, the base
    // destructor, which runs next, sees null.
    ~BorrowedResult() override { ci = nullptr; }
};

}  // namespace

GVCFWriter::GVCFWriter(const char* label, const GenomeIndex::Param& param) : VCFWriter(label, param) {
    pending.reset(0);
}

GVCFWriter::~GVCFWriter() { free(line_); }

VCFWriter* GVCFWriter::clone() {
    GVCFWriter* w = new GVCFWriter(label.c_str(), param);
    w->isClone = true;
    w->opener = output;
    w->index = index;
    return w;
}

void GVCFWriter::parseGQBlock(GQBlock& block, const char* format, const char* sample) {
    std::vector<std::pair<const char*, const char*>> keys, vals;
    split(format, ':', keys);
    split(sample, ':', vals);
    assert(keys.size() == vals.size() && "keys.size() == vals.size()");
    size_t n = block.end - block.start;
    for (size_t i = 0; i < keys.size() && i < vals.size(); ++i) {
        std::string key(keys[i].first, keys[i].second);
        if (key == "DP") {
            block.DPs.assign(n, int32_t(strtol(vals[i].first, nullptr, 10)));
        } else if (key == "GQ") {
            block.GQs.assign(n, int32_t(strtol(vals[i].first, nullptr, 10)));
        } else if (key == "PL") {
            block.minPL.clear();
            const char* p = vals[i].first;
            while (p < vals[i].second) {
                char* e;
                block.minPL.push_back(int32_t(strtol(p, &e, 10)));
                // In "0,60,900" the comma after 0 moves p to 60; anything but a comma ends the
                // list, so "." gives a single 0.
                p = e < vals[i].second && *e == ',' ? e + 1 : vals[i].second;
            }
        }
    }
    assert(!block.DPs.empty() && "!gqblk.DPs.empty()");
    assert(!block.GQs.empty() && "!gqblk.GQs.empty()");
    block.bases.assign(n, '.');
    // Both limits take the record's GQ, not a band, so mergeGQBlock joins this block only with one
    // whose minGQ is the same number.
    block.minGQ = block.maxGQ = block.GQs.empty() ? 0 : block.GQs[0];
}

namespace {

// b1 becomes empty, b2 holds what b1 held.
void dropSecond(GQBlock& b1, GQBlock& b2) {
    b2.reset(b2.end);
    std::swap(b1, b2);
}

void shorten(GQBlock& b, uint32_t end) {
    size_t n = end - b.start;
    if (b.GQs.size() > n) b.GQs.resize(n);
    if (b.DPs.size() > n) b.DPs.resize(n);
    if (b.bases.size() > n) b.bases.resize(n);
    b.end = end;
}

template <class T>
void eraseFront(std::vector<T>& v, size_t n) {
    v.erase(v.begin(), v.begin() + std::min(n, v.size()));
}

template <class T>
void appendFrom(std::vector<T>& dst, const std::vector<T>& src, size_t from) {
    if (from < src.size()) dst.insert(dst.end(), src.begin() + from, src.end());
}

}  // namespace

// Empty blocks take part through their position: an empty b2 at 150 cuts a b1 of [100, 200) to
// [100, 150), which then goes on in b2.
void GVCFWriter::mergeGQBlock(GQBlock& b1, GQBlock& b2) {
    uint32_t s1 = b1.start, e1 = b1.end, s2 = b2.start, e2 = b2.end;
    if (e2 <= s1) {
        dropSecond(b1, b2);
    } else if (e2 <= e1) {
        shorten(b1, e2);
        dropSecond(b1, b2);
    } else if (e1 < s2) {
        // A gap: both stand.
    } else if (b1.minGQ != b2.minGQ) {
        // Different bands: b1 keeps the overlap. With [100, 200) and [150, 300), n is 50 and b2
        // goes on as [200, 300); when they just touch, n is 0.
        size_t n = e1 - s2;
        eraseFront(b2.GQs, n);
        eraseFront(b2.DPs, n);
        eraseFront(b2.bases, n);
        b2.start = e1;
    } else {
        // Same band: the first e1 - s2 values of b2 repeat positions b1 already has. For [100,
        // 200) and [150, 300), 50 are skipped, 100 appended, and the joined [100, 300) moves to b2
        // as the block still open.
        size_t from = e1 - s2;
        appendFrom(b1.GQs, b2.GQs, from);
        appendFrom(b1.DPs, b2.DPs, from);
        appendFrom(b1.bases, b2.bases, from);
        assert(b1.minPL.size() == b2.minPL.size() && "b1.minPL.size() == b2.minPL.size()");
        for (size_t i = 0; i < b1.minPL.size() && i < b2.minPL.size(); ++i)
            b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
        b1.end = e2;
        dropSecond(b1, b2);
    }
}

void GVCFWriter::flushBlock(GQBlock& block, int mode) {
    flushBlock(block, mode, current ? current->name : std::string());
}

void GVCFWriter::flushBlock(GQBlock& block, int mode, const std::string& contig) {
    static const std::vector<std::string> samples{"samples"};
    if (mode == 0) {
        if (!block.empty()) {
            uint32_t s = block.start, e = block.end;
            VariantContext vc(block, contig, "samples");
            vc.write(output, samples);
            cache.add(s, e);
        }
    } else {
        block.writeFGQB(output, contig.c_str());
        // The contig's data range has to begin behind the line just written, because merging by
        // path reads that line ahead of the contig's records.
        if (mode == -1 && current) current->setStart(position());
    }
    block.reset(block.end);
    checkOutput();
}

// Reads records from the shard's start until one has to stay. A dropped record may lengthen P or
// leave its uncovered rest in F; a record starting inside P cuts P short instead and stays. The
// handle may end up beyond o, since the record that stays has been read too.
void GVCFWriter::reconcile(IOHandle* tmp, GenomeIndex::ContigIndex* tci, GQBlock& F, int& k, int64_t& o) {
    GQBlock& P = pending;
    k = 0;
    o = tci->startOffset;
    if (tmp->seek(tci->startOffset, 0) < 0)
        throw RuntimeError(format_error("%s: Failed to read from temp file, %s\n", label.c_str(), errText(tmp)));
    for (;;) {
        ssize_t n = IOHandle::getline(tmp, &line_, &cap_, '\n');
        if (n < 0)
            throw RuntimeError(format_error("%s: Failed to read from temp file, %s\n", label.c_str(), errText(tmp)));
        if (n == 0) break;
        while (n > 0 && (line_[n - 1] == '\n' || line_[n - 1] == '\r')) line_[--n] = 0;
        // CHROM, POS, ID, REF, ALT, QUAL, FILTER, INFO, FORMAT, first sample.
        char* col[10];
        int nfld = 0;
        col[nfld++] = line_;
        for (char* p = line_; *p && nfld < 10; ++p)
            if (*p == '\t') {
                *p = 0;
                col[nfld++] = p + 1;
            }
        if (nfld == 10) {
            char* t = strchr(col[9], '\t');
            if (t) *t = 0;
        }
        if (nfld < 4) continue;
        if (tci->name != col[0]) break;
        // POS 101 becomes 100, and with REF "ACG" rend is 103, exclusive.
        uint32_t pos = uint32_t(strtoul(col[1], nullptr, 10) - 1);
        uint32_t rend = pos + uint32_t(strlen(col[3]));
        uint32_t endv = 0;
        bool hasEnd = nfld > 7 && findEnd(col[7], col[7] + strlen(col[7]), endv);
        if (hasEnd) rend = endv;
        // Only a <NON_REF> record with END is a reference block; other END
        // records (structural variants) are variants and must stay.
        bool isBlock = hasEnd && nfld > 4 && strcmp(col[4], "<NON_REF>") == 0;
        // While empty, F marks this record's start, so if the loop stops here mergeGQBlock places
        // the seam at the first record that stays.
        F.reset(pos);
        uint32_t ps = P.start, pe = P.end;
        bool consumed = false;
        // The base at ps is known only when the record starts there: its REF.
        // Anything else would be a guess, so the block then says N.
        auto firstBase = [&](GQBlock& b) {
            if (!b.bases.empty()) b.bases[0] = pos == b.start ? col[3][0] : 'N';
        };
        if (pos < ps) {
            if (rend <= ps || rend <= pe) {
                consumed = true;
            } else if (!isBlock) {
                if (!P.empty()) {
                    // Example: P is [100, 200) and a deletion at pos 90 has 120 REF bases, so rend
                    // is 210 and ten positions are added with P's last GQ and DP.
                    size_t add = rend - pe;
                    int32_t gq = P.GQs.empty() ? 0 : P.GQs.back(), dp = P.DPs.empty() ? 0 : P.DPs.back();
                    P.bases.insert(P.bases.end(), add, '.');
                    P.GQs.insert(P.GQs.end(), add, gq);
                    P.DPs.insert(P.DPs.end(), add, dp);
                    P.end = rend;
                }
                consumed = true;
            } else {
                assert(nfld > 9 && "nfld > 9");
                if (nfld <= 9) break;
                if (!P.empty()) {
                    // F is scratch space for the part behind P: with P at [100, 200) and END=300
                    // it covers [200, 300). It is emptied again below so that the loop goes on.
                    // P's minPL and band stay as they were.
                    F.start = pe;
                    F.end = endv;
                    parseGQBlock(F, col[8], col[9]);
                    P.end = endv;
                    P.bases.insert(P.bases.end(), F.bases.begin(), F.bases.end());
                    P.GQs.insert(P.GQs.end(), F.GQs.begin(), F.GQs.end());
                    P.DPs.insert(P.DPs.end(), F.DPs.begin(), F.DPs.end());
                    F.reset(F.end);
                } else {
                    F.start = ps;
                    F.end = endv;
                    parseGQBlock(F, col[8], col[9]);
                    firstBase(F);
                }
                consumed = true;
            }
        } else if (pos < pe) {
            shorten(P, pos);
        } else if (isBlock && P.empty() && ps != pos) {
            assert(nfld > 9 && "nfld > 9");
            if (nfld <= 9) break;
            F.start = ps;
            F.end = endv;
            parseGQBlock(F, col[8], col[9]);
            firstBase(F);
            consumed = true;
        }
        if (!consumed) break;
        o = tmp->tell();
        ++k;
        if (!F.empty()) break;
    }
}

void GVCFWriter::merge(VCFWriter::Result* result, IOHandle* tmp) {
    Result* r = dynamic_cast<Result*>(result);
    GenomeIndex::ContigIndex* tci = r ? r->ci : nullptr;
    GQBlock& P = pending;
    if (!(tci && current && current->name == tci->name)) {
        // Contig change, or the end of the output.
        bool hold = !tci && param.noOptimize;
        if (!hold) flushBlock(P, 0);
        // Name and count are taken before finishContig(), because the trailing line is written
        // after it: merging by path looks for that line at the contig's end offset.
        std::string name = current ? current->name : std::string();
        bool registered = current && (current->count > 0 || param.noOptimize);
        finishContig();
        // The end of a part: the open block becomes its trailing line.
        if (registered && hold) flushBlock(P, 1, name);
        if (tci) {
            startContig(tci->name.c_str());
            // In a part, a contig's first block may continue one from the part before, so it goes
            // out as a line and not as a record.
            atContigStart = param.noOptimize;
        }
        P.reset(0);
        if (!tci) return;
    }
    GQBlock& F = r->first;
    GQBlock& L = r->last;
    // P reaches at least to the end of the shard's first block, so that block is dropped and the
    // records behind it may lie under P too. With P [100, 250) and F [180, 200), records from 200
    // on are tested.
    if (tci->count > 0 && (P.start >= F.end || P.end >= F.end)) {
        F.reset(F.end);
        int k = 0;
        int64_t o = tci->startOffset;
        reconcile(tmp, tci, F, k, o);
        if (k > 0) {
            tmp->seek(o, 0);
            tci->skip(k, o);
        }
    }
    mergeGQBlock(P, F);
    if (!P.empty()) {
        flushBlock(P, atContigStart ? -1 : 0);
        atContigStart = false;
    }
    // The block still open moves to P and meets the shard's last block. What is finished has to be
    // written before copy(), as it precedes the shard's records.
    std::swap(P, F);
    mergeGQBlock(P, L);
    if (!P.empty()) {
        flushBlock(P, atContigStart ? -1 : 0);
        atContigStart = false;
    }
    if (tci->count > 0) copy(tmp, tci);
    std::swap(P, L);
}

void GVCFWriter::merge(const char* path) {
    int64_t pos = position();
    std::unique_ptr<GenomeIndex> h(index->clone());
    if (!h->load(path))
        throw RuntimeError(format_error("%s: Failed to load index for file %s\n", label.c_str(), path));
    if (h->total() == 0 && pos != 0) return;
    if (index->total() == 0) {
        delete index;
        index = h->clone();
    }
    std::unique_ptr<IOHandle> in(output->create(path, "r"));
    if (!in)
        throw RuntimeError(format_error("%s: Failed to open file %s, %s\n", label.c_str(), path, strerror(errno)));
    int64_t body = appendHeader(in.get(), path, pos == 0, true);
    in->seek(body, 0);
    auto invalid = [&] {
        return RuntimeError(format_error("%s: Invalid FGQB line format in file %s\n", label.c_str(), path));
    };
    char name[1024];
    GQBlock held;
    if (!held.readFGQB(in.get(), name, sizeof name)) throw invalid();
    std::string heldName = name;
    int64_t prevEnd = body;
    std::vector<std::string> names;
    for (const Contig& c : h->contigs()) names.emplace_back(c.name);
    for (const std::string& cname : names) {
        GenomeIndex::ContigIndex* ci = h->getContigIndex(cname.c_str());
        if (!ci) continue;
        BorrowedResult r(ci);
        if (!heldName.empty()) {
            if (heldName != cname) {
                assert(ci->count == 0 && "r.ci->count == 0");
                h->releaseContigIndex(ci);
                continue;
            }
            std::swap(r.first, held);
            heldName.clear();
        } else {
            r.first.reset(0);
        }
        if (ci->startOffset <= ci->endOffset && ci->endOffset > prevEnd) {
            in->seek(ci->endOffset, 0);
            // The line behind a contig's records is its own trailing block or the leading block of
            // another contig, which is then held for that one's turn.
            if (!r.last.readFGQB(in.get(), name, sizeof name)) throw invalid();
            if (!name[0]) {
                r.last.reset(kNoPos);
            } else if (cname != name) {
                std::swap(held, r.last);
                heldName = name;
                r.last.reset(kNoPos);
            }
            prevEnd = ci->endOffset;
        } else {
            assert(ci->count == 0 && "r.ci->count == 0");
            // Without a data range of its own, the contig has at most the held block; as the last
            // one it stays pending and can still join the next part.
            std::swap(r.first, r.last);
            r.first.reset(0);
        }
        GenomeIndex::ContigIndex* done = index->getContigIndex(cname.c_str());
        if (done && done != current)
            throw RuntimeError(format_error("%s: Input file %s out of order\n", label.c_str(), path));
        merge(&r, in.get());
        h->releaseContigIndex(ci);
    }
}
