/*
 * Connects the selected annotation keys to the classes that write them. Builders register in two
 * process-wide maps, one per kind of key, and have to be there before createAnnotators looks the
 * keys up. Each chosen builder makes one annotator, whose key sets then decide both which header
 * lines it adds and which values setInfo and setFormat let through. The site's fixed columns are
 * filled here too.
 */
#include "algo/annotator/Annotator.h"

#include <cstdarg>

#include "algo/annotator/AnnotationContext.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"

AnnotatorRegistry& infoAnnotatorRegistry() {
    static AnnotatorRegistry r;
    return r;
}

AnnotatorRegistry& formatAnnotatorRegistry() {
    static AnnotatorRegistry r;
    return r;
}

// The maps hold bare pointers and free nothing, so a builder must outlive every lookup.
void registerAnnotatorBuilder(AnnotatorBuilder* builder) {
    for (const AnnotationDef* d = builder->defs; d && d->id; ++d)
        (d->kind == kAnnotationInfo ? infoAnnotatorRegistry() : formatAnnotatorRegistry())
            .emplace(d->id, builder);  // after the builders already under the key
}

AnnotatorBuilder* chooseAnnotatorBuilder(int kind, const std::string& key, const Algo* algo) {
    AnnotatorRegistry& reg = kind == kAnnotationInfo ? infoAnnotatorRegistry() : formatAnnotatorRegistry();
    auto range = reg.equal_range(key);
    AnnotatorBuilder* best = nullptr;
    int bestPriority = 0;
    for (auto it = range.first; it != range.second; ++it) {
        int p = it->second->priority(algo);
        // Starting from 0 shuts out builders that answer 0, and the strict comparison keeps the
        // earlier one on a tie. A general builder at 1 loses to a stage's own at 10, but wins
        // elsewhere, where that one answers 0.
        if (p > bestPriority) {
            bestPriority = p;
            best = it->second;
        }
    }
    return best;
}

void createAnnotators(const std::vector<std::string>& infoKeys, const std::vector<std::string>& formatKeys,
                      const Algo* algo, bool gvcf, std::vector<std::unique_ptr<Annotator>>& out,
                      std::vector<std::string>* unserved) {
    std::vector<std::pair<AnnotatorBuilder*, Annotator*>> made;
    auto take = [&](int kind, const std::string& key) {
        AnnotatorBuilder* b = chooseAnnotatorBuilder(kind, key, algo);
        if (!b) {
            if (unserved) unserved->push_back(key);
            return;
        }
        Annotator* a = nullptr;
        for (auto& m : made)
            if (m.first == b) a = m.second;
        if (!a) {
            // The caller's list owns the annotator; the bare pointer in `made` stays valid when
            // the list grows, since only the unique_ptr moves.
            out.emplace_back(b->create(gvcf));
            a = out.back().get();
            made.emplace_back(b, a);
        }
        (kind == kAnnotationInfo ? a->infoKeys : a->formatKeys).insert(key);
    };
    for (const std::string& k : infoKeys) take(kAnnotationInfo, k);
    for (const std::string& k : formatKeys) take(kAnnotationFormat, k);
}

void Annotator::addHeaderLines(VCFHeader& header) {
    for (const AnnotationDef* d = defs; d && d->id; ++d) {
        if (d->kind == kAnnotationInfo) {
            // Removing first replaces a line already in the header instead of doubling it, and
            // also clears the line of an unselected key.
            header.removeInfo(d->id);
            if (isInfoSelected(d->id)) header.addInfo(d->id, d->number, d->type, d->description);
        } else {
            header.removeFormat(d->id);
            if (isFormatSelected(d->id)) header.addFormat(d->id, d->number, d->type, d->description);
        }
    }
}

void Annotator::setInfo(VariantContext& vc, const char* key, const char* fmt, ...) const {
    // An unselected key costs one lookup and no formatting, but the arguments are already
    // evaluated, so callers with costly ones test the selection themselves.
    if (!isInfoSelected(key)) return;
    va_list ap;
    va_start(ap, fmt);
    vc.addInfoV(key, fmt, ap);
    va_end(ap);
}

void Annotator::setFormat(VariantContext& vc, const char* sample, const char* key, const char* fmt, ...) const {
    if (!isFormatSelected(key)) return;
    va_list ap;
    va_start(ap, fmt);
    vc.setFormatV(sample, key, fmt, ap);
    va_end(ap);
}

void AnnotationContext::fillSite(VariantContext& vc) const {
    vc.CHROM = contig ? contig : "";
    vc.POS = pos;
    // The end is exclusive in 0-based terms: pos 99 with a REF of 3 bases gives 102.
    vc.END = pos + (ref ? ref->length : 0);
    if (ref) vc.REF = *ref;
    if (alts)
        for (const Allele& a : *alts)
            if (a.length != 0) vc.ALT.push_back(a);
    vc.QUAL = qual;
    if (variantType & Allele::SYMBOLIC) vc.addInfo("SVTYPE", "%s", "BND");
}
