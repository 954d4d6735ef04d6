/*
 * Turns a group of reads into one consensus BAM record with called bases, qualities and, given an
 * indel model, BI and BD strings. callPairConsensus sorts mates into one or two lists, and
 * callConsensus sends a list down one of three paths: a lone or unmapped template, reads of equal
 * layout, or a column-by-column build. The latter two multiply per-read likelihoods into rows,
 * which callBases and callIndelQuals reduce to characters before newRecord assembles the output.
 * Scratch data sits in a per-thread workspace that later calls overwrite, so results are copied
 * out before a buffer is reused. Records appended to the output list belong to its owner.
 */
#include "algo/umi/UmiCaller.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/assembler/SmithWaterman.h"
#include "algo/umi/UmiClipProjection.h"
#include "algo/umi/UmiObservations.h"
#include "algo/umi/UmiReadEnds.h"
#include "algo/umi/UmiReadUtil.h"
#include "algo/umi/UmiSwitches.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

ERROR_FORMATS("UMI consensus: assertion %s failed\n", "UMI consensus: cannot build record %s\n");

using namespace UMI_MODEL;

namespace {

// Raised by the workspace constructor and lowered by its destructor, possibly on different threads
// at once, hence atomic.
std::atomic<int> gLiveWorkspaces{0};

[[noreturn]] void assertion_failed(const char* what) {
    throw RuntimeError(format_error("UMI consensus: assertion %s failed\n", what));
}

// x to the nearest integer (halves to even) within [lo, hi]; NaN gives lo.
int nearestIn(double x, int lo, int hi) {
    // The negated comparison also catches NaN, for which x <= lo would be false and the value
    // would reach the cast.
    if (!(x > lo)) return lo;
    // Tested before the cast because converting infinity or an out-of-range double to int is
    // undefined. A perfect probability gives +infinity upstream and lands here as hi.
    if (x >= hi) return hi;
    return std::min(hi, std::max(lo, (int)std::nearbyint(x)));
}

// BI and BD are text: a quality above 93 leaves the printable range, and
// from 223 on the character wraps (to a NUL at 223, cutting the string).
constexpr int kMaxIndelQual = 93;

// Judges the group by its first read alone: 1 for a first mate, 2 for a second, 0 for an empty
// group or a read with neither flag. Where both mates are pooled, the list order therefore decides
// which model is asked for.
int readFlagOf(const ReadArray& reads) {
    if (reads.empty()) return 0;
    const uint16_t f = reads[0]->flag;
    return (f & BAM_FREAD1) ? 1 : (f & BAM_FREAD2) ? 2 : 0;
}

// Prefers the first read flagged READ1, so a pooled group of both mates takes flags and mate
// fields from a first mate. The list must not be empty, since the fallback reads element 0.
const BAMRead* templateOf(const ReadArray& reads) {
    for (const BAMRead* r : reads)
        if (r->flag & BAM_FREAD1) return r;
    return reads[0];
}

// Two reads without names do not count as mates; a null name matches nothing.
bool sameName(const Read* a, const Read* b) { return a->name && b->name && strcmp(a->name, b->name) == 0; }

int maxMapq(const ReadArray& reads) {
    int m = 0;
    for (const BAMRead* r : reads) m = std::max(m, (int)r->mapq);
    return m;
}

int queryLength(const std::vector<uint32_t>& cigar) {
    return cigar_query_len((int)cigar.size(), cigar.data());
}

// The CIGARs of two reads as sequences of packed words without H.
int compareOps(const Read* a, const Read* b) {
    int i = 0, j = 0;
    for (;;) {
        while (i < a->ncigar && (a->cigar[i] & 0xf) == BAM_CHARD_CLIP) ++i;
        while (j < b->ncigar && (b->cigar[j] & 0xf) == BAM_CHARD_CLIP) ++j;
        // Hard clips hold no bases in the record, so 5H95M and 95M compare equal here. When one
        // CIGAR is a prefix of the other, the shorter sorts first.
        const bool doneA = i == a->ncigar, doneB = j == b->ncigar;
        if (doneA || doneB) return doneA == doneB ? 0 : (doneA ? -1 : 1);
        // The raw word holds the length above a four-bit operation code, so 50M (800) sorts before
        // 100M (1600). Callers need a consistent total order for sorting and grouping, not a
        // biological one.
        if (a->cigar[i] != b->cigar[j]) return a->cigar[i] < b->cigar[j] ? -1 : 1;
        ++i;
        ++j;
    }
}

// A record from parts, with every aux field of src. Records come from calloc
// for the list owner to free.
bam1_t* newRecord(const std::string& name, const Read* src, int flag, int tid, int64_t pos, int64_t end, int mapq,
                  int ncigar, const uint32_t* cigar, int len, const char* seq, const uint8_t* qual) {
    bam1_t* b = (bam1_t*)calloc(1, sizeof(bam1_t));
    if (!b) throw std::bad_alloc();
    // A source without a BAM record contributes no aux data. Otherwise the aux block runs from
    // bam1_aux to the end of the record's data, so its length is the distance between the two.
    const bam1_t* s = src->bam;
    const uint8_t* aux = s ? bam1_aux(s) : nullptr;
    const int laux = s ? (int)(s->data + s->data_len - aux) : 0;
    if (bam1_build(b, name.data(), (int)name.size(), flag, tid, (int)pos, (int)end, mapq, ncigar, cigar, src->mtid,
                   src->mpos, src->isize, len, seq, qual, laux, aux) < 0) {
        bam1_destroy(b);
        // BAM stores the name length, with its NUL, in one byte: 254 characters plus the NUL make
        // 255. A longer name gets its own message, and other build failures are reported as lack
        // of memory.
        if (name.size() > 254) throw RuntimeError(format_error("UMI consensus: cannot build record %s\n", name.c_str()));
        throw std::bad_alloc();
    }
    return b;
}

// BI and BD copied from a source read describe its own bases: drop them
// where they no longer match the record's length.
void dropStaleIndelQuals(bam1_t* b) {
    for (const char* tag : {"BI", "BD"}) {
        // bam1_aux_get points at the type character, so the text begins one byte later. A tag of
        // another type is dropped as well, before strlen could run over data that is not a string.
        uint8_t* s = bam1_aux_get(b, tag);
        if (s && (*s != 'Z' || (int)strlen((const char*)s + 1) != b->core.l_qseq)) bam1_aux_del(b, s);
    }
}

// Both vectors carry a closing NUL that counts towards the tag length. Size 0 means no string was
// made and size 1 an empty one; either way the record's existing tag is left alone.
void setIndelQuals(bam1_t* b, const std::vector<char>& bi, const std::vector<char>& bd) {
    if (bi.size() > 1) bam1_aux_update(b, "BI", 'Z', (int)bi.size(), bi.data());
    if (bd.size() > 1) bam1_aux_update(b, "BD", 'Z', (int)bd.size(), bd.data());
}

void fillOnes(double* p, size_t n) { std::fill(p, p + n, 1.0); }

} // namespace

