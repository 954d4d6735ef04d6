/*
 * Phases calls by comparing the sets of haplotypes that carry their ALT. Adding a call stores a
 * normalised set and a signed reference to the call; phasing then compares the stored sets in
 * pairs, forms signed groups and writes them into the calls. The two stored lists run in parallel,
 * and phasing leaves them as they are, so one object serves one region.
 */
#include "algo/annotator/Phaser.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "algo/annotator/RawData.h"
#include "algo/annotator/StandardAnnotations.h"
#include "readdata/VariantContext.h"

void BuggyPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps)
{
    int usable = -1;
    for (size_t i = 0; i < alts.size(); ++i) {
        if (alts[i].length == 0 || alts[i] == NON_REF_ALLELE) continue;
        if (usable >= 0) return;  // multi-allelic calls are never phased
        usable = (int)i;
    }
    // A call skipped here has no stored set, so positions in the sets differ from positions in the
    // calls; callRefs_ links the two.
    if (usable < 0 || (size_t)usable + 1 >= alleleHaps.size()) return;
    const std::vector<int>& haps = alleleHaps[usable + 1];
    // The marker is a fixed non-reference haplotype whose presence decides whether the set is
    // complemented.
    const int marker = refHaplotype_ == 0 ? 1 : 0;
    const bool hasMarker = std::find(haps.begin(), haps.end(), marker) != haps.end();
    // Normalised so that a set and its complement compare equal, the sign
    // telling them apart.
    scratch_.assign((size_t)numHaplotypes_, hasMarker);
    // With 4 haplotypes and reference 0, the marker is 1. Carriers {1, 2} are stored as {3} with a
    // negative reference and a set bit order shared with carriers {3}, so the two compare equal.
    for (int h : haps)
        if (h >= 0 && h < numHaplotypes_) scratch_[h] = !hasMarker;
    if (refHaplotype_ >= 0 && refHaplotype_ < numHaplotypes_) scratch_[refHaplotype_] = false;
    haplotypeSets_.push_back(scratch_);
    // The count after appending is the index plus one, never 0, so the sign is not lost.
    const int32_t ref = (int32_t)calls_->size();
    callRefs_.push_back(hasMarker ? ref : -ref);
}

static bool isEmptySet(const std::vector<bool>& s) { return std::find(s.begin(), s.end(), true) == s.end(); }

void BuggyPhaser::phase(const char* sample)
{
    const size_t m = haplotypeSets_.size();
    std::vector<int> group(m, 0);
    int next = 0;
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = i + 1; j < m; ++j) {
            const bool ei = isEmptySet(haplotypeSets_[i]), ej = isEmptySet(haplotypeSets_[j]);
            int s;
            if (haplotypeSets_[i] == haplotypeSets_[j])
                s = ((callRefs_[i] < 0) != (callRefs_[j] < 0)) && !ei && !ej ? -1 : 1;
            else if (ei || ej)
                s = 1;
            else
                continue;
            // Sets A, B and an empty one get here: A takes the empty one into its group, then B
            // finds it taken. Nothing has been written yet at this point.
            if (group[i] == 0 && group[j] != 0) return;  // conflict: nothing for this sample
            if (group[i] == 0) {
                ++next;
                group[i] = next;
                group[j] = s * next;
            } else if (group[j] == 0) {
                group[j] = s * group[i];
            }
        }
    }
    for (int g = 1; g <= next; ++g) {
        std::string id;
        int32_t first = -1;
        for (size_t k = 0; k < m; ++k) {
            if (std::abs(group[k]) != g) continue;
            VariantContext& vc = (*calls_)[(size_t)std::abs(callRefs_[k]) - 1];
            if (first < 0) {
                // The first member in call order names the whole group; POS 99 with A to G gives
                // 100_A_G.
                first = vc.POS;
                id = std::to_string((unsigned)vc.POS + 1) + "_" + alleleString(vc.REF) + "_" +
                     (vc.ALT.empty() ? std::string() : alleleString(vc.ALT[0]));
            }
            vc.setFormat(sample, "PID", "%s", id.c_str());
            vc.setFormat(sample, "PGT", "%s", group[k] > 0 ? "0|1" : "1|0");
            if (writePS_) vc.setFormat(sample, "PS", "%u", (unsigned)first + 1);
        }
    }
}

Annotator::RawData* PhaserAnnotator::createRawData(const char* key)
{
    return createStandardRawData(kPhaserDefs, key);
}

namespace {
TemplateAnnotatorBuilder<PhaserAnnotator> phaserBuilder(kPhaserDefs);
}  // namespace
