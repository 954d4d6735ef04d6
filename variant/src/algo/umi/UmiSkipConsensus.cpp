/*
 * Gathers the skips and the outer bounds of the reads in one pass, then handles the stretches
 * between skips from left to right. For each stretch piece() cuts the reads down to new ones, the
 * caller turns those into a record, and that record's CIGAR, bases, qualities and BI/BD strings go
 * onto running buffers. At the end one record is built from the buffers, with its position, flag
 * and mate fields taken from the first section. Temporaries belong to Scratch, so an early return
 * frees them and leaves out as it was.
 */
#include "algo/umi/UmiSkipConsensus.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "algo/umi/UmiReadUtil.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace {

// Pieces and records of one call, freed on every path.
struct Scratch {
    std::vector<std::unique_ptr<BAMRead>> pieces;
    std::deque<bam1_t*> records;
    // One record buffer serves each piece() call of the loop, so reading the tags needs no new
    // record per read.
    bam1_t* tmp = bam1_init();
    ~Scratch() {
        for (bam1_t* b : records) bam1_destroy(b);
        bam1_destroy(tmp);
    }
};

// Appends the text of tag t when it holds one character per base.
bool appendZ(const bam1_t* b, const char* t, int len, std::string& out) {
    // The pointer is to the type byte, so the text starts one byte further on. A missing tag,
    // another type or a length other than len leaves out unchanged.
    const uint8_t* p = bam1_aux_get(b, t);
    if (!p || *p != 'Z') return false;
    const char* v = (const char*)p + 1;
    if ((int)strlen(v) != len) return false;
    out += v;
    return true;
}

bool sameName(const Read* a, const Read* b) { return a->name && b->name && strcmp(a->name, b->name) == 0; }

// The part of r inside [beg, end) as a new read; null when it has no
// segment there and empty pieces are not wanted.
std::unique_ptr<BAMRead> piece(const Read* r, int64_t beg, int64_t end, bool keepEmpty, bam1_t* tmp,
                               std::vector<uint32_t>& cigar) {
    cigar.clear();
    int64_t rlo = INT64_MAX, rhi = INT64_MIN;
    int qlo = INT32_MAX, qhi = -1;
    Read::AlignIter it;
    r->initAlignIter(it, (Locus)std::max<int64_t>(beg, 0), (Locus)end,
                     Read::SNP | Read::INS | Read::DEL | Read::SOFTCLIP);
    while (r->nextAlignIter(it)) {
        const int qlen = it.qend - it.qbeg;
        uint32_t op;
        int len;
        switch (it.type) {
        case Read::INS: op = BAM_CINS, len = qlen; break;
        case Read::DEL: op = BAM_CDEL, len = (int)(it.rend - it.rbeg); break;
        case Read::SOFTCLIP: op = BAM_CSOFT_CLIP, len = qlen; break;
        default: op = BAM_CMATCH, len = qlen; break;
        }
        if (len <= 0) continue;
        // BAM packs the length above a 4-bit operation code: 50M is 50 << 4 | 0 = 800.
        cigar.push_back((uint32_t)len << 4 | op);
        rlo = std::min<int64_t>(rlo, it.rbeg);
        rhi = std::max<int64_t>(rhi, it.rend);
        if (qlen > 0) {
            qlo = std::min(qlo, it.qbeg);
            qhi = std::max(qhi, it.qend);
        }
    }
    if (cigar.empty() && !keepEmpty) return nullptr;
    // An empty piece is placed at the section start. The next line gives a width of one base to
    // pieces that cover no reference, such as a lone insertion.
    if (rlo == INT64_MAX) rlo = rhi = beg;
    if (rhi <= rlo) rhi = rlo + 1;
    // Without query bases both ends become 0, so the sequence and quality copies below are empty
    // instead of using the start values.
    if (qhi < 0) qlo = qhi = 0;
    // The whole read is converted only to get its tags as BAM bytes; they go into the piece
    // unchanged.
    r->toBam(tmp);
    const uint8_t* aux = bam1_aux(tmp);
    const int lAux = tmp->l_aux;
    std::vector<uint8_t> auxCopy(aux, aux + lAux);
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    std::string seq(bases + qlo, (size_t)(qhi - qlo));
    std::vector<uint8_t> qual(quals + qlo, quals + qhi);
    bam1_t* b = bam1_init();
    bam1_build(b, r->name, (int)strlen(r->name), r->flag, r->tid, (int)rlo, (int)rhi, r->mapq, (int)cigar.size(),
               cigar.data(), r->mtid, r->mpos, r->isize, (int)seq.size(), seq.data(), qual.data(), lAux,
               auxCopy.data());
    std::unique_ptr<BAMRead> out(new BAMRead(b, r->rg, 0));
    bam1_destroy(b);
    return out;
}

} // namespace