// ---- workspace ---------------------------------------------------------------

ConsensusWorkspace::ConsensusWorkspace() { gLiveWorkspaces.fetch_add(1); }
ConsensusWorkspace::~ConsensusWorkspace() { gLiveWorkspaces.fetch_sub(1); }
int ConsensusWorkspace::liveCount() { return gLiveWorkspaces.load(); }

// Returns room for n doubles with unspecified contents, so callers fill it first. Growth at least
// doubles: with capacity 1000, a request for 1001 allocates 2000 and one for 5000 allocates 5000.
// The buffer is shared, so a second call hands out the same memory or frees the old block; values
// from an earlier call must be copied out before.
double* ConsensusWorkspace::likelihoods(size_t n) {
    if (n > (size_t)likCapacity) {
        if (n > (size_t)INT32_MAX) throw std::bad_alloc();
        const size_t cap = std::max(n, std::min<size_t>((size_t)likCapacity * 2, (size_t)INT32_MAX));
        // Old contents are not kept, so the block is released before the new one is requested and
        // the two never coexist. Zeroing the capacity first keeps it in step with the empty
        // pointer should the allocation throw.
        lik.reset();
        likCapacity = 0;
        lik = alloc_doubles(cap, false);
        likCapacity = (int32_t)cap;
    }
    return lik.get();
}

// Every caller object running on a thread shares this one workspace. Consensus steps nested inside
// one another therefore have to keep to different members of it.
ConsensusWorkspace& UMIConsensusCaller::workspace() {
    static thread_local std::unique_ptr<ConsensusWorkspace> ws;
    if (!ws) ws.reset(new ConsensusWorkspace());
    return *ws;
}

// ---- construction and models ---------------------------------------------------

void UMIConsensusCaller::BQLookupMap::add(const UMIParam&, const UMIConsensusCaller& caller, const BaseErrorModel* m) {
    // A null model, as after a failed cast, gets no table. The same model may be returned for
    // several read flags, and its table is then built once.
    if (!m || data.count(m)) return;
    std::vector<uint8_t>& t = data[m];
    t.resize(256);
    for (int q = 0; q < 256; ++q) {
        // This is the likelihood of seeing base 0 when base 0 is true, so 1 - p is the error: p =
        // 0.999 becomes quality 30. With p = 1 the logarithm runs to infinity and the cap applies.
        const double p = m->lookup(0, q)[0];
        t[(size_t)q] = (uint8_t)nearestIn(-10 * std::log10(1 - p), 0, caller.baseQualCap());
    }
}

const uint8_t* UMIConsensusCaller::BQLookupMap::table(const BaseErrorModel* m) const {
    auto it = data.find(m);
    return it == data.end() ? nullptr : it->second.data();
}

void UMIConsensusCaller::BQLookupMap::lookup(const BaseErrorModel* m, const uint8_t* in, uint8_t* out, int n) const {
    const uint8_t* t = table(m);
    // Tables are built in the constructor alone, so a model that was not added there is a caller's
    // mistake and raises an error instead of passing qualities through untranslated.
    if (!t) assertion_failed("it != data.end()");
    for (int i = 0; i < n; ++i) out[i] = t[in[i]];
}

UMIConsensusCaller::UMIConsensusCaller(UMIParam& param, UMIErrorModel* baseModel, UMIErrorModel* indelModel)
    : param_(&param), baseModel_(baseModel), indelModel_(indelModel) {
    default_.reset(new SimpleBaseErrorModelWithLookupTable());
    default_->errRate = 1e-10;
    default_->duplex = true;
    // The rate setting is a Phred value: 40 gives an error probability of 10^-4.
    default_->init(param.min_base_qual, true, std::pow(10.0, -param.post_umi_error_rate / 10.0));
    const int cap = param.cap_base_qual ? 93 : 255;
    // The caps have to be in place before the tables below, because add asks this half-built
    // object for its base quality cap. 93 is the highest quality that prints as a character after
    // adding 33, and 255 the largest a byte holds.
    bqCap_ = std::min(cap, param.pre_umi_error_rate);
    biCap_ = std::min(cap, param.ins_error_qual);
    bdCap_ = std::min(cap, param.del_error_qual);
    weightTag_ = umi_weight_tag(param.group_size_tag);
    // The tables are built with repeat models as well: a group of one read
    // is translated through its model's table whatever the repeat setting.
    if (baseModel_)
        for (int readflag = 0; readflag < 3; ++readflag)
            lookup_.add(param, *this, dynamic_cast<const BaseErrorModel*>(baseModel_->getErrorModel(1, readflag)));
    // getBaseModel falls back to this model, so it needs a table even when a trained model is
    // supplied.
    lookup_.add(param, *this, default_.get());
}

