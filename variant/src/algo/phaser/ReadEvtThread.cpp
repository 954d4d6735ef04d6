/*
 * Reduces reads to the bases they show at a sorted list of event positions, and turns those bases,
 * or weights summed over them, into allele numbers. getReadEvtThread walks one alignment and
 * leaves one (base, quality) pair per covered event, which SNPEvent::getAllele then maps to an
 * allele. The lookup tables are shared state, filled by a static object during start-up. The GT
 * helpers at the end work on the text of an input record and do not touch reads.
 */
#include "algo/phaser/ReadEvtThread.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/phaser/PhaseBlock.h"
#include "readdata/Read.h"

namespace PHASER {

uint8_t baseSymbol[256];
const char kSymbolLetters[5] = "ACGT";
double qualWeight[256];
int debugLevel = 0;

namespace {

struct TableInit {
    TableInit() {
        for (int i = 0; i < 256; ++i) baseSymbol[i] = 0;
        baseSymbol['C'] = 1;
        baseSymbol['G'] = 2;
        baseSymbol['T'] = 3;
        for (int i = 0; i < 4; ++i) baseSymbol[i] = 4;
        // Quality 20 weighs 100 and 40 to 254 weigh 10000. 255 is what getReadEvtThread stores for
        // a read without qualities, so its bases weigh nothing.
        for (int q = 0; q < 255; ++q) qualWeight[q] = std::pow(10.0, std::min(q, 40) / 10.0);
        qualWeight[255] = 0.0;
    }
} tableInit;

}  // namespace

int debugLevelFromText(const char* text) {
    const char* hash = strchr(text, '#');
    return hash ? int(strtol(hash + 1, nullptr, 10)) : 1;
}

bool SNPEvent::setFromVcfEvt(const VCFCache::Event* record) {
    chr = record->chrom();
    pos = uint32_t(record->pos);
    alts.clear();
    if (record->refLength() != 1) return false;
    ref = record->ref()[0];
    const char* alt = record->alt();
    if (strcmp(alt, ".") == 0) return true;
    // "A,T" gives two alternates. "A,TT" returns false with A already stored, so alts is
    // meaningful only after true.
    for (const char* p = alt;;) {
        const char* comma = strchr(p, ',');
        const size_t n = comma ? size_t(comma - p) : strlen(p);
        if (n != 1) return false;
        alts.push_back(*p);
        if (!comma) return true;
        p = comma + 1;
    }
}

int SNPEvent::getAllele(const std::pair<uint8_t, uint8_t>& basequal) const {
    // A gap's ('N', 10) passes this test; it ends as -1 because N matches none of the letters A,
    // C, G and T.
    if (basequal.second < 10) return -1;
    for (size_t k = 0; k < alts.size(); ++k)
        if (uint8_t(alts[k]) == basequal.first) return int(k) + 1;
    return uint8_t(ref) == basequal.first ? 0 : -1;
}

uint8_t SNPEvent::callFromEvidence(const double (&baseWt)[2][5], const double (&totWt)[2], int& a0, int& a1) const {
    // Maps a base symbol to its allele number; -1 stays for a base the event does not have.
    int allele[5] = {-1, -1, -1, -1, -1};
    allele[baseSymbol[uint8_t(ref)]] = 0;
    for (size_t k = 0; k < alts.size(); ++k) allele[baseSymbol[uint8_t(alts[k])]] = int(k) + 1;
    double best[2];
    int call[2];
    for (int h = 0; h < 2; ++h) {
        int b = 0;
        for (int s = 1; s < 5; ++s)
            if (baseWt[h][s] > baseWt[h][b]) b = s;
        best[h] = baseWt[h][b];
        call[h] = allele[b];
    }
    // Both unknown has to be settled first, as reference on both, since the two copies below would
    // only pass -1 around.
    if (call[0] < 0 && call[1] < 0) call[0] = call[1] = 0;
    if (call[0] < 0) call[0] = call[1];
    if (call[1] < 0) call[1] = call[0];
    a0 = call[0];
    a1 = call[1];
    uint8_t flags = 0;
    // With a total of 100 and a heaviest base of 85, the other 15 exceed 10 and set 8. Heaviest
    // bases of 10 and 60 set 16, as 10 is below 14.
    if (totWt[0] - best[0] > 0.1 * totWt[0] || totWt[1] - best[1] > 0.1 * totWt[1]) flags |= 8;
    const double both = best[0] + best[1];
    if (best[0] < 0.2 * both || best[1] < 0.2 * both) flags |= 16;
    return flags;
}

void getReadEvtThread(const Read* read, const std::vector<unsigned int>& totLocus, ReadEvtThread& t) {
    t.read = read;
    t.name = read->name;
    t.start = read->pos;
    t.end = read->end;
    t.len = read->len;
    // Both searches look for the first event not before the bound, so events at 100, 150 and 200
    // under a read over [100, 200) give [0, 2).
    t.iEvt_s = size_t(std::lower_bound(totLocus.begin(), totLocus.end(), t.start) - totLocus.begin());
    t.iEvt_e = size_t(std::lower_bound(totLocus.begin(), totLocus.end(), t.end) - totLocus.begin());
    t.basequals.clear();
    if (t.iEvt_s >= t.iEvt_e) return;
    PHASER_ASSERT((t.iEvt_s >= t.iEvt_e) || (t.iEvt_s < totLocus.size()));
    const char* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    size_t i = t.iEvt_s;
    Read::AlignIter it;
    read->initAlignIter(it, t.start, t.end, Read::SNP);
    while (i < t.iEvt_e && read->nextAlignIter(it)) {
        // One aligned segment can hold several events, and i carries on into the next segment. An
        // event before the segment was passed over by a gap.
        while (i < t.iEvt_e) {
            const unsigned p = totLocus[i];
            if (p < it.rbeg) {
                t.basequals.emplace_back(uint8_t('N'), uint8_t(10));
            } else if (p < it.rend) {
                const int off = it.qbeg + int(p - it.rbeg);
                t.basequals.emplace_back(uint8_t(bases[off]), quals ? quals[off] : uint8_t(0xff));
            } else {
                break;
            }
            ++i;
        }
    }
    // Positions after the last match (a trailing deletion) are gaps too.
    for (; i < t.iEvt_e; ++i) t.basequals.emplace_back(uint8_t('N'), uint8_t(10));
    // Callers index basequals by event index minus iEvt_s, which needs exactly one pair per
    // covered event.
    PHASER_ASSERT(t.basequals.size() == (t.iEvt_e - t.iEvt_s));
}

}  // namespace PHASER

std::string getGtStrFromVcfEvt(const VCFCache::Event* record) {
    for (VcfFieldIterator it(*record, 0); it.index >= 0; it.next())
        if (it.keyLength == 2 && memcmp(it.key, "GT", 2) == 0) return std::string(it.value, size_t(it.valueLength));
    return std::string();
}

bool parseGtAlleles(const std::string& gt, std::vector<int>& alleles) {
    alleles.clear();
    const char* p = gt.c_str();
    for (;;) {
        char* e = nullptr;
        const long v = strtol(p, &e, 10);
        // strtol stops at the separator: "0|1" gives 0, then 1. Empty text or "." consumes nothing
        // and fails.
        if (e == p || (*e && *e != '/' && *e != '|')) return false;
        alleles.push_back(int(v));
        if (!*e) return true;
        p = e + 1;
    }
}

bool isHetGtFromVcfEvt(const PHASER::SNPEvent& event, const VCFCache::Event* record) {
    if (event.alts.size() > 2) return false;
    std::vector<int> a;
    return parseGtAlleles(getGtStrFromVcfEvt(record), a) && a.size() == 2 && a[0] != a[1];
}
