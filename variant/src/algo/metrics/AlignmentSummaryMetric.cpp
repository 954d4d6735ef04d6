/*
 * Accumulates alignment counts read by read and turns them into one row of rates. The builder
 * expands the adapters into k-mers once and shares them, with the other settings, by pointer with
 * the metrics it creates. handleRead updates raw counters only, and merge adds those of another
 * instance, so partial results can be combined in any order. finalize derives the rates and must
 * run after the last handleRead or merge and before getTextOutputs. clear resets an instance for
 * reuse but keeps its vector storage.
 */
#include "algo/metrics/AlignmentSummaryMetric.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "readdata/Read.h"
#include "readdata/bam1.h"

namespace {

// Case-folding table: only a to z change, so 'n' (110) maps to 'N' (78) and other bytes map to
// themselves.
const uint8_t kUpper[256] = {
#define U(c) (uint8_t)((c) >= 'a' && (c) <= 'z' ? (c) - 32 : (c))
#define R4(b) U(b), U(b + 1), U(b + 2), U(b + 3)
#define R16(b) R4(b), R4(b + 4), R4(b + 8), R4(b + 12)
    R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R4
#undef U
};

inline bool isNoCall(char b) { return b == 'N' || b == 'n' || b == '.'; }

inline bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Integer value of an aux tag; 0 for another type. present tells whether
// the record has the tag at all.
int64_t auxInt(const Read* read, const char tag[2], bool& present) {
    present = false;
    if (!read->bam) return 0;
    const uint8_t* s = bam1_aux_get(read->bam, tag);
    if (!s) return 0;
    present = true;
    // The type byte is range-checked before it indexes auxTypeClasses. An MQ tag of a non-integer
    // type reads as quality 0 in chimeraCheck, since present is already true.
    return (s[0] < 128 && auxTypeClasses[s[0]] == 1) ? bam1_aux2i(s) : 0;
}

bool hasAux(const Read* read, const char tag[2]) {
    return read->bam && bam1_aux_get(read->bam, tag) != nullptr;
}

char complement(char c) {
    switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    default: return 'N';
    }
}

template <class T>
void addInto(std::vector<T>& to, size_t& used, const std::vector<T>& from, size_t fromUsed) {
    if (to.size() < fromUsed) to.resize(fromUsed, 0);
    for (size_t i = 0; i < fromUsed; i++) to[i] += from[i];
    if (used < fromUsed) used = fromUsed;
}

}  // namespace

// ---------------------------------------------------------------------------

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters,
                                                             bool hasReference, int32_t chimeraLimit,
                                                             bool conversion) {
    // settings points at this object's own adapterKmers: a member-wise copy would still point at
    // the source, and the builder has to outlive its metrics.
    makeKmers(adapters, adapterKmers);
    settings.adapterKmers = &adapterKmers;
    settings.hasReference = hasReference;
    settings.chimeraLimit = chimeraLimit;
    settings.conversion = conversion;
}

void AlignmentSummaryMetricBuilder::makeKmers(const std::vector<std::string>& adapters,
                                              std::vector<std::string>& kmers) {
    const size_t k = AlignmentSummaryMetric::kAdapterLength;
    std::set<std::string> distinct;
    for (const std::string& a : adapters) {
        if (a.size() < k) continue;
        for (size_t p = 0; p + k <= a.size(); p++) {
            std::string w = a.substr(p, k);
            int ns = 0;
            for (char c : w) ns += c == 'N';
            // isAdapter tolerates one difference and compares N literally, so a k-mer with two Ns
            // would fail against any read with plain bases there.
            if (ns >= 2) continue;
            // Both orientations are stored, so isAdapter can compare the read's bases as they
            // stand.
            std::string rc(w.rbegin(), w.rend());
            for (char& c : rc) c = complement(c);
            distinct.insert(w);
            distinct.insert(rc);
        }
    }
    kmers.assign(distinct.begin(), distinct.end());
}

