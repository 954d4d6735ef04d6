#ifndef ALGO_VCALL_REFCONFTABLE_H
#define ALGO_VCALL_REFCONFTABLE_H

// log10 likelihoods that one read base agrees with the reference, by base
// quality q and by the number j of non-reference copies in a genotype of
// ploidy P. A row read forwards is the likelihood of a reference base; read
// backwards (value j at P - j) that of a non-reference one.

#include <vector>

class RefConfTable {
public:
    // Table A: P + 1 values per quality 0..255.
    const double* rowA(int q) const { return a_[size_t(q)]; }
    // The fixed indel error 10^-4.5 as a row of P + 1 values.
    const double* indelRow() const { return r_; }
    // max(2, P) + 1 values per quality: table A for P >= 2, diploid rows for P = 1.
    const double* rowB(int q) const { return b_[size_t(q)]; }
    int ploidy() const { return ploidy_; }

    void build(int ploidy);

    static const double kIndelRef;  // log10(1 - 10^-4.5)

private:
    int ploidy_ = 0;
    std::vector<double> buf_;
    std::vector<const double*> a_, b_;
    const double* r_ = nullptr;
};

#endif
