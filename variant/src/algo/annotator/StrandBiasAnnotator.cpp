/*
 * Measures strand bias from tables of four counts: REF forward, REF reverse, ALT forward, ALT
 * reverse. annotate takes the counts from the pileup for a SNP, else from the likelihoods of the
 * clips, else from the SB and AS_SB_TABLE values of a merged record. On each path, samples with
 * more than 2 counts feed the Fisher table and samples with at least one feed the odds-ratio
 * table; writeStats turns both into values. addHeaderLines first settles which keys are selected,
 * and annotate depends on that choice.
 */
#include "algo/annotator/StrandBiasAnnotator.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "algo/annotator/AnnotationReads.h"
#include "algo/annotator/FisherExact.h"
#include "algo/annotator/RawData.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VariantContext.h"

namespace {

void addTable(int* to, const int* from) {
    for (int k = 0; k < 4; ++k) to[k] += from[k];
}
int total(const int* t) { return t[0] + t[1] + t[2] + t[3]; }

// Kept per thread to reuse memory between sites. Each path assigns the vectors it uses before
// counting, so no counts carry over.
struct StrandScratch {
    std::vector<int> kept;
    std::vector<int> all, high;      // per sample, 4 counts
    std::vector<int> sb, as, sac;    // per sample: 4, 2 per allele, 2 per allele
    std::vector<int> sampleClips;
};

}  // namespace

void StrandBiasAnnotator::addHeaderLines(VCFHeader& header) {
    if (gvcf) {
        // The results are added with + and not joined with ||, which would stop after FS was
        // erased and leave SOR selected.
        if (infoKeys.erase("FS") + infoKeys.erase("SOR")) formatKeys.insert("SB");
        if (infoKeys.erase("AS_FS") + infoKeys.erase("AS_SOR")) infoKeys.insert("AS_SB_TABLE");
    } else {
        // The reverse swap, so a selection made in gVCF terms yields finished values. The base
        // call follows once the key sets are settled.
        if (formatKeys.erase("SB")) {
            infoKeys.insert("FS");
            infoKeys.insert("SOR");
        }
        if (infoKeys.erase("AS_SB_TABLE")) {
            infoKeys.insert("AS_FS");
            infoKeys.insert("AS_SOR");
        }
    }
    Annotator::addHeaderLines(header);
}

// Fisher's test and the odds ratio may use different tables. p = 0.01 gives an FS of 20.000.
void StrandBiasAnnotator::writeStats(VariantContext& vc, const char* fsKey, const char* sorKey, const int pTable[4],
                                     const int sorTable[4]) const {
    double p = fisherExactTest(fisherTarget, pTable, false);
    double fs = -10 * std::log10(p);
    // Written as a negation so that NaN becomes 0 as well.
    if (!(fs > 0)) fs = 0;  // p = 1 gives -0
    setInfo(vc, fsKey, "%.3f", fs);
    setInfo(vc, sorKey, "%.3f", symmetricOddsRatio(sorTable));
}

void StrandBiasAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    thread_local StrandScratch sc;
    // kept lists allele numbers, 0 for REF and k for alts[k - 1]. The loops from j = 1 rely on REF
    // being its first entry.
    annot::keptAlleles(c, sc.kept);
    const size_t ns = c.samples ? c.samples->size() : 0;
    const int nAlleles = annot::alleleCount(c);
    // t0 sums samples with any count, t2 those with more than 2, and h those with more than 2
    // high-quality counts.
    int t0[4] = {0, 0, 0, 0}, t2[4] = {0, 0, 0, 0}, h[4] = {0, 0, 0, 0};

    if (c.variantType == Allele::SNP && c.pileup) {
        // Base counts of the pileup; no per-sample or per-allele output.
        sc.all.assign(ns * 4, 0);
        sc.high.assign(ns * 4, 0);
        int reads = 0;
        const char refBase = c.ref && c.ref->length ? c.ref->bases[0] : 0;
        for (const Read* r : *c.pileup) {
            // Ends the scan early, which needs a pileup sorted by start position.
            if (int64_t(r->pos) > c.pos) break;
            if (int64_t(r->end) <= c.pos) continue;
            int s = annot::outputSample(c, r);
            if (s < 0 || size_t(s) >= ns) continue;
            // Counted before the quality filters, so a site whose reads are all filtered out still
            // gets its values.
            ++reads;
            // A MAPQ of 255 means unavailable in SAM, so it is dropped along with 0.
            if (r->mapq < 1 || r->mapq > 254) continue;
            Locus wb, we;
            annot::usableSpan(*r, wb, we);
            int o = annot::alignedOffset(*r, Locus(c.pos), wb, we);
            if (o < 0) continue;
            const char b = r->getBases()[o];
            const int q = r->getQuals()[o];
            if (q < 6) continue;
            int allele;
            if (b == refBase) {
                allele = 0;
            } else {
                allele = -1;
                // All kept ALT bases share the ALT row; a base that matches neither REF nor a kept
                // ALT is not counted.
                for (size_t j = 1; j < sc.kept.size() && allele < 0; ++j)
                    if ((*c.alts)[size_t(sc.kept[j] - 1)].bases[0] == b) allele = 1;
                if (allele < 0) continue;
            }
            // 0x10 is the SAM flag for the reverse strand. A reverse ALT read lands in cell 1 * 2
            // + 1 = 3.
            const int cell = allele * 2 + ((r->flag & 0x10) ? 1 : 0);
            ++sc.all[size_t(s) * 4 + size_t(cell)];
            // Mapping and base quality must both exceed 16.
            if (std::min<int>(r->mapq, q) > 16) ++sc.high[size_t(s) * 4 + size_t(cell)];
        }
        for (size_t s = 0; s < ns; ++s) {
            const int* a = &sc.all[s * 4];
            // A sample with 2 counted reads enters t0 but not t2.
            if (total(a) > 0) addTable(t0, a);
            if (total(a) > 2) addTable(t2, a);
            if (total(&sc.high[s * 4]) > 2) addTable(h, &sc.high[s * 4]);
        }
        if (reads == 0) return;
        double ph = fisherExactTest(fisherTarget, h, false), p2 = fisherExactTest(fisherTarget, t2, false);
        // Takes the table with the larger p-value, h on a tie, and so the smaller FS: ph = 0.1 and
        // p2 = 0.01 select h and give 10.000. The odds ratio uses t0 either way.
        const int* worse = ph >= p2 ? h : t2;
        writeStats(vc, "FS", "SOR", worse, t0);
        return;
    }

    if (c.clips) {
        sc.sb.assign(ns * 4, 0);
        sc.as.assign(ns * size_t(nAlleles) * 2, 0);
        sc.sac.assign(ns * size_t(nAlleles) * 2, 0);
        int sampleClips = 0;
        for (size_t i = 0; i < c.clips->size(); ++i) {
            const Read* r = (*c.clips)[i].read;
            int s = annot::outputSample(c, r);
            if (s < 0 || size_t(s) >= ns) continue;
            // Counts clips before their likelihoods are checked; only a site without any clip of
            // an output sample is skipped.
            ++sampleClips;
            const double* row = annot::likelihoodRow(c, i);
            if (!row || std::isnan(row[0])) continue;
            const int strand = (r->flag & 0x10) ? 1 : 0;
            int a = annot::supportedAllele(c, row, true);
            // Layout is sample, allele, strand. With 3 alleles, sample 1, allele 2 and reverse
            // strand give (1 * 3 + 2) * 2 + 1 = 11.
            if (a >= 0) ++sc.sac[(size_t(s) * size_t(nAlleles) + size_t(a)) * 2 + size_t(strand)];
            a = annot::supportedAllele(c, row, false);
            if (a >= 0) {
                // All ALT alleles are pooled in cells 2 and 3; sc.as keeps them apart.
                ++sc.sb[size_t(s) * 4 + size_t(a ? 2 : 0) + size_t(strand)];
                ++sc.as[(size_t(s) * size_t(nAlleles) + size_t(a)) * 2 + size_t(strand)];
            }
        }
        std::vector<int> siteAs(size_t(nAlleles) * 2, 0);
        for (size_t s = 0; s < ns; ++s) {
            const std::string& name = (*c.samples)[s];
            const int* sac = &sc.sac[s * size_t(nAlleles) * 2];
            for (int a : sc.kept) {
                setFormat(vc, name.c_str(), "SAC", "%d", sac[a * 2]);
                setFormat(vc, name.c_str(), "SAC", "%d", sac[a * 2 + 1]);
            }
            const int* sb = &sc.sb[s * 4];
            for (int k = 0; k < 4; ++k) setFormat(vc, name.c_str(), "SB", "%d", sb[k]);
            if (total(sb) > 0) addTable(t0, sb);
            if (total(sb) > 2) addTable(t2, sb);
            const int* as = &sc.as[s * size_t(nAlleles) * 2];
            int asTotal = 0;
            for (int k = 0; k < nAlleles * 2; ++k) asTotal += as[k];
            // The limit applies to the sample's reads over all alleles, not to each allele.
            if (asTotal > 2)
                for (int k = 0; k < nAlleles * 2; ++k) siteAs[size_t(k)] += as[k];
        }
        if (sampleClips == 0) return;
        if (gvcf) {
            if (isInfoSelected("AS_SB_TABLE")) {
                std::string text;
                char buf[48];
                // Written in kept order, forward then reverse, as "3,1|2,4"; ASSumRawData with dim
                // 2 reads this form.
                for (size_t j = 0; j < sc.kept.size(); ++j) {
                    int a = sc.kept[j];
                    snprintf(buf, sizeof buf, "%s%d,%d", j ? "|" : "", siteAs[size_t(a) * 2], siteAs[size_t(a) * 2 + 1]);
                    text += buf;
                }
                setInfo(vc, "AS_SB_TABLE", "%s", text.c_str());
            }
        } else if (isInfoSelected("AS_FS") || isInfoSelected("AS_SOR")) {
            for (size_t j = 1; j < sc.kept.size(); ++j) {
                int a = sc.kept[j];
                // Tests one ALT against REF, leaving reads of other ALT alleles out.
                int t[4] = {siteAs[0], siteAs[1], siteAs[size_t(a) * 2], siteAs[size_t(a) * 2 + 1]};
                writeStats(vc, "AS_FS", "AS_SOR", t, t);
            }
        }
        writeStats(vc, "FS", "SOR", t2, t0);
        return;
    }

    // Merged record: the samples' SB values and the merged AS_SB_TABLE.
    auto asIt = vc.INFO.find("AS_SB_TABLE");
    if ((isInfoSelected("AS_FS") || isInfoSelected("AS_SOR")) && asIt != vc.INFO.end() && !asIt->second.empty()) {
        ASSumRawData<int> acc("AS_SB_TABLE", 2);
        std::vector<int> map(static_cast<size_t>(nAlleles));
        // An identity map: the merged text already has its groups in the order of the output
        // alleles.
        for (int a = 0; a < nAlleles; ++a) map[size_t(a)] = a;
        const std::string& text = asIt->second[0];
        // Older values go first, even when the table then turns out to be unusable.
        vc.INFO.erase("AS_FS");
        vc.INFO.erase("AS_SOR");
        // A malformed or short table is left out, not read past its end.
        if (acc.accumulate(map, text.data(), text.size()) && acc.values.size() == size_t(nAlleles) * 2)
            for (size_t j = 1; j < sc.kept.size(); ++j) {
                size_t a = size_t(sc.kept[j]);
                int t[4] = {acc.values[0], acc.values[1], acc.values[a * 2], acc.values[a * 2 + 1]};
                writeStats(vc, "AS_FS", "AS_SOR", t, t);
            }
    }
    vc.INFO.erase("AS_SB_TABLE");
    int counted = 0;
    for (size_t s = 0; s < ns; ++s) {
        auto sit = vc.FORMAT.find((*c.samples)[s]);
        if (sit == vc.FORMAT.end()) continue;
        auto sbIt = sit->second.find("SB");
        if (sbIt == sit->second.end()) continue;
        // A no-call sample is not counted, but its SB is still removed below.
        if (s < c.calls.size() && !c.calls[s].empty()) {
            int t[4] = {0, 0, 0, 0};
            int k = 0;
            // Accepts the four counts as separate strings or joined, as in "3,1,2,4". Reading a
            // string stops where no number starts, and cells not reached stay 0.
            for (const std::string& v : sbIt->second) {
                const char* p = v.c_str();
                while (k < 4 && *p) {
                    char* e = nullptr;
                    long x = strtol(p, &e, 10);
                    if (e == p) break;
                    t[k++] = int(x);
                    p = *e == ',' ? e + 1 : e;
                }
                if (k == 4) break;
            }
            if (total(t) > 0) addTable(t0, t);
            if (total(t) > 2) addTable(t2, t);
            ++counted;
        }
        sit->second.erase(sbIt);
    }
    // Without a counted sample, FS and SOR already in the record are kept; otherwise they are
    // erased before the new values are written.
    if (counted == 0) return;
    vc.INFO.erase("FS");
    vc.INFO.erase("SOR");
    writeStats(vc, "FS", "SOR", t2, t0);
}