UMIConsensusCaller::~UMIConsensusCaller() = default;

const BaseErrorModel* UMIConsensusCaller::defaultModel() const { return default_.get(); }

// Does not return null: without a model source, or when the source has no base model for this
// group size and read flag, the default model steps in. Callers dereference the result unchecked.
const BaseErrorModel* UMIConsensusCaller::getBaseModel(const ReadArray& reads) const {
    if (baseModel_)
        if (const BaseErrorModel* m =
                dynamic_cast<const BaseErrorModel*>(baseModel_->getErrorModel((int)reads.size(), readFlagOf(reads))))
            return m;
    return default_.get();
}

// May return null, which callers read as no indel calling: they then produce no new BI or BD and
// no indel likelihoods.
const IndelErrorModel* UMIConsensusCaller::getIndelModel(const ReadArray& reads) const {
    if (!indelModel_) return nullptr;
    return dynamic_cast<const IndelErrorModel*>(indelModel_->getErrorModel((int)reads.size(), readFlagOf(reads)));
}

void UMIConsensusCaller::baseContextFor(const ReadArray& reads, int len, ConsensusWorkspace& ws) const {
    // Reads ws.repMarks, so the marks of the current group must be set or cleared before this
    // runs; leftovers of the previous group would select repeat models at the wrong positions.
    RepAwareErrorModel& c = ws.baseContext;
    if (baseModel_ && !ws.repMarks.empty())
        baseModel_->fillRepAwareModel(c, (int)reads.size(), readFlagOf(reads));
    else
        c.rep_em.clear();
    // Outside repeats the group's own model applies (the fall-back when the
    // table has none for it); marks go with repeat models only.
    c.defaultModel = getBaseModel(reads);
    c.dim = 4;
    c.initContext(0, len, c.rep_em.empty() ? nullptr : &ws.repMarks);
}

// ---- per-position calls --------------------------------------------------------

void UMIConsensusCaller::callBases(const BaseErrorModel*, const double* lik, const int32_t* counts, int len,
                                   std::vector<char>& bases, double weight, std::vector<uint8_t>& quals,
                                   ConsensusCounts& stat) const {
    if (len < 0) len = 0;
    bases.resize((size_t)len + 1);
    quals.assign((size_t)len + 1, 0);
    // The base error is mixed with a fixed floor e, which limits the quality however many reads
    // agree. With e = 0.0001, p = 1 gives 40 and p = 0.999 gives an error near 0.0011, rounded to
    // 29.59 and so to quality 30.
    const double e = param_->pre_error_prob, keep = 1 - 0.75 * e;
    int64_t total = 0;
    for (int i = 0; i < len; ++i) {
        const double* l = lik + (size_t)i * 4;
        // Rows start at exactly 1.0 and evidence is multiplied in, so an untouched row means
        // nothing was observed. It becomes N with the quality 0 set above and adds nothing to the
        // statistics.
        if (l[0] == 1.0 && l[1] == 1.0 && l[2] == 1.0 && l[3] == 1.0) {
            bases[(size_t)i] = 'N';
            continue;
        }
        int k = 0;
        for (int j = 1; j < 4; ++j)
            if (l[j] > l[k]) k = j;
        // Likelihoods that all underflowed give 0 / 0: no call (nearestIn
        // takes NaN to 0).
        const double p = l[k] / (l[0] + l[1] + l[2] + l[3]);
        const int q = nearestIn(-10 * std::log10(keep * (1 - p) + e), 0, bqCap_);
        // A quality that rounds to 0 also turns the base into N. Equal likelihoods pick the
        // earlier of A, C, G, T, as the scan above replaces the winner on a strictly larger value.
        bases[(size_t)i] = q ? "ACGT"[k] : 'N';
        quals[(size_t)i] = (uint8_t)q;
        if (counts) {
            const int32_t* c = counts + (size_t)i * 4;
            const int64_t t = (int64_t)c[0] + c[1] + c[2] + c[3];
            // Observations that differ from the called base count as substitutions. With counts 1,
            // 9, 0, 0 and C called, nsub grows by 1 and total by 10.
            stat.nsub += t - c[k];
            total += t;
        }
    }
    bases[(size_t)len] = 0;
    // Callers pass (size - 1) / size, so 300 observations from 3 reads add 200. Rounding once over
    // the whole read avoids a rounding error per position.
    stat.nobs += (int64_t)std::nearbyint(weight * (double)total);
}