ReadMetrics* AlignmentSummaryMetricBuilder::create() { return new AlignmentSummaryMetric(&settings); }

// ---------------------------------------------------------------------------

void AlignmentSummaryMetric::countCycle(int cycle) {
    // addInto, clear and finalize look only below cyclesUsed, so it must rise with every new
    // highest index. Cycles start at 1, which leaves index 0 at zero.
    if ((size_t)cycle >= cycleCounts.size()) cycleCounts.resize(cycle + 1, 0);
    cycleCounts[cycle]++;
    if ((size_t)cycle >= cyclesUsed) cyclesUsed = cycle + 1;
}

void AlignmentSummaryMetric::countNoCalls(const char* bases, int len, bool reverse) {
    // Cycles follow sequencing order, and reverse-strand reads are stored reversed: with len 100,
    // index 0 is cycle 1 forward but cycle 100 reverse.
    for (int i = 0; i < len; i++)
        if (isNoCall(bases[i])) countCycle(reverse ? len - i : i + 1);
}

// Compares the first 16 bases with each k-mer, case-sensitively, and accepts at most one
// difference. The caller must make sure that 16 bases exist.
bool AlignmentSummaryMetric::isAdapter(const char* bases) const {
    for (const std::string& kmer : *settings->adapterKmers) {
        int diff = 0;
        for (int i = 0; i < kAdapterLength && diff < 2; i++) diff += kmer[i] != bases[i];
        if (diff < 2) return true;
    }
    return false;
}

// Decides whether a mapped read enters the chimera rate and whether it is chimeric. A read with a
// mapped mate is judged by distance, contig, orientation and the SA tag, any other read by SA
// alone.
void AlignmentSummaryMetric::chimeraCheck(const Read* read) {
    const uint16_t flag = read->flag;
    if ((flag & BAM_FPAIRED) && !(flag & BAM_FMUNMAP)) {
        READS_ALIGNED_IN_PAIRS++;
        bool hasMq = false;
        const int64_t mq = auxInt(read, "MQ", hasMq);
        // A quality below 20 at either end keeps the read out of both numerator and denominator.
        // Without an MQ tag, the read's own mapq is not tested either.
        if (hasMq && (read->mapq <= 19 || mq <= 19)) return;
        chimeraCandidates++;
        const bool reverse = flag & BAM_FREVERSE;
        // The distance test is strict: with a limit of 100000, an isize of exactly 100000 passes.
        // Read and mate on the same strand count as chimeric.
        bool chimera = std::llabs((long long)read->isize) > settings->chimeraLimit || read->tid != read->mtid ||
                       reverse == ((flag & BAM_FMREVERSE) != 0) || hasAux(read, "SA");
        if (!chimera) {
            // The strands differ here, so what remains is whether the ends face each other. A
            // reverse read ending at 500 with its mate at 600 points away from it and is chimeric;
            // so is a forward read at 1000 with isize -200, since 800 <= 1000.
            if (reverse)
                chimera = read->end <= (uint32_t)read->mpos;
            else
                chimera = (uint32_t)(read->pos + (uint32_t)read->isize) <= read->pos;
        }
        if (chimera) chimeras++;
    } else if (read->mapq >= 20) {
        chimeraCandidates++;
        if (hasAux(read, "SA")) chimeras++;
    }
}

