// Contamination downsampling of TNhaplotyper2's sites: per sample, the
// stated fraction of the confidently assigned reads is kept from the
// annotators, taken from the alleles that leave the counts closest to a clean
// homozygous or heterozygous genotype.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/onco/TNhaplotyper2Engine.h"
#include "readdata/Read.h"

namespace {

void printRead(FILE* out, int i, const ReadClip& c, std::string& cigar) {
    c.read->getCigarString(cigar);
    fprintf(out, "R%d %s\t%u\t%d\t%s", i, c.read->name, c.sloc + 1, c.eoff - c.soff, cigar.c_str());
}

// The generator step of the removal: 32-bit signed arithmetic with
// wrap-around, remainders truncated toward zero.
int32_t nextSeed(int32_t seed) { return int32_t((uint32_t(seed) + 1u) * 32719u + 3u) % 32749; }

}  // namespace

// Counts the reads that the better fitting of two genotypes leaves unexplained: total - first for
// a homozygote, total - 2 * second for a heterozygote with equally deep alleles. Counts {12, 7, 1}
// with total 20 give max(12, 14) and a score of 6; 0 is a perfect fit.
int alleleCountScore(const std::vector<int>& counts, int total) {
    int first = 0, second = 0;
    for (int c : counts) {
        if (c > first) {
            second = first;
            first = c;
        } else if (c > second) {
            // A count equal to first lands here, so {10, 10} gives second = 10 and scores 0.
            second = c;
        }
    }
    return total - std::max(first, 2 * second);
}

// Handles the normal reads and then the tumour reads; whatever does not come from tumorIndex is
// treated as normal. A read survives by gaining CLIP_CONTAMINATION_KEEP. The flag is added and not
// cleared here, so the dropped reads are those that pass the mask yet lack it afterwards. A
// fraction of 0 or less flags the whole sample without looking at the likelihoods.
void TNhaplotyper2::Engine::downsampleSamples(const std::vector<ReadClip>& reads, const SiteAlleleNames& names,
                                              const std::vector<double>& likelihoods, int debug,
                                              std::vector<uint32_t>& clipStatus) {
    // All three low status bits must be set before a read takes part; a read that lacks one gets
    // no keep flag here.
    const uint32_t mask = 7;
    auto keepAll = [&](bool tumor) {
        for (size_t i = 0; i < reads.size(); ++i)
            if ((clipStatus[i] & mask) == mask && (reads[i].read->sampleIndex() == tumorIndex) == tumor)
                clipStatus[i] |= CLIP_CONTAMINATION_KEEP;
    };
    if (normal_contamination_frac > 0)
        contaminationDownsample(reads, clipStatus, mask, false, normal_contamination_frac, debug, names, likelihoods);
    else
        keepAll(false);
    if (tumor_contamination_frac > 0)
        contaminationDownsample(reads, clipStatus, mask, true, tumor_contamination_frac, debug, names, likelihoods);
    else
        keepAll(true);
    if (debug & 0x100) {
        fputs("read filtered by contamination downsample\n", stderr);
        std::string cigar;
        for (size_t i = 0; i < reads.size(); ++i) {
            if ((clipStatus[i] & mask) != mask || (clipStatus[i] & CLIP_CONTAMINATION_KEEP)) continue;
            printRead(stderr, int(i), reads[i], cigar);
            fprintf(stderr, "\t%c\n", reads[i].read->sampleIndex() == normalIndex ? 'N' : 'T');
        }
    }
}

