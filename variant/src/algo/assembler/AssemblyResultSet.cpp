/*
 * Collects haplotypes by value and lists them for diagnostics. The list owns the copies, while the
 * set holds pointers to the same objects and finds duplicates by length and bases, so a held copy
 * must keep both unchanged. The reference flag plays no part in that comparison: a reference
 * haplotype has to be added before an equal one for the reference pointer to be set.
 */
#include "algo/assembler/AssemblyResultSet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/assembler/AssemblerAssert.h"

bool AssemblyResultSet::Less::operator()(const Haplotype* a, const Haplotype* b) const
{
    if (a->len != b->len) return a->len < b->len;
    if (a->bases == b->bases) return false;
    return memcmp(a->bases, b->bases, (size_t)a->len) < 0;
}

bool AssemblyResultSet::add(const Haplotype* h)
{
    ASM_ASSERT(h != nullptr);
    if (set_.count(h)) return false;
    // Room is made before the set learns of the copy, so the later push_back can't throw and leave
    // a dangling pointer in the set.
    list_.reserve(list_.size() + 1);
    auto copy = std::make_unique<Haplotype>();
    char* b = static_cast<char*>(malloc((size_t)h->len + 1));
    if (!b) throw std::bad_alloc();
    memcpy(b, h->bases, (size_t)h->len);
    b[h->len] = '\0';
    copy->bases = b;
    copy->ownsBases = true;
    copy->len = h->len;
    copy->loc = h->loc;
    copy->isRef = h->isRef;
    copy->score = h->score;
    copy->cigar = h->cigar;
    set_.insert(copy.get());
    if (copy->isRef && !ref_) ref_ = copy.get();
    list_.push_back(std::move(copy));
    return true;
}

void AssemblyResultSet::printHaplotypes(FILE* out, const Haplotype& ref) const
{
    std::vector<const Haplotype*> sorted;
    for (const auto& h : list_) sorted.push_back(h.get());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Haplotype* a, const Haplotype* b) {
        if (a->isRef != b->isRef) return a->isRef;
        // Whole millionths make near-equal scores tie: 0.1234561 and 0.1234564 both become 123456,
        // and length decides.
        const long long sa = (long long)(a->score * 1000000), sb = (long long)(b->score * 1000000);
        if (sa != sb) return sa > sb;
        if (a->len != b->len) return a->len < b->len;
        return memcmp(a->bases, b->bases, size_t(a->len)) < 0;
    });
    fprintf(out, "haplotype after assembleReads:%zu\n", sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        fprintf(out, "%d : ", int(i));
        sorted[i]->printEvents(out, ref, true);
        fputc('\n', out);
    }
}