// The order of the early returns decides which counters a read reaches. A QC-failed read enters
// only the totals and the no-call cycles, an unmapped one is also checked for adapter, and without
// a reference a mapped read stops before PF_READS_ALIGNED.
void AlignmentSummaryMetric::handleRead(const Read* read, const std::string& window, Locus windowStart) {
    const uint16_t flag = read->flag;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    const int len = read->len;
    const bool reverse = flag & BAM_FREVERSE;
    TOTAL_READS++;
    readLengthSum += len;
    const char* bases = read->getBases();
    if (flag & BAM_FQCFAIL) {
        countNoCalls(bases, len, reverse);
        return;
    }
    PF_READS++;
    bool hasXn = false;
    if (auxInt(read, "XN", hasXn) == 1 && hasXn) PF_NOISE_READS++;
    if (flag & BAM_FUNMAP) {
        if (len >= kAdapterLength && isAdapter(bases)) adapterReads++;
        countNoCalls(bases, len, reverse);
        return;
    }
    if (!settings->hasReference) {
        countNoCalls(bases, len, reverse);
        return;
    }
    PF_READS_ALIGNED++;
    if (!reverse) forwardReads++;
    chimeraCheck(read);

    const bool hq = read->mapq > 19;
    if (hq) PF_HQ_ALIGNED_READS++;
    const uint8_t* quals = read->getQuals();
    // A read without qualities counts its bases, never a quality of them.
    const bool withQuals = !readWithoutQuals(len, quals);
    const uint64_t windowEnd = (uint64_t)windowStart + window.size();
    const uint64_t limit = std::min<uint64_t>(read->end, windowEnd);
    const bool conversion = settings->conversion;
    // Counted in locals: stores through this could alias the read's bytes
    // and keep the compiler from holding them in registers.
    int64_t hqMismatches = 0, aligned = 0, q20 = 0, misses = 0, compared = 0;
    uint64_t rpos = read->pos;
    int qpos = 0;
    for (int c = 0; c < read->ncigar; c++) {
        const int op = read->cigar[c] & 0xf;
        const uint32_t n = read->cigar[c] >> 4;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            // The part of the segment inside the window and the read.
            uint64_t k0 = rpos < windowStart ? windowStart - rpos : 0;
            // For a 10-base match at rpos 95 and a window from 100 to 200, k0 is 5 and k1 is 10:
            // ref[5] is the window's first base and 5 bases are aligned. A segment outside the
            // window gives k0 >= k1, and only the positions advance.
            uint64_t k1 = std::min<uint64_t>(n, limit > rpos ? limit - rpos : 0);
            k1 = std::min<uint64_t>(k1, len > qpos ? (uint64_t)(len - qpos) : 0);
            if (k0 < k1) {
                const char* ref = window.data() + (rpos - windowStart);
                const char* seq = bases + qpos;
                aligned += k1 - k0;
                if (hq && withQuals)
                    for (uint64_t k = k0; k < k1; k++) q20 += quals[qpos + k] > 19;
                for (uint64_t k = k0; k < k1; k++) {
                    const uint8_t R = kUpper[(uint8_t)ref[k]], B = kUpper[(uint8_t)seq[k]];
                    // N against N is a match that still counts as a no-call for its cycle. Equal
                    // bytes that are not letters go to the mismatch branch.
                    if (R == B && isLetter(ref[k])) {
                        compared++;
                        // Same numbering as countNoCalls: with len 100, qpos 10 and k 4, the cycle
                        // is 15 forward and 86 reverse.
                        if (B == 'N' || B == '.') countCycle(reverse ? len - qpos - (int)k : qpos + (int)k + 1);
                    } else if (conversion && ((!reverse && R == 'C' && B == 'T') || (reverse && R == 'G' && B == 'A'))) {
                        // not an error under conversion chemistry
                    } else {
                        // A read N against a called reference base lands here too. Converted bases
                        // reach neither misses nor compared, yet they stay in aligned.
                        misses++;
                        compared++;
                        countCycle(reverse ? len - qpos - (int)k : qpos + (int)k + 1);
                    }
                }
            }
            rpos += n;
            qpos += n;
        } else if (op == BAM_CINS) {
            qpos += n;
            // One per operation, whatever its length: a 5-base insertion adds 1.
            indels++;
        } else if (op == BAM_CSOFT_CLIP) {
            qpos += n;
        } else if (op == BAM_CDEL) {
            rpos += n;
            indels++;
        } else if (op == BAM_CREF_SKIP) {
            rpos += n;
        }
    }
    PF_ALIGNED_BASES += aligned;
    mismatches += misses;
    mismatchBases += compared;
    if (hq) {
        PF_HQ_ALIGNED_BASES += aligned;
        PF_HQ_ALIGNED_Q20_BASES += q20;
        hqErrorBases += compared;
        hqMismatches = misses;
    }
    // A read with mapq below 20 keeps hqMismatches at 0 and lands in bin 0, so the median covers
    // all reads that get this far.
    if ((size_t)hqMismatches >= mismatchHistogram.size()) mismatchHistogram.resize(hqMismatches + 1, 0);
    mismatchHistogram[hqMismatches]++;
    if ((size_t)hqMismatches >= histogramUsed) histogramUsed = hqMismatches + 1;
}