void UMIConsensusCaller::callIndelQuals(const IndelErrorModel* m, const double* lik, const int32_t* counts, int len,
                                        std::vector<char>& bi, std::vector<char>& bd, ConsensusCounts& stat) const {
    if (len < 0) len = 0;
    bi.assign((size_t)len + 1, 0);
    bd.assign((size_t)len + 1, 0);
    if (!m || len == 0) return;
    // In a row, index n stands for no indel, lower indices for deletions and higher ones for
    // insertions, so n - 1 and n + 1 are the shortest of each kind.
    const int n = m->maxLen, dim = m->dim;
    const double eI = m->logInsExt, eD = m->logDelExt;
    const double pI0 = m->prior(1, 1), pD0 = m->prior(-1, 1);
    // The lower bound of 1 keeps the range valid for nearestIn even with a cap of 0 or less.
    // Characters thus run from code 34 to at most 126, and a NUL cannot appear inside the string.
    const int hiI = std::max(1, std::min(biCap_, kMaxIndelQual)), hiD = std::max(1, std::min(bdCap_, kMaxIndelQual));
    auto put = [&](int i, double pI, double pD, int kI, int kD) {
        // A quality setting of 255 switches the added error probability off. Otherwise it acts as
        // a floor under the error, as pre_error_prob does for bases.
        if (param_->ins_error_qual != 255) pI += param_->ins_error_prob;
        if (param_->del_error_qual != 255) pD += param_->del_error_prob;
        double xI = std::log10(pI);
        // Takes the extension terms of a longer indel back out, so the quality refers to an indel
        // of the shortest length. A best insertion at index n + 3 gives up two terms. An index of
        // -1 means the prior was used and nothing is removed.
        if (kI >= 0 && kI != n + 1) xI -= (kI - n - 1) * eI;
        double xD = std::log10(pD);
        if (kD >= 0 && kD != n - 1) xD -= (n - 1 - kD) * eD;
        bi[(size_t)i] = (char)(33 + nearestIn(xI > 0 ? 0 : -10 * xI, 1, hiI));
        bd[(size_t)i] = (char)(33 + nearestIn(xD > 0 ? 0 : -10 * xD, 1, hiD));
    };
    // Without rows the priors decide, and they do not depend on the position: one pair of
    // characters is worked out and copied along the read.
    if (!lik) {
        put(0, pI0, pD0, -1, -1);
        for (int i = 1; i < len; ++i) {
            bi[(size_t)i] = bi[0];
            bd[(size_t)i] = bd[0];
        }
        return;
    }
    for (int i = 0; i < len; ++i) {
        const double* row = lik + (size_t)i * dim;
        int64_t csum = 0;
        if (counts) {
            const int32_t* c = counts + (size_t)i * dim;
            for (int j = 0; j < dim; ++j) csum += c[j];
            if (csum > 0) {
                for (int j = n + 1; j < dim; ++j) stat.nins += c[j];
                for (int j = 0; j < n; ++j) stat.ndel += c[j];
            }
        }
        // An equal row gives equal characters, so the logarithms are skipped; in alignedConsensus,
        // where the rows are copies, one position is computed. The indel counts were added above,
        // before this shortcut, so that repeated rows still enter the statistics.
        if (i > 0 && memcmp(row - dim, row, (size_t)dim * sizeof(double)) == 0) {
            bi[(size_t)i] = bi[(size_t)i - 1];
            bd[(size_t)i] = bd[(size_t)i - 1];
            continue;
        }
        double pI = pI0, pD = pD0;
        int kI = -1, kD = -1;
        // When counts are given, a position without observations keeps the priors. So does a row
        // whose entries have all underflowed to 0, since dividing by T would give NaN.
        if (!counts || csum > 0) {
            double T = 0;
            for (int j = 0; j < dim; ++j) T += row[j];
            if (T != 0) {
                kI = n + 1;
                for (int j = n + 2; j < dim; ++j)
                    if (row[j] > row[kI]) kI = j;
                pI = row[kI] / T;
                if (n > 0) {
                    kD = 0;
                    for (int j = 1; j < n; ++j)
                        if (row[j] > row[kD]) kD = j;
                    pD = row[kD] / T;
                }
            }
        }
        put(i, pI, pD, kI, kD);
    }
}

// ---- dispatch ------------------------------------------------------------------

int UMIConsensusCaller::callConsensus(const std::string& name, const Window& window, ReadArray& reads,
                                      const std::vector<ConsensusLikelihoods*>* inputLik, std::deque<bam1_t*>& out,
                                      ConsensusCounts& stat, ConsensusLikelihoods* outLik) const {
    if (reads.empty()) return 0;
    ConsensusWorkspace& ws = workspace();
    // Likelihoods handed in from an earlier consensus are understood by the column path alone, so
    // this test precedes the shortcuts.
    if (inputLik) return columnConsensus(name, window, reads, inputLik, out, ws, stat, outLik);
    if (window != noWindow()) {
        // The span includes soft-clipped bases: a read at position 100 with 5 leading clipped
        // bases starts at 95. If any read sticks out of the window, the column path is taken,
        // because it is the one that trims to the window.
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (const BAMRead* r : reads) {
            int h, t;
            r->getSoftClips(h, t);
            lo = std::min<int64_t>(lo, (int64_t)r->pos - h);
            hi = std::max<int64_t>(hi, (int64_t)r->end + t);
        }
        if (lo < window.first || hi > window.second)
            return columnConsensus(name, window, reads, nullptr, out, ws, stat, outLik);
    }
    // callPairConsensus adds the mates of a pair next to each other, so equal names at the front
    // reveal a pooled group. Its two reads cover different stretches and cannot be stacked base by
    // base.
    if (reads.size() >= 2 && sameName(reads[0], reads[1]))
        return columnConsensus(name, window, reads, nullptr, out, ws, stat, outLik);
    const int mode = param_->mode;
    // With a mode of 0 or less this shortcut is off, and a lone read runs through the general
    // paths below.
    if (mode > 0 && ((templateOf(reads)->flag & BAM_FUNMAP) || reads.size() == 1))
        return singleReadConsensus(name, reads, out, ws, stat, outLik);

    // Reads by (unclipped 5' position, CIGAR without H); the most common key
    // wins, the smallest among equals.
    const int n = (int)reads.size();
    ws.fivePrime.resize((size_t)n);
    ws.order.resize((size_t)n);
    for (int i = 0; i < n; ++i) {
        ws.fivePrime[(size_t)i] = get_5prime_pos(reads[(size_t)i], true);
        ws.order[(size_t)i] = i;
    }
    auto cmp = [&](int a, int b) {
        const int64_t pa = ws.fivePrime[(size_t)a], pb = ws.fivePrime[(size_t)b];
        if (pa != pb) return pa < pb ? -1 : 1;
        return compareOps(reads[(size_t)a], reads[(size_t)b]);
    };
    // Equal keys keep group order (std::sort with the index as tie-break
    // needs no buffer, unlike a stable sort).
    std::sort(ws.order.begin(), ws.order.end(), [&](int a, int b) {
        const int c = cmp(a, b);
        return c ? c < 0 : a < b;
    });
    int best = ws.order[0], bestCount = 0;
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && cmp(ws.order[(size_t)i], ws.order[(size_t)j]) == 0) ++j;
        if (j - i > bestCount) {
            bestCount = j - i;
            best = ws.order[(size_t)i];
        }
        i = j;
    }
    if (bestCount == n) {
        // A mode above 9 sends even uniform groups through the column build.
        if (mode <= 9) return alignedConsensus(name, reads, out, ws, stat, outLik);
    } else if (mode == 1) {
        // Mode 1 keeps the largest set of equal reads and ignores the rest: of 5 reads split 3 and
        // 2, the consensus comes from the 3. In other modes all 5 go to the column build.
        ws.subset.clear();
        ws.subset.copyWeightTag(reads);
        for (int i = 0; i < n; ++i)
            if (cmp(i, best) == 0) ws.subset.push_back(reads[(size_t)i]);
        return alignedConsensus(name, ws.subset, out, ws, stat, outLik);
    }
    const int made = columnConsensus(name, window, reads, nullptr, out, ws, stat, outLik);
    // Works on the record at the back of the list, so it may run only when columnConsensus has
    // just appended one.
    if (made > 0 && param_->softclip_consensus_mode > 0) softClipConsensus(name, window, reads, out, ws, stat);
    return made;
}

