#ifndef READDATA_ALLELE_H
#define READDATA_ALLELE_H

#include <cstring>
#include <string>
#include <vector>

// One allele of a record: a view on bases owned elsewhere. A symbolic allele
// ("<NON_REF>", "<*:DEL>", ...) known to the symbolic-allele table is held as
// one character whose code (1 to 31) is its table index. Length 0 marks an
// ALT that the caller dropped. `flags` is free for the owner (padding count
// of site alleles, reference mark of haplotype alleles); equality ignores it.
struct Allele {
    const char* bases = nullptr;
    int length = 0;
    int flags = 0;

    enum VariantType { SNP = 1, INDEL = 2, MNP = 4, SYMBOLIC = 8 };

    Allele() = default;
    constexpr Allele(const char* b, int len, int f = 0) : bases(b), length(len), flags(f) {}

    bool isSymbolic() const { return length == 1 && (unsigned char)bases[0] < 32; }
    bool operator==(const Allele& o) const {
        return length == o.length && (length == 0 || std::memcmp(bases, o.bases, length) == 0);
    }
    bool operator!=(const Allele& o) const { return !(*this == o); }

    // OR of the types of the alleles against ref: SNP (both length 1), INDEL
    // (lengths differ), MNP (same length above 1), SYMBOLIC (a symbolic code,
    // an unknown "<...>" text, or a breakend: first or last base '.', or a
    // '[' / ']' mate form). Alleles equal to ref or of
    // length 0 are skipped; 0 when no allele differs from ref.
    static int calcVariantType(const Allele& ref, const std::vector<Allele>& alleles);
};

// A single breakend: an allele whose first or last byte is '.'.
bool isBreakendAllele(const Allele& a);

// The NUL-terminated one-character code (1 to 31) of a symbolic allele text
// the table holds exactly, else "". The returned text is static.
const char* encodeSymbolicAllele(const char* text, int length);

// The table text of a symbolic code (1 to 31), else null.
const char* symbolicAlleleText(int code);

// The allele's text: the symbolic text for a symbolic code, else its bases.
std::string alleleString(const Allele& a);

// Shared constants, ready before any initialiser runs.
// The "<NON_REF>" allele: length 1, its byte the code of "<NON_REF>".
extern const Allele NON_REF_ALLELE;
// The spanning-deletion allele "*".
extern const Allele SPAN_DEL_ALLELE;
// The empty allele (length 0; its text is "", never null).
extern const Allele EMPTY_ALLELE;
// An empty list of strings, for callers that hand out a list by reference.
extern const std::vector<std::string> EMPTY_STRING_LIST;

#endif