// other must be an AlignmentSummaryMetric, as the cast is unchecked. Rates are not merged;
// finalize computes them from the summed counters.
void AlignmentSummaryMetric::merge(const ReadMetrics* other) {
    const AlignmentSummaryMetric* o = static_cast<const AlignmentSummaryMetric*>(other);
    adapterReads += o->adapterReads;
    forwardReads += o->forwardReads;
    chimeraCandidates += o->chimeraCandidates;
    chimeras += o->chimeras;
    readLengthSum += o->readLengthSum;
    indels += o->indels;
    mismatches += o->mismatches;
    mismatchBases += o->mismatchBases;
    hqErrorBases += o->hqErrorBases;
    TOTAL_READS += o->TOTAL_READS;
    PF_READS += o->PF_READS;
    PF_NOISE_READS += o->PF_NOISE_READS;
    PF_READS_ALIGNED += o->PF_READS_ALIGNED;
    PF_ALIGNED_BASES += o->PF_ALIGNED_BASES;
    PF_HQ_ALIGNED_READS += o->PF_HQ_ALIGNED_READS;
    PF_HQ_ALIGNED_BASES += o->PF_HQ_ALIGNED_BASES;
    PF_HQ_ALIGNED_Q20_BASES += o->PF_HQ_ALIGNED_Q20_BASES;
    READS_ALIGNED_IN_PAIRS += o->READS_ALIGNED_IN_PAIRS;
    addInto(cycleCounts, cyclesUsed, o->cycleCounts, o->cyclesUsed);
    addInto(mismatchHistogram, histogramUsed, o->mismatchHistogram, o->histogramUsed);
}

void AlignmentSummaryMetric::clear() {
    const Settings* s = settings;
    std::vector<int64_t> cycles, histogram;
    // The vectors are swapped out so that the assignment below, which resets the counters, does
    // not discard their storage. Zeroing comes first, while cyclesUsed and histogramUsed still
    // hold the used lengths; entries past them are already zero.
    cycles.swap(cycleCounts);
    histogram.swap(mismatchHistogram);
    std::fill(cycles.begin(), cycles.begin() + cyclesUsed, 0);
    std::fill(histogram.begin(), histogram.begin() + histogramUsed, 0);
    *this = AlignmentSummaryMetric(s);
    cycleCounts.swap(cycles);
    mismatchHistogram.swap(histogram);
}

