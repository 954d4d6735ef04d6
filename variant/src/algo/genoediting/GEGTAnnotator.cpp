/*
 * Writes per-sample genotype fields for edited sites, counting distinct read names per allele and
 * listing the names behind each alt allele as short hashes. Names are hashed to 30-bit numbers,
 * collected per sample and allele, then sorted and deduplicated; the counts become AD and DP, and
 * the alt alleles' hashes are spelled as text for ReadHash.
 */
#include "algo/genoediting/GEGTAnnotator.h"

#include <algorithm>
#include <array>

#include "algo/genoediting/GeneEditEvaluator.h"
#include "readdata/Read.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"

namespace {

const AnnotationDef kDefs[] = {
    {kAnnotationFormat, "GT", "1", "String", "\"Genotype\""},
    {kAnnotationFormat, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {kAnnotationFormat, "DP", "1", "Integer", "\"Read depth\""},
    {kAnnotationFormat, "ReadHash", "A", "String", "\"Unique IDs of reads supporting the alleles\""},
    {kAnnotationInfo, "PV", "A", "Float", "\"Fisher P-value for treat/mock samples\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

AlgoSpecificAnnotatorBuilder<GEGTAnnotator, GeneEditEvaluator> geGTBuilder(kDefs);

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

uint32_t readNameHashValue(const char* name) {
    uint64_t h = 0;
    for (const unsigned char* p = (const unsigned char*)name; p && *p; ++p) h = h * 131 + *p;
    // 30 bits are what five characters of 6 bits can spell. A null name hashes to 0, like an empty
    // one.
    return uint32_t(h & 0x3fffffffu);
}

void readNameHashText(uint32_t value, char out[5]) {
    // The lowest six bits come first: 65 is 1 + 1 * 64 and gives "BBAAA".
    for (int i = 0; i < 5; ++i) out[i] = kBase64[(value >> (6 * i)) & 63];
}

std::string readNameHash(const char* name) {
    char t[5];
    readNameHashText(readNameHashValue(name), t);
    return std::string(t, 5);
}

void GEGTAnnotator::addHeaderLines(VCFHeader& header) {
    // The base class runs first, so the GQ and PL removals also cover lines it adds.
    Annotator::addHeaderLines(header);
    header.addItem("ALT", "NON_REF", "Description", "\"Represents any other possible alt allele\"", nullptr);
    header.removeFormat("GQ");
    header.removeFormat("PL");
}

void GEGTAnnotator::annotate(VariantContext& vc, const AnnotationContext& base) const {
    const GEAnnotationContext* ctx = dynamic_cast<const GEAnnotationContext*>(&base);
    // Without a gene-editing context holding reads, samples and the sample map, the variant is
    // left untouched.
    if (!ctx || !ctx->reads || !ctx->samples || !ctx->sampleIndex) return;
    const size_t S = ctx->samples->size();
    const size_t A = 1 + (ctx->alts ? ctx->alts->size() : 0);
    const std::vector<int>& toOutput = *ctx->sampleIndex;
    // Per (sample, allele) the hash values of the reads; a value stands for
    // one name, so the distinct values are the distinct hash texts.
    thread_local std::vector<std::vector<uint32_t>> sets;
    thread_local std::vector<std::array<char, 5>> texts;
    thread_local std::string joined;
    // The buffers outlive the call and never shrink, so only the first S * A sets are cleared and
    // used.
    if (sets.size() < S * A) sets.resize(S * A);
    for (size_t i = 0; i < S * A; ++i) sets[i].clear();
    const int64_t locus = ctx->pos;
    const std::vector<Read*>& reads = *ctx->reads;
    for (size_t n = 0; n < reads.size(); ++n) {
        const Read* r = reads[n];
        const int in = r->sampleIndex();
        // Reads whose sample has no output column map to -1 and are skipped.
        const int s = in >= 0 && size_t(in) < toOutput.size() ? toOutput[in] : -1;
        if (s < 0 || size_t(s) >= S) continue;
        // With locus 100, a read starting at 101 or ending at 100 still counts; one starting at
        // 102 or ending at 99 does not.
        if (int64_t(r->pos) > locus + 1 || int64_t(r->end) < locus) continue;
        const uint32_t h = readNameHashValue(r->name);
        // Support is one row of A values per read, indexed by the read's place in the full list,
        // skipped reads included.
        const double* row = ctx->support ? ctx->support + n * A : nullptr;
        bool alt = false;
        for (size_t i = 1; i < A && row; ++i)
            if (row[i] > 0) {
                sets[s * A + i].push_back(h);
                alt = true;
            }
        // Slot 0 takes each read that supports no alt, and so every read when there is no support
        // table. A read supporting two alts is counted under both, and DP sums these counts.
        if (!alt) sets[s * A].push_back(h);
    }
    for (size_t s = 0; s < S; ++s) {
        const char* sample = (*ctx->samples)[s].c_str();
        int dp = 0;
        for (size_t i = 0; i < A; ++i) {
            std::vector<uint32_t>& v = sets[s * A + i];
            // Reads sharing a name, such as mates, collapse to one entry here.
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
            setFormat(vc, sample, "AD", "%d", int(v.size()));
            dp += int(v.size());
            if (i == 0) continue;
            texts.resize(v.size());
            for (size_t k = 0; k < v.size(); ++k) readNameHashText(v[k], texts[k].data());
            // Text order differs from numeric order because the low bits lead: 1 is "BAAAA" and 64
            // is "ABAAA", so 64 is listed first.
            std::sort(texts.begin(), texts.end());
            joined.clear();
            for (size_t k = 0; k < texts.size(); ++k) {
                if (k) joined += '|';
                joined.append(texts[k].data(), 5);
            }
            setFormat(vc, sample, "ReadHash", "%s", joined.c_str());
        }
        setFormat(vc, sample, "DP", "%d", dp);
        setFormat(vc, sample, "GT", "%s", "./.");
    }
}
