/*
 * Turns the soft-clipped read ends of each window position into alleles with read support.
 * handleSoftClips hands a position's leading and then trailing clips to Extender::run, which
 * merges them into groups; extend aligns each group outward from the position and walks the CIGAR
 * left to right, writing alleles both to features and to the group's own record. Leading clips are
 * aligned in mirror image against a reversed copy of the reference, so one alignment mode serves
 * both ends.
 */
#include "algo/assembler/SoftClipExtension.h"

#include <algorithm>
#include <cstdio>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/SWPairwiseAlignmentWithAlterPath.h"

using namespace SMITHWATERMAN;

bool SoftClipExtension::hasRead(const Read* r) const
{
    // Relies on the sort in run. Both use std::less because it gives a total order on unrelated
    // pointers, which the built-in < does not promise.
    return std::binary_search(reads.begin(), reads.end(), r, std::less<const Read*>());
}

namespace {

const Parameters& clipParameters()
{
    // A clip that matches throughout scores 25 per base, so a thresh above 25 rejects every group.
    // A three-base gap costs 110 + 2 * 6 = 122.
    static const Parameters p(25, -50, -110, -6);
    return p;
}

struct Extender {
    Locus start, end;
    const uint8_t* ref;
    const std::string& revRef;
    std::vector<LocusFeatureSet>& features;
    int thresh;
    Cigar cigar;
    std::string text;

    // Groups the map's clips, aligns each group next to L and appends the
    // groups to list.
    void run(Locus L, const SoftClipMap& clips, bool leading, std::vector<SoftClipExtension>& list)
    {
        const size_t first = list.size();
        for (const auto& kv : clips) {
            const std::string& key = kv.first;
            SoftClipExtension* into = nullptr;
            // A clip joins the first group of this call that is longer and begins with it, so
            // nested clips merge only if the map yields the longer one first.
            for (size_t g = first; g < list.size() && !into; ++g) {
                const std::string& s = list[g].sequence;
                if (key.size() < s.size() && s.compare(0, key.size(), key) == 0) into = &list[g];
            }
            if (into) {
                into->reads.insert(into->reads.end(), kv.second.begin(), kv.second.end());
            } else {
                list.emplace_back();
                list.back().sequence = key;
                list.back().reads = kv.second;
            }
        }
        for (size_t g = first; g < list.size(); ++g) {
            SoftClipExtension& ext = list[g];
            std::sort(ext.reads.begin(), ext.reads.end(), std::less<const Read*>());
            extend(L, leading, ext);
        }
    }

    void extend(Locus L, bool leading, SoftClipExtension& ext)
    {
        const size_t i = L - start, n = end - start;
        // A leading clip at the window's first base has nothing to align to.
        const int refLen = (int)(leading ? i : n - i);
        if (refLen <= 0 || ext.sequence.empty()) return;
        // Window base j sits at n - 1 - j in revRef, so n - i is the base just left of L. With n =
        // 10 and i = 4 the alignment starts at revRef[6], window base 3, and runs leftwards.
        const char* r = leading ? revRef.data() + (n - i) : (const char*)ref + i;
        cigar.clear();
        SWPairwiseAlignmentResult result(&cigar);
        SWPairwiseAlignmentWithAlterPath(OVERHANG_ALT_GLOBAL)
            .align(result, r, refLen, ext.sequence.data(), (int)ext.sequence.size(), clipParameters());
        if (cigar.empty() || (int64_t)result.score < (int64_t)thresh * (int64_t)ext.sequence.size()) return;
        text.assign(ext.sequence);
        if (leading) std::reverse(text.begin(), text.end());
        const int support = (int)ext.reads.size();
        int64_t P = L;
        if (leading) P -= cigar.getReferenceLength();
        size_t q = 0;
        // An allele is held back until the next reference position is reached, since an insertion
        // must still be joined to the base before it. A trailing clip ACGT at L = 100 with 2M1I1M
        // gives 100:A, 101:CG and 102:T.
        int64_t pendPos = -1;
        std::string pend;
        auto emit = [&]() {
            if (pendPos < 0) return;
            ASM_ASSERT(pendPos >= (int64_t)start && pendPos < (int64_t)end);
            features[(size_t)(pendPos - start)].addFeature(pend, support);
            ext.generated.emplace_back((int)pendPos, pend);
            pendPos = -1;
        };
        const size_t nOps = cigar.size();
        for (size_t k = 0; k < nOps; ++k) {
            const uint32_t op = cigar[leading ? nOps - 1 - k : k];
            const uint32_t code = cigarCode(op), len = cigarLen(op);
            if (code == CIGAR_I) {
                // An insertion ahead of all aligned bases is anchored on the reference base to its
                // left. At the window's first position there is none, so the inserted bases stand
                // alone at P.
                if (pendPos < 0) {
                    if (P > (int64_t)start) {
                        pendPos = P - 1;
                        pend.assign(1, (char)ref[P - 1 - start]);
                    } else {
                        pendPos = P;
                        pend.clear();
                    }
                }
                pend.append(text, q, len);
                q += len;
                continue;
            }
            ASM_ASSERT(code == CIGAR_M || code == CIGAR_D);
            for (uint32_t m = 0; m < len; ++m) {
                emit();
                pendPos = P++;
                if (code == CIGAR_M)
                    pend.assign(1, text[q++]);
                else
                    pend.clear();
            }
        }
        emit();
        ASM_ASSERT(!leading || P == (int64_t)L);
    }
};

}  // namespace

void handleSoftClips(Locus start, Locus end, const uint8_t* ref, const std::vector<LocusSoftClip>& softClips,
                     std::vector<LocusFeatureSet>& features, std::vector<LocusSoftClipInfo>& infos, int thresh)
{
    infos.clear();
    if (end <= start) return;
    const size_t n = end - start;
    std::string revRef((const char*)ref, n);
    std::reverse(revRef.begin(), revRef.end());
    infos.resize(n);
    // One Extender serves the whole window to reuse its buffers. It writes to features by window
    // index, so features needs an entry for each position.
    Extender x{start, end, ref, revRef, features, thresh, Cigar(), std::string()};
    for (size_t i = 0; i < n && i < softClips.size(); ++i) {
        const Locus L = start + (Locus)i;
        if (!softClips[i].leading.empty()) x.run(L, softClips[i].leading, true, infos[i].leading);
        if (!softClips[i].trailing.empty()) x.run(L, softClips[i].trailing, false, infos[i].trailing);
    }
}

void printSoftClipInfo(FILE* out, const char* contig, Locus pos, const LocusSoftClipInfo& info, bool withLeading)
{
    auto print = [&](const char* kind, const std::vector<SoftClipExtension>& list) {
        for (const SoftClipExtension& e : list) {
            fprintf(out, "%s softclip at %s:%u %s generates ", kind, contig, (unsigned)pos, e.sequence.c_str());
            for (const auto& g : e.generated) fprintf(out, "%d:%s ", g.first, g.second.c_str());
            fputc('\n', out);
        }
    };
    if (withLeading) print("leading", info.leading);
    print("trailing", info.trailing);
}