void AlignmentSummaryMetric::finalize() {
    if (TOTAL_READS == 0) return;
    const double total = (double)TOTAL_READS;
    BAD_CYCLES = 0;
    // The share is taken of all reads, not just of those long enough to have the cycle: a count of
    // 8 in 10 reads makes it bad.
    for (size_t c = 0; c < cyclesUsed; c++)
        if (cycleCounts[c] > 0 && cycleCounts[c] / total >= 0.8) BAD_CYCLES++;
    PCT_PF_READS = PF_READS / total;
    MEAN_READ_LENGTH = readLengthSum / total;
    PCT_ADAPTER = PF_READS > 0 ? (double)adapterReads / PF_READS : 0;
    if (!settings->hasReference) return;
    if (PF_READS > 0) PCT_PF_READS_ALIGNED = (double)PF_READS_ALIGNED / PF_READS;
    if (PF_READS_ALIGNED > 0) {
        PCT_READS_ALIGNED_IN_PAIRS = (double)READS_ALIGNED_IN_PAIRS / PF_READS_ALIGNED;
        STRAND_BALANCE = (double)forwardReads / PF_READS_ALIGNED;
    }
    if (chimeraCandidates > 0) PCT_CHIMERAS = (double)chimeras / chimeraCandidates;
    if (mismatchBases > 0) PF_MISMATCH_RATE = (double)mismatches / mismatchBases;
    if (PF_ALIGNED_BASES > 0) PF_INDEL_RATE = (double)indels / PF_ALIGNED_BASES;

    int64_t n = 0, sum = 0;
    for (size_t c = 0; c < histogramUsed; c++) {
        n += mismatchHistogram[c];
        // Bin index times reads adds up to the total mismatches of high-quality reads, the
        // numerator of PF_HQ_ERROR_RATE.
        sum += (int64_t)c * mismatchHistogram[c];
    }
    PF_HQ_MEDIAN_MISMATCHES = 0;
    if (n > 0) {
        // Values at 1-based ranks ceil(n/2) and floor(n/2)+1.
        const int64_t lowRank = (n + 1) / 2, highRank = n / 2 + 1;
        // For bins {3, 1, 2}, n is 6 and the ranks are 3 and 4: bin 0 reaches 3 and bin 1 reaches
        // 4, so the median is 0.5. An odd n makes both ranks equal.
        int64_t low = -1, high = -1, seen = 0;
        for (size_t c = 0; c < histogramUsed && high < 0; c++) {
            seen += mismatchHistogram[c];
            if (low < 0 && seen >= lowRank) low = (int64_t)c;
            if (seen >= highRank) high = (int64_t)c;
        }
        PF_HQ_MEDIAN_MISMATCHES = n == 1 ? (double)low : (low + high) / 2.0;
    }
    if (hqErrorBases > 0) PF_HQ_ERROR_RATE = (double)sum / hqErrorBases;
}

void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) const {
    titles.push_back(
        "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
        "PF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
        "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\t"
        "READS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER");
}

// The values must keep the column order of getTitles. Each snprintf continues at offset n, where
// the previous one ended.
void AlignmentSummaryMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    char buf[1024];
    int n = snprintf(buf, sizeof(buf), "%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", (long)TOTAL_READS, (long)PF_READS,
                     PCT_PF_READS, (long)PF_NOISE_READS, (long)PF_READS_ALIGNED, PCT_PF_READS_ALIGNED,
                     (long)PF_ALIGNED_BASES);
    n += snprintf(buf + n, sizeof(buf) - n, "%ld\t%ld\t%ld\t%lf\t%lf\t", (long)PF_HQ_ALIGNED_READS,
                  (long)PF_HQ_ALIGNED_BASES, (long)PF_HQ_ALIGNED_Q20_BASES, PF_HQ_MEDIAN_MISMATCHES,
                  PF_MISMATCH_RATE);
    n += snprintf(buf + n, sizeof(buf) - n, "%lf\t%lf\t%lf\t%ld\t%lf\t", PF_HQ_ERROR_RATE, PF_INDEL_RATE,
                  MEAN_READ_LENGTH, (long)READS_ALIGNED_IN_PAIRS, PCT_READS_ALIGNED_IN_PAIRS);
    snprintf(buf + n, sizeof(buf) - n, "%ld\t%lf\t%lf\t%lf", (long)BAD_CYCLES, STRAND_BALANCE, PCT_CHIMERAS,
             PCT_ADAPTER);
    lines.push_back(std::vector<std::string>{buf});
}