int UMIConsensusCaller::singleReadConsensus(const std::string& name, ReadArray& reads, std::deque<bam1_t*>& out,
                                            ConsensusWorkspace& ws, ConsensusCounts& stat,
                                            ConsensusLikelihoods* outLik) const {
    // setIndelQuals runs below for unmapped templates too, so strings left by the previous group
    // would otherwise be attached to this record.
    ws.bi.clear();
    ws.bd.clear();
    const BAMRead* t = templateOf(reads);
    const int len = t->len;
    const char* seq = t->getBases();
    const uint8_t* inQ = t->getQuals();
    if (outLik) {
        outLik->baseLik.clear();
        outLik->indelLik.clear();
    }
    const uint8_t* quals = inQ;
    // Larger groups arrive here only with an unmapped template, so a mapped one means a group of
    // one read. That is the group size for which the constructor built the tables, and the lookup
    // relies on it. An unmapped template keeps its qualities and yields no likelihoods.
    if (!(t->flag & BAM_FUNMAP)) {
        const BaseErrorModel* bm = getBaseModel(reads);
        ws.quals.resize((size_t)len + 1);
        lookup_.lookup(bm, inQ, ws.quals.data(), len);
        // The table describes errors among A, C, G and T, so other bases take their input quality
        // back.
        for (int i = 0; i < len; ++i)
            if (baseCodes[(uint8_t)seq[i]] > 3) ws.quals[(size_t)i] = inQ[i];
        quals = ws.quals.data();
        if (outLik) {
            // Bases other than A, C, G and T carry no evidence: rows of 1.
            outLik->baseLik.assign((size_t)len * 4, 1.0);
            for (int i = 0; i < len; ++i) {
                const int code = baseCodes[(uint8_t)seq[i]];
                if (code <= 3) memcpy(&outLik->baseLik[(size_t)i * 4], bm->lookup(code, inQ[i]), 4 * sizeof(double));
            }
        }
        const IndelErrorModel* im = getIndelModel(reads);
        if (im && len > 0) {
            callIndelQuals(im, nullptr, nullptr, len, ws.bi, ws.bd, stat);
            if (outLik) {
                outLik->indelLik.resize((size_t)len * im->dim);
                for (int i = 0; i < len; ++i)
                    memcpy(&outLik->indelLik[(size_t)i * im->dim], im->priors(), (size_t)im->dim * sizeof(double));
            }
        }
    }
    bam1_t* b = newRecord(name, t, t->flag, t->tid, t->pos, t->end, t->mapq, t->ncigar, t->cigar, len, seq, quals);
    setIndelQuals(b, ws.bi, ws.bd);
    out.push_back(b);
    return 1;
}

// ---- pairs -----------------------------------------------------------------------