// Works in three passes: assign the eligible reads to alleles, choose a target count per allele,
// then drop reads until the targets are met. likelihoods holds one row of nAllele values per read,
// and the indices stored in names address its columns.
void TNhaplotyper2::Engine::contaminationDownsample(const std::vector<ReadClip>& reads,
                                                    std::vector<uint32_t>& clipStatus, uint32_t mask, bool isTumor,
                                                    double fraction, int debug, const SiteAlleleNames& names,
                                                    const std::vector<double>& likelihoods) {
    const int nRead = int(clipStatus.size()), nAllele = int(names.size());
    if (int(likelihoods.size()) != nRead * nAllele)
        asmAssertFail("(int)readLikelihoods.size() == nRead * nAllele", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    auto eligible = [&](int i) {
        return (clipStatus[size_t(i)] & mask) == mask && (reads[size_t(i)].read->sampleIndex() == tumorIndex) == isTumor;
    };
    std::vector<int> best(size_t(nRead), -1), counts(size_t(nAllele), 0);
    int total = 0;
    for (int i = 0; i < nRead; ++i) {
        if (!eligible(i)) continue;
        const double* p = &likelihoods[size_t(i) * size_t(nAllele)];
        int b = 0, s = -1;
        for (int k = 1; k < nAllele; ++k) {
            // A later allele must win by more than 1e-4, so near ties stay with the lower index.
            // With a single allele s stays -1 and no read is assigned, which makes total 0 and
            // keeps everything.
            if (p[k] > p[b] + 1e-4) {
                s = b;
                b = k;
            } else if (s < 0 || p[k] > p[s] + 1e-4) {
                s = k;
            }
        }
        // Reads whose two best alleles lie within 0.2 of each other stay at best = -1: they are
        // not counted and cannot be removed.
        if (s >= 0 && p[b] - p[s] > 0.2) {
            best[size_t(i)] = b;
            ++counts[size_t(b)];
            ++total;
        }
    }
    // Truncated, so 47 assigned reads at fraction 0.1 give 4, while 9 give 0 and nothing is
    // removed.
    const int n = int(total * fraction);
    const bool verbose = (debug & 0x100) != 0;
    std::string cigar;
    if (verbose) {
        fprintf(stderr, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n",
                (isTumor ? stage->tumorSample : stage->normalSample).c_str(), fraction, nAllele);
        for (const auto& a : names) {
            fprintf(stderr, "reads for allele %s%s", a.first.c_str(), a.second == 0 ? "*\n" : "\n");
            for (int i = 0; i < nRead; ++i)
                if (best[size_t(i)] == a.second) {
                    printRead(stderr, i, reads[size_t(i)], cigar);
                    fputc('\n', stderr);
                }
        }
        fprintf(stderr, "totalValidRead %d numReadsToRemove %d\n", total, n);
    }
    std::vector<int> target = counts;
    if (n > 0) {
        // The search tries taking n reads from one allele or n / 2 from each of two, and keeps the
        // lowest score. Counts {36, 4} with n = 4 start at H = 4; using both alleles gives {34, 2}
        // and 2, the second allele alone {36, 0} and 0, so {36, 0} becomes the target.
        int H = alleleCountScore(counts, total);
        std::vector<int> p;
        for (const auto& ea : names)
            for (const auto& eb : names) {
                const size_t a = size_t(ea.second), b = size_t(eb.second);
                p = counts;
                int c;
                if (a == b) {
                    p[a] = std::max(p[a] - n, 0);
                    c = total + p[a] - counts[a];
                } else {
                    // An odd n loses one read here: 5 takes 2 from each allele. The clamp at 0 can
                    // shorten the removal further, hence c is computed from what was really taken.
                    const int h = n / 2;
                    p[a] = std::max(p[a] - h, 0);
                    p[b] = std::max(p[b] - h, 0);
                    c = total + p[a] - counts[a] + p[b] - counts[b];
                }
                const int score = alleleCountScore(p, c);
                // Strictly lower, so a tie keeps the earlier choice, and counts that no removal
                // improves stay untouched.
                if (score < H) {
                    target = p;
                    H = score;
                }
            }
        if (verbose) {
            fputs("Allele:", stderr);
            for (const auto& a : names) fprintf(stderr, "\t%s%s", a.first.c_str(), a.second == 0 ? "*" : "");
            fputs("\ncounts:", stderr);
            for (const auto& a : names) fprintf(stderr, "\t%d", counts[size_t(a.second)]);
            fputs("\ntarget:", stderr);
            for (const auto& a : names) fprintf(stderr, "\t%d", target[size_t(a.second)]);
            fputc('\n', stderr);
        }
    }
    std::vector<int> toRemove(static_cast<size_t>(nAllele), 0), removed(toRemove), remain(counts);
    std::vector<int32_t> seed(static_cast<size_t>(nAllele), 0);
    for (size_t k = 0; k < size_t(nAllele); ++k) {
        toRemove[k] = counts[k] - target[k];
        // The seed depends on the counts alone, so a repeated run drops the same reads.
        seed[k] = int32_t(uint32_t(counts[k]) * 32719u + uint32_t(toRemove[k]));
    }
    for (int i = 0; i < nRead; ++i) {
        // Without this skip the reads of the other sample, whose best is also -1, would gain the
        // keep flag.
        if (!eligible(i)) continue;
        const int k = best[size_t(i)];
        bool keep = true;
        if (k >= 0) {
            // Mode 0 drops the first reads of an allele in input order; the other branch spreads
            // the removals over its reads.
            if (contamination_downsample_mode == 0) {
                if (removed[size_t(k)] < toRemove[size_t(k)]) {
                    ++removed[size_t(k)];
                    keep = false;
                }
            } else {
                // K counts the allele's reads not yet visited, this one included, so it is at
                // least 1 and the modulus below is defined.
                const int K = remain[size_t(k)]--;
                if (toRemove[size_t(k)] > 0) {
                    seed[size_t(k)] = nextSeed(seed[size_t(k)]) % K;
                    // Once as many reads remain as must still go, seed % K is always below
                    // toRemove, so the quota is met by the last read.
                    if (seed[size_t(k)] < toRemove[size_t(k)]) {
                        --toRemove[size_t(k)];
                        keep = false;
                    }
                }
            }
        }
        if (keep) clipStatus[size_t(i)] |= CLIP_CONTAMINATION_KEEP;
    }
}
