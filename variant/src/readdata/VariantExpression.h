#ifndef READDATA_VARIANTEXPRESSION_H
#define READDATA_VARIANTEXPRESSION_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "readdata/VCFCache.h"

class VCFHeader;
class VariantContext;

// A list of numeric expressions over the fields of a variant record,
// compiled once against a header and evaluated on many records, from any
// number of threads at once (evaluation does not change the compiled form).
//
// Grammar (whitespace is free):
//   expr    := or
//   or      := and { "||" and }
//   and     := cmp { "&&" cmp }
//   cmp     := sum [ ("<" | "<=" | ">" | ">=" | "==" | "!=") sum ]
//   sum     := product { ("+" | "-") product }
//   product := unary { ("*" | "/") unary }
//   unary   := ("-" | "+" | "!") unary | primary
//   primary := number | "(" expr ")" | func "(" expr { "," expr } ")" | field
//   field   := "QUAL" | "POS" | "N_ALT"
//            | [ "INFO/" | "INFO." ] NAME [ "[" index "]" ]
//            | ( "FORMAT" | "FORMAT[" sample "]" ) ( "/" | "." ) NAME [ "[" index "]" ]
//   func    := abs sqrt exp ln log log10 (one argument), min max (one or
//              more), missing(x) (1 when x is missing, else 0),
//              ifmissing(x, d) (d when x is missing, else x)
// NAME must be declared by the header: a bare NAME is the INFO field when
// the header defines one, else the FORMAT field of sample 0. `index` picks
// one of the comma-separated values (default 0); `sample` is the 0-based
// sample column. POS is 1-based; N_ALT counts the ALT alleles.
//
// Values: a Flag field is 1 when present and 0 when absent. Any other
// missing value (absent key or sample, index beyond the list, ".", text that
// is not a number) is NaN. NaN propagates through arithmetic, comparisons
// and logic (only missing() and ifmissing() look at it); comparisons and
// logic give 1 or 0 otherwise.
class VariantExpression {
public:
    // Throws RuntimeError naming the expression and the position of the
    // first error when an expression cannot be compiled.
    VariantExpression(const VCFHeader& header, const std::vector<std::string>& exprs);
    ~VariantExpression();
    VariantExpression(const VariantExpression&) = delete;
    VariantExpression& operator=(const VariantExpression&) = delete;

    // The columns of a raw VCF line, as pointer and length (not necessarily
    // NUL-terminated); `samples` holds the tab-joined sample columns.
    struct Columns {
        const char* pos = nullptr; size_t posLen = 0;
        const char* alt = nullptr; size_t altLen = 0;
        const char* qual = nullptr; size_t qualLen = 0;
        const char* info = nullptr; size_t infoLen = 0;
        const char* format = nullptr; size_t formatLen = 0;
        const char* samples = nullptr; size_t samplesLen = 0;
    };

    size_t size() const;
    // Clears out and fills it with one value per expression, in list order.
    void evaluate(const VariantContext& rec, std::vector<double>& out) const;
    void evaluate(const Columns& rec, std::vector<double>& out) const;
    void evaluate(const VCFCache::Event& rec, std::vector<double>& out) const;
    // On one VCF data line (tab-separated, a trailing line end allowed).
    void evaluateLine(const char* line, size_t len, std::vector<double>& out) const;

    struct Program;
private:
    std::vector<Program> progs_;
};

#endif