int UMIConsensusCaller::callPairConsensus(const std::string& name, const Window& window,
                                          const std::vector<std::pair<BAMRead*, BAMRead*>>& pairs, int overlapMode,
                                          std::deque<bam1_t*>& out, ConsensusCounts& stat,
                                          std::vector<ConsensusLikelihoods>* outLik) const {
    if (UmiSwitches::get().skipOverlapConsensus) overlapMode = 0;
    const size_t before = out.size();
    // A positive mode pools both mates into one consensus, 0 keeps them apart, and a negative mode
    // looks at the reads: one overlapping pair is enough to pool the whole group.
    bool overlap = overlapMode > 0;
    if (overlapMode < 0)
        for (const auto& p : pairs)
            if (p.first && p.second && reads_overlap(p.first, p.second, true)) {
                overlap = true;
                break;
            }
    ConsensusWorkspace& ws = workspace();
    // These lists live in the workspace and are passed to callConsensus by reference, so the code
    // below it must not reuse them as scratch space.
    ReadArray& first = ws.mates[0];
    ReadArray& second = ws.mates[1];
    first.clear();
    second.clear();
    first.setWeightTag(weightTag_);
    second.setWeightTag(weightTag_);
    if (overlap) {
        for (const auto& p : pairs) {
            if (p.first) first.push_back(p.first);
            if (p.second) first.push_back(p.second);
        }
        if (outLik) outLik->resize(1);
        callConsensus(name, window, first, nullptr, out, stat, outLik ? &(*outLik)[0] : nullptr);
        return (int)(out.size() - before);
    }
    for (const auto& p : pairs) {
        if (p.first) first.push_back(p.first);
        if (p.second) second.push_back(p.second);
    }
    if (outLik) outLik->resize(2);
    const bam1_t* mate[2] = {nullptr, nullptr};
    // The record is picked up before the second call, which may append another. A side without
    // reads returns 0 and leaves its pointer null.
    if (callConsensus(name, window, first, nullptr, out, stat, outLik ? &(*outLik)[0] : nullptr) > 0)
        mate[0] = out.back();
    if (callConsensus(name, window, second, nullptr, out, stat, outLik ? &(*outLik)[1] : nullptr) > 0)
        mate[1] = out.back();
    const int debug = param_->debug;
    if (debug > 99 && debug % 10 == 1) {
        if (!mate[0] && !mate[1]) {
            fputs("+\n", stderr);
        } else {
            const bam1_t* named = mate[0] ? mate[0] : mate[1];
            const std::string c1 = mate[0] ? cigar_to_string(mate[0]) : "*";
            const std::string c2 = mate[1] ? cigar_to_string(mate[1]) : "*";
            fprintf(stderr, "+%s\t%d\t%s\t%d\t%s\n", bam1_qname(named), mate[0] ? mate[0]->core.pos : 0, c1.c_str(),
                    mate[1] ? mate[1]->core.pos : 0, c2.c_str());
        }
    }
    return (int)(out.size() - before);
}

// ---- consensus of several reads ----------------------------------------------------

int UMIConsensusCaller::columnConsensus(const std::string& name, const Window& window, ReadArray& reads,
                                        const std::vector<ConsensusLikelihoods*>* inputLik, std::deque<bam1_t*>& out,
                                        ConsensusWorkspace& ws, ConsensusCounts& stat,
                                        ConsensusLikelihoods* outLik) const {
    if (reads.empty()) return 0;
    ws.bi.clear();
    ws.bd.clear();
    ws.insertions.clear();
    ws.chosen.clear();
    ws.rawCigar.clear();
    ws.cigar.clear();
    ws.clips.resize(reads.size());
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t i = 0; i < reads.size(); ++i) {
        const BAMRead* r = reads[i];
        int h, t;
        r->getSoftClips(h, t);
        ws.clips[i] = {h, t};
        lo = std::min<int64_t>(lo, (int64_t)r->pos - h);
        hi = std::max<int64_t>(hi, (int64_t)r->end + t);
    }
    // Reads count with their soft clips here, so clipped ends can still form consensus columns.
    // The result is the part of that span that lies in the window.
    int64_t start = std::max(window.first, lo), end = std::min(window.second, hi);
    // A window outside the reads, or columns no read covers well enough,
    // leave nothing to call: no record rather than one without bases.
    if (start >= end) return 0;
    // The order is fixed: column counts choose the operations, those may narrow start and end, and
    // the CIGAR is built from what remains. The range is therefore tested again in between.
    reads.countColumns(ws.clips, start, end, ws.cols, ws.insertions);
    call_consensus_ops(reads, ws.cols, ws.insertions, start, end, ws.rawCigar, ws.chosen);
    if (start >= end) return 0;
    build_consensus_cigar(ws.rawCigar, ws.chosen, start, end, ws.cigar);
    const int len = queryLength(ws.cigar);
    if (len <= 0) return 0;
    const UMIModelParam& mp = param_->model;
    if (mp.max_rep_unit_len > 0)
        mark_reads_common_repeating(reads, ws.clips, start, end, len, ws.rawCigar, ws.cigar, ws.repMarks,
                                    mp.rep_len_thresh, mp.max_rep_unit_len);
    else
        ws.repMarks.clear();

    const int size = (int)reads.size();
    baseContextFor(reads, len, ws);
    if (inputLik) {
        // One pointer per read, null where a read has no earlier likelihoods. The input list may
        // be shorter than the group, and the remaining reads then stay null.
        ws.priors.assign(reads.size(), nullptr);
        for (size_t i = 0; i < reads.size() && i < inputLik->size(); ++i)
            if ((*inputLik)[i] && !(*inputLik)[i]->baseLik.empty()) ws.priors[i] = (*inputLik)[i]->baseLik.data();
    }
    double* lik = ws.likelihoods((size_t)len * 4);
    fillOnes(lik, (size_t)len * 4);
    ws.counts.assign((size_t)len * 4, 0);
    collect_base_error_data(ws.baseContext, param_->min_base_qual, reads, inputLik ? &ws.priors : nullptr, ws.clips,
                            start, end, len, ws.rawCigar, ws.cigar, ws.chosen, lik, ws.counts.data(), nullptr, false);
    callBases(getBaseModel(reads), lik, ws.counts.data(), len, ws.bases, (size - 1.0) / size, ws.quals, stat);
    // The base rows must be copied out here: the indel step below asks the workspace for
    // likelihoods again, which overwrites or frees the memory lik points to. The counts are reused
    // in the same way.
    if (outLik) {
        outLik->baseLik.assign(lik, lik + (size_t)len * 4);
        outLik->indelLik.clear();
    }

    const IndelErrorModel* im = getIndelModel(reads);
    if (im) {
        const int dim = im->dim;
        // One row more than there are bases. Row 0 is passed over when calling, so base i takes
        // its indel qualities from row i + 1.
        double* rows = ws.likelihoods((size_t)(len + 1) * dim);
        fillOnes(rows, (size_t)(len + 1) * dim);
        ws.counts.assign((size_t)(len + 1) * dim, 0);
        RepAwareErrorModel& c = ws.indelContext;
        indelModel_->fillRepAwareModel(c, size, readFlagOf(reads));
        // Repeat models need marks and marks need repeat models: without
        // either the group's model serves every position.
        if (ws.repMarks.empty()) c.rep_em.clear();
        c.defaultModel = im;
        c.dim = dim;
        c.initContext(0, len, c.rep_em.empty() ? nullptr : &ws.repMarks);
        if (inputLik) {
            ws.priors.assign(reads.size(), nullptr);
            for (size_t i = 0; i < reads.size() && i < inputLik->size(); ++i)
                if ((*inputLik)[i] && !(*inputLik)[i]->indelLik.empty())
                    ws.priors[i] = (*inputLik)[i]->indelLik.data();
        }
        collect_indel_error_data(c, reads, inputLik ? &ws.priors : nullptr, ws.clips, start, end, len, ws.rawCigar,
                                 ws.cigar, ws.chosen, rows, ws.counts.data(), nullptr, nullptr, nullptr, nullptr,
                                 nullptr, false);
        callIndelQuals(im, rows + dim, ws.counts.data() + dim, len, ws.bi, ws.bd, stat);
        if (outLik) outLik->indelLik.assign(rows + dim, rows + (size_t)(len + 1) * dim);
    }

    if (UmiSwitches::get().debugBibd) {
        std::string text = "output " + name + " " + (ws.cigar.empty() ? std::string("*") : cigar_array_to_string((int)ws.cigar.size(), ws.cigar.data())) + "\n";
        for (int i = 0; i < std::max(len, 1); ++i) text += (char)('0' + i % 10);
        text += "\n";
        text += ws.bi.empty() ? "" : ws.bi.data();
        text += "\n";
        text += ws.bd.empty() ? "" : ws.bd.data();
        text += "\n";
        fputs(text.c_str(), stderr);
    }

    const BAMRead* t = templateOf(reads);
    int lead = 0, trail = 0;
    get_soft_clips(ws.cigar.data(), (int)ws.cigar.size(), lead, trail);
    // start includes the consensus's own soft clips while a BAM position does not: with start 95
    // and 5 leading clipped bases the record is placed at 100.
    bam1_t* b = newRecord(name, t, t->flag, t->tid, start + lead, end - trail, maxMapq(reads), (int)ws.cigar.size(),
                          ws.cigar.data(), len, ws.bases.data(), ws.quals.data());
    if (im) setIndelQuals(b, ws.bi, ws.bd);
    // The aux fields came from the template, perhaps with its BI and BD. Freshly set strings have
    // the right length and survive; without an indel model the template's strings stay if their
    // length fits.
    dropStaleIndelQuals(b);
    out.push_back(b);
    return 1;
}

