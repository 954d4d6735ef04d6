/*
 * Builds a read from a haplotype by copying a template read, then overwriting its sequence,
 * placement and flags and giving it constant base qualities.
 */
#include "algo/vcall/HapRead.h"

HapRead::HapRead(const Haplotype& hap, const Read& tmpl) : Read(tmpl)
{
    bam = nullptr;
    name = "HAPLOTYPE";
    bases = hap.bases;
    len = (int32_t)hap.len;
    ownQuals.assign((size_t)len, 40);
    quals = ownQuals.data();
    pos = (Locus)hap.loc.start;
    mpos = hap.loc.start;
    end = (Locus)hap.loc.stop;
    mapq = 60;
    status = 0;
    flag = 64;
    isize = 0;
    cigar = hap.cigar.empty() ? nullptr : hap.cigar.data();
    ncigar = (int)hap.cigar.size();
}