int consensus_with_Nsections(const UMIConsensusCaller& caller, const std::string& name,
                              const UMIConsensusCaller::Window& window, const ReadArray& reads,
                              std::deque<bam1_t*>& out, ConsensusCounts& stat) {
    if (reads.empty()) return -1;
    std::vector<std::pair<int32_t, int32_t>> skips;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const BAMRead* r : reads) {
        add_read_ref_skips(r, skips);
        lo = std::min<int64_t>(lo, r->pos);
        hi = std::max<int64_t>(hi, r->end);
    }
    if (skips.empty()) return -1;
    // Only the first two names are compared. For pairs, piece() keeps empty pieces too, so that
    // mates stay next to each other in every section.
    const bool matePairs = reads.size() >= 2 && reads.size() % 2 == 0 && sameName(reads[0], reads[1]);
    Scratch s;
    std::vector<uint32_t> cigar, joinedCigar;
    std::string joinedBases, bi, bd;
    bool indelQuals = true;
    std::vector<uint8_t> joinedQuals;
    ReadArray pieces;
    pieces.copyWeightTag(reads);
    const size_t k = skips.size();
    for (size_t i = 0; i <= k; ++i) {
        // Section i runs from the end of skip i - 1 to the start of skip i. Reads over 100-500
        // with skips 200-300 and 350-400 give the sections 100-200, 300-350 and 400-500.
        const int64_t beg = i == 0 ? lo : skips[i - 1].second;
        const int64_t end = i == k ? hi : skips[i].first;
        if (beg >= end) continue;
        // This list holds bare pointers to reads owned by s.pieces, so the two are emptied
        // together before the next section.
        pieces.clear();
        s.pieces.clear();
        for (const BAMRead* r : reads)
            if (std::unique_ptr<BAMRead> p = piece(r, beg, end, matePairs, s.tmp, cigar)) {
                pieces.push_back(p.get());
                s.pieces.push_back(std::move(p));
            }
        if (pieces.empty()) continue;
        // The outer sections keep the caller's window edges; edges at a skip become the section's
        // own bounds.
        const UMIConsensusCaller::Window w(i == 0 ? window.first : beg, i == k ? window.second : end);
        const size_t before = s.records.size();
        caller.callConsensus(name, w, pieces, nullptr, s.records, stat, nullptr);
        // A section without a record ends the join: its bases would be lost.
        if (s.records.size() == before) return 0;
        const bam1_t* b = s.records.back();
        const uint32_t* c = bam1_cigar(b);
        joinedCigar.insert(joinedCigar.end(), c, c + b->core.n_cigar);
        // The skip goes back between its neighbours with its reference length: 200-300 becomes
        // 100N.
        if (i < k) joinedCigar.push_back((uint32_t)(skips[i].second - skips[i].first) << 4 | BAM_CREF_SKIP);
        const uint8_t* q = bam1_qual(b);
        joinedQuals.insert(joinedQuals.end(), q, q + b->core.l_qseq);
        const uint8_t* seq = bam1_seq(b);
        for (int j = 0; j < b->core.l_qseq; ++j) joinedBases += "=ACMGRSVTWYHKDBN"[bam1_seqi(seq, j)];
        // One section without a usable BI or BD turns this off for good, since a partial string
        // would no longer match the joined bases.
        indelQuals = indelQuals && appendZ(b, "BI", b->core.l_qseq, bi) && appendZ(b, "BD", b->core.l_qseq, bd);
    }
    if (s.records.empty()) return 0;
    // A trailing skip only joins sections that both gave bases.
    while (!joinedCigar.empty() && (joinedCigar.back() & 0xf) == BAM_CREF_SKIP) joinedCigar.pop_back();
    const bam1_t* f = s.records.front();
    int64_t refLen = 0;
    // Only operations that use up reference count, skips included: 100M 100N 50M 5I spans 250.
    for (uint32_t c : joinedCigar) {
        const uint32_t op = c & 0xf;
        if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            refLen += c >> 4;
    }
    const uint8_t* aux = bam1_aux(f);
    const int lAux = f->l_aux;
    bam1_t* b = bam1_init();
    bam1_build(b, name.c_str(), (int)name.size(), f->core.flag, f->core.tid, f->core.pos,
               (int)(f->core.pos + std::max<int64_t>(refLen, 1)), f->core.qual, (int)joinedCigar.size(),
               joinedCigar.data(), f->core.mtid, f->core.mpos, f->core.isize, (int)joinedBases.size(),
               joinedBases.data(), joinedQuals.data(), lAux, aux);
    // BI and BD follow the joined bases.
    for (const char* t : {"BI", "BD"})
        if (uint8_t* p = bam1_aux_get(b, t)) bam1_aux_del(b, p);
    // The first section's tags were copied whole, and its BI and BD cover only its own bases. They
    // are removed above and written again here only when all joined sections supplied both.
    if (indelQuals) {
        // The length counts the closing NUL that a Z tag carries.
        bam1_aux_update(b, "BI", 'Z', (int)bi.size() + 1, bi.c_str());
        bam1_aux_update(b, "BD", 'Z', (int)bd.size() + 1, bd.c_str());
    }
    // The joined record now belongs to the holder of out; the section records are freed with
    // Scratch.
    out.push_back(b);
    return 1;
}