// Expects reads with equal position and CIGAR, hard clips aside, so that offset i is the same
// column in each and the template's CIGAR and coordinates serve the result unchanged.
int UMIConsensusCaller::alignedConsensus(const std::string& name, ReadArray& reads, std::deque<bam1_t*>& out,
                                         ConsensusWorkspace& ws, ConsensusCounts& stat,
                                         ConsensusLikelihoods* outLik) const {
    if (reads.empty()) return 0;
    ws.bi.clear();
    ws.bd.clear();
    const BAMRead* t = templateOf(reads);
    const int len = t->len, size = (int)reads.size();
    const UMIModelParam& mp = param_->model;
    if (mp.max_rep_unit_len > 0)
        reads.markRepeats(ws.repMarks, mp.rep_len_thresh, mp.max_rep_unit_len);
    else
        ws.repMarks.clear();
    baseContextFor(reads, len, ws);
    double* lik = ws.likelihoods((size_t)len * 4);
    fillOnes(lik, (size_t)len * 4);
    ws.counts.assign((size_t)len * 4, 0);
    collect_group_bq_data(ws.baseContext, param_->min_base_qual, reads, lik, ws.counts.data(), nullptr);
    callBases(getBaseModel(reads), lik, ws.counts.data(), len, ws.bases, (size - 1.0) / size, ws.quals, stat);
    if (outLik) {
        outLik->baseLik.assign(lik, lik + (size_t)len * 4);
        outLik->indelLik.clear();
    }
    const IndelErrorModel* im = getIndelModel(reads);
    if (im && len > 0) {
        // Every read shows no indel anywhere: all rows are the priors to the
        // power of the group size.
        const int dim = im->dim, n = im->maxLen;
        double* rows = ws.likelihoods((size_t)(len + 1) * dim);
        im->priorPowers(size, rows);
        for (int r = 1; r <= len; ++r) memcpy(rows + (size_t)r * dim, rows, (size_t)dim * sizeof(double));
        ws.counts.assign((size_t)(len + 1) * dim, 0);
        // The whole group is counted under index n, no indel, so callIndelQuals sees observations
        // at each base yet adds no insertions or deletions to the statistics.
        for (int r = 1; r <= len; ++r) ws.counts[(size_t)r * dim + n] = size;
        callIndelQuals(im, rows + dim, ws.counts.data() + dim, len, ws.bi, ws.bd, stat);
        if (outLik) outLik->indelLik.assign(rows + dim, rows + (size_t)(len + 1) * dim);
    }
    bam1_t* b = newRecord(name, t, t->flag, t->tid, t->pos, t->end, maxMapq(reads), t->ncigar, t->cigar, len,
                          ws.bases.data(), ws.quals.data());
    if (im) setIndelQuals(b, ws.bi, ws.bd);
    dropStaleIndelQuals(b);
    out.push_back(b);
    return 1;
}

