#ifndef ALGO_ASSEMBLER_ASSEMBLYRESULTSET_H
#define ALGO_ASSEMBLER_ASSEMBLYRESULTSET_H

#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "algo/assembler/Haplotype.h"

// The haplotypes of one active region, without duplicates (equal length and
// bases), each an owned deep copy; the first reference haplotype added is the
// region's reference.
class AssemblyResultSet {
public:
    AssemblyResultSet() = default;
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;

    // Copies h in; false (and no change) when an equal haplotype is held.
    bool add(const Haplotype* h);
    size_t getHaplotypeCount() const { return list_.size(); }
    // In insertion order.
    const std::vector<std::unique_ptr<Haplotype>>& getHaplotypeList() const { return list_; }
    const Haplotype* getRefHaplotype() const { return ref_; }
    // The haplotypes as the assembly diagnostics list them, with their events
    // against ref: reference first, then by score (to the millionth),
    // shorter, then by bases.
    void printHaplotypes(FILE* out, const Haplotype& ref) const;

private:
    struct Less {
        bool operator()(const Haplotype* a, const Haplotype* b) const;
    };
    std::set<const Haplotype*, Less> set_;
    std::vector<std::unique_ptr<Haplotype>> list_;
    const Haplotype* ref_ = nullptr;
};

#endif
