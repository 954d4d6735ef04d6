#ifndef ALGO_ANNOTATOR_FISHEREXACT_H
#define ALGO_ANNOTATOR_FISHEREXACT_H

// Statistics of a 2x2 table of read counts {t0, t1; t2, t3}. Stateless.

// p-value of Fisher's exact test. A table above 2 * targetSize reads is
// scaled down to about targetSize first, which bounds the work at deep sites.
double fisherExactTest(int targetSize, const int table[4], bool oneSided);

// Natural log of the symmetric odds ratio, with a pseudocount of 1 per cell.
double symmetricOddsRatio(const int table[4]);

#endif