int UMIConsensusCaller::softClipConsensus(const std::string& name, const Window& window, ReadArray& reads,
                                          std::deque<bam1_t*>& out, ConsensusWorkspace& ws,
                                          ConsensusCounts& stat) const {
    if (out.empty()) return 1;
    // Edits this record in place. Bases are worked on as text and packed again at the end, while
    // qualities are written directly; length, position and CIGAR stay as they are.
    bam1_t* C = out.back();
    const int clen = C->core.l_qseq;
    ws.clipBases.resize((size_t)clen + 1);
    nt16_decode(clen, bam1_seq(C), ws.clipBases.data());
    int lc = 0, rc = 0;
    bam_get_soft_clips(C, lc, rc);
    int nL = 0, eL = 0, nR = 0, eR = 0;
    for (const BAMRead* r : reads) {
        int l, t;
        r->getSoftClips(l, t);
        nL += l > 0;
        eL += l > 0 && l == lc;
        nR += t > 0;
        eR += t > 0 && t == rc;
    }
    const UmiSwScores& s = *param_->softclip_consensus_sw_param;
    const SMITHWATERMAN::Parameters scores(s.match, s.mismatch, s.gapOpen, s.gapExtend);
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::OVERHANG_CLIP);
    Cigar alignment;
    // Owns the reads that ws.clipReads points to, so it must stay filled until columnConsensus has
    // finished with them.
    std::vector<std::unique_ptr<BAMRead>> clipRecords;
    bool changed = false;
    for (int side = 0; side < 2; ++side) {
        const int clip = side ? rc : lc, withClip = side ? nR : nL, agreeing = side ? eR : eL;
        // A side is redone when at least two reads are clipped there and fewer than half, rounded
        // up, share the consensus clip length. Of 5 clipped reads, 3 agreeing leave it alone and 2
        // do not.
        if (clip <= 0 || withClip < 2 || agreeing >= (withClip + 1) / 2) continue;
        const int base = side ? clen - rc : 0;  // the clip's first offset in C
        const char* ref = ws.clipBases.data() + base;
        clipRecords.clear();
        ws.clipReads.clear();
        ws.clipReads.copyWeightTag(reads);
        for (const BAMRead* r : reads) {
            int l, t;
            r->getSoftClips(l, t);
            const int cl = side ? t : l;
            if (cl <= 0) continue;
            const int off = side ? r->len - cl : 0;
            const char* seq = r->getBases() + off;
            alignment.clear();
            SMITHWATERMAN::SWPairwiseAlignmentResult res(&alignment);
            aligner.align(res, ref, clip, seq, cl, scores);
            // An alignment that does not account for every clipped base
            // cannot stand for the clip.
            if (res.offset < 0 || alignment.getQueryLength() != cl) continue;
            // Both sides use the record's position as the origin of the clip, not a true genome
            // coordinate. The same origin is subtracted when the result is mapped back below.
            const int64_t pos = (int64_t)C->core.pos + res.offset;
            bam1_t* b = newRecord(r->name ? r->name : "", r, r->flag, r->tid, pos, pos + alignment.getReferenceLength(),
                                  r->mapq, (int)alignment.size(), alignment.data(), cl, seq, r->getQuals() + off);
            clipRecords.emplace_back(new BAMRead(b, nullptr, 0));
            bam1_destroy(b);
            ws.clipReads.push_back(clipRecords.back().get());
        }
        if (ws.clipReads.size() < 2) continue;
        std::deque<bam1_t*> sub;
        // This nested call overwrites the workspace's bases, qualities and likelihoods, which is
        // why the clip's text and reads have members of their own. Its counts are added to the
        // same statistics.
        columnConsensus(name, window, ws.clipReads, nullptr, sub, ws, stat, nullptr);
        if (!sub.empty()) {
            const bam1_t* S = sub.front();
            const int slen = S->core.l_qseq;
            ws.bases.resize((size_t)slen + 1);
            nt16_decode(slen, bam1_seq(S), ws.bases.data());
            const uint8_t* sq = bam1_qual(S);
            // A single uncalled base rejects the new clip, and the old bases and qualities remain.
            if (!std::count(ws.bases.begin(), ws.bases.begin() + slen, 'N')) {
                int from = 0, to = clip, src = 0;
                if (slen != clip) {
                    int sl = 0, st = 0;
                    bam_get_soft_clips(S, sl, st);
                    // Offset of the new sequence within the clip. For a clip of 10 and 8 new
                    // bases, o = 2 fills offsets 2 to 9 from source base 0, while o = -1 fills 0
                    // to 6 starting at source base 1. Offsets not covered keep their old values.
                    const int64_t o = (int64_t)S->core.pos - sl - C->core.pos;
                    from = (int)std::max<int64_t>(o, 0);
                    to = (int)std::min<int64_t>(clip, o + slen);
                    src = (int)std::max<int64_t>(-o, 0);
                }
                for (int d = from; d < to; ++d, ++src) {
                    ws.clipBases[(size_t)(base + d)] = ws.bases[(size_t)src];
                    bam1_qual(C)[base + d] = sq[src];
                    changed = true;
                }
            }
        }
        // The temporary records do not reach the caller's list, so they are freed here.
        for (bam1_t* b : sub) bam1_destroy(b);
    }
    if (changed) nt16_encode(clen, ws.clipBases.data(), bam1_seq(C));
    return 1;
}
