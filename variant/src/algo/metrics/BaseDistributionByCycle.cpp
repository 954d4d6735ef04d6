/*
 * Counts how often A, C, G, T and N occur at each sequencing cycle of each read end and prints the
 * counts as percentages. The option parser ends by making a factory that holds the two filter
 * flags; the metrics objects it creates point at those flags, so the factory has to outlive them.
 * Reads fill per-cycle arrays that grow to the longest read seen, merging adds another object's
 * arrays cell by cell, and the text output divides by the per-cycle totals. The arrays of one
 * object share one length, which growing, merging and printing rely on.
 */
#include "algo/metrics/BaseDistributionByCycle.h"

#include <cstdio>
#include <cstring>

#include "readdata/Read.h"
#include "readdata/bam1.h"

static TemplateAlgoBuilder<BaseDistributionByCycle> baseDistributionBuilder("BaseDistributionByCycle", "Metrics");

ReadMetrics* BaseDistributionByCycleMetricsBuilder::create() { return new BaseDistributionByCycleMetrics(&settings); }

namespace {

struct BaseTable {
    // Covers the full range of a byte, so a lookup needs no range check; bytes other than the
    // eight letters keep kN.
    uint8_t index[256];
    BaseTable() {
        memset(index, BaseDistributionByCycleMetrics::kN, sizeof(index));
        const char* letters = "ACGT";
        for (int b = 0; b < 4; b++) {
            index[(uint8_t)letters[b]] = (uint8_t)b;
            // Setting bit 0x20 turns an ASCII capital into its small letter: 'A' is 0x41 and 'a'
            // 0x61.
            index[(uint8_t)(letters[b] | 0x20)] = (uint8_t)b;
        }
    }
};
const BaseTable kBaseTable;

}  // namespace

int BaseDistributionByCycleMetrics::baseIndex(char c) { return kBaseTable.index[(uint8_t)c]; }

// Lengthens the arrays of both ends together, with zeros in the new cells, and never shortens
// them. That is why totals[0] can stand for the length of them all.
void BaseDistributionByCycleMetrics::grow(size_t n) {
    if (n <= totals[0].size()) return;
    for (int e = 0; e < 2; e++) {
        for (int b = 0; b < kBases; b++) counts[e][b].resize(n, 0);
        totals[e].resize(n, 0);
    }
}

void BaseDistributionByCycleMetrics::handleRead(const Read* read, const std::string&, Locus) {
    const uint16_t flag = read->flag;
    if (settings->pfReadsOnly && (flag & BAM_FQCFAIL)) return;
    if (settings->alignedReadsOnly && (flag & BAM_FUNMAP)) return;
    // Secondary and supplementary records are further alignments of a read, so counting them would
    // count its bases more than once.
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    // A read that passed the filters counts here even when it has no bases.
    readCount++;
    const int n = read->len;
    grow(n);
    if (n == 0) return;
    const int end = (flag & BAM_FPAIRED) && (flag & BAM_FREAD2) ? 1 : 0;
    // Taken after grow, since a resize may move the arrays.
    double* c[kBases];
    for (int b = 0; b < kBases; b++) c[b] = counts[end][b].data();
    int64_t* total = totals[end].data();
    // Reverse-strand reads run from their last stored base.
    const int step = flag & BAM_FREVERSE ? -1 : 1;
    // For a reverse read of length 5 the first stored base goes to index 4 and the last to index
    // 0.
    int cycle = step > 0 ? 0 : n - 1;
    if (read->bam) {
        // Straight from the record's 4-bit codes: no letters to decode.
        static const uint8_t kNt16[16] = {kN, kA, kC, kN, kG, kN, kN, kN, kT, kN, kN, kN, kN, kN, kN, kN};
        const uint8_t* seq = bam1_seq(read->bam);
        for (int i = 0; i < n; i++, cycle += step) {
            // Two bases share a byte, the first in the high four bits: for even i the shift (~i &
            // 1) << 2 is 4, for odd i it is 0.
            c[kNt16[(seq[i >> 1] >> ((~i & 1) << 2)) & 0xf]][cycle] += 1.0;
            total[cycle]++;
        }
        return;
    }
    const char* bases = read->getBases();
    for (int i = 0; i < n; i++, cycle += step) {
        c[kBaseTable.index[(uint8_t)bases[i]]][cycle] += 1.0;
        total[cycle]++;
    }
}

// The cast is unchecked, so other must be of this class. Growing to its length first makes each
// index below n valid here, also when the two objects saw reads of different lengths.
void BaseDistributionByCycleMetrics::merge(const ReadMetrics* other) {
    const BaseDistributionByCycleMetrics* o = static_cast<const BaseDistributionByCycleMetrics*>(other);
    readCount += o->readCount;
    const size_t n = o->totals[0].size();
    grow(n);
    for (int e = 0; e < 2; e++) {
        for (int b = 0; b < kBases; b++)
            for (size_t i = 0; i < n; i++) counts[e][b][i] += o->counts[e][b][i];
        for (size_t i = 0; i < n; i++) totals[e][i] += o->totals[e][i];
    }
}

void BaseDistributionByCycleMetrics::clear() {
    for (int e = 0; e < 2; e++) {
        for (int b = 0; b < kBases; b++) counts[e][b].clear();
        totals[e].clear();
    }
    readCount = 0;
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& titles) const {
    titles.push_back("READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.emplace_back();
    std::vector<std::string>& rows = lines.back();
    const size_t n = totals[0].size();
    if (n == 0) return;
    bool second = false;
    // Rows of the second end are printed only when some second read had bases; its arrays exist
    // either way, as grow lengthens both ends.
    for (int64_t t : totals[1]) second = second || t > 0;
    char buf[1024];
    // A cycle one end has no bases at (ends of different lengths) prints
    // 0/0 as "%lf" prints a not-a-number.
    for (int e = 0; e < (second ? 2 : 1); e++)
        for (size_t i = 0; i < n; i++) {
            const double t = (double)totals[e][i];
            // With a longest read of 100, the first end has cycles 1 to 100 and the second 101 to
            // 200, whatever the length of the second reads.
            const int cycle = e == 0 ? (int)i + 1 : (int)(n + 1 + i);
            snprintf(buf, sizeof(buf), "%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf", e + 1, cycle,
                     100 * counts[e][kA][i] / t, 100 * counts[e][kC][i] / t, 100 * counts[e][kG][i] / t,
                     100 * counts[e][kT][i] / t, 100 * counts[e][kN][i] / t);
            rows.push_back(buf);
        }
}

namespace {

const OptionTable::Entry kBaseDistributionByCycleOptions[] = {
    {"aligned_reads_only", 1, 0, "Calculate the base distribution over aligned reads only\n(default: false)"},
    {"pf_reads_only", 1, 0, "Calculate the base distribution over PF reads only\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

BaseDistributionByCycle::BaseDistributionByCycle(AlgoContext& context_, int argc, char** argv)
    : ReadMetricsAlgo(context_, argv[0]) {
    bool alignedOnly = false, pfOnly = false;
    FlagOptions options(name, {{"aligned_reads_only", &alignedOnly}, {"pf_reads_only", &pfOnly}});
    if (!construct(argc, argv, kBaseDistributionByCycleOptions,
                   "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                   "         --algo %s bd_metrics.txt\n\n",
                   options))
        return;
    // The flags are passed by value, so the parsing above must be done by now; when construct
    // returns false no factory is added.
    addFactory(new BaseDistributionByCycleMetricsBuilder(alignedOnly, pfOnly));
}
