/*
 * Turns symbolic allele texts into one-byte codes and back, and classifies alleles against a
 * reference. Both directions read the same table, whose index is the code, so a text that encodes
 * to a code prints back unchanged. The codes lie below 32, under the printable characters, so a
 * base letter cannot be mistaken for one.
 */
#include "readdata/Allele.h"

namespace {

// Index = code. Codes 4 and 14 are fixed by the callers; the others follow
// the VCF 4.3 reserved symbolic alleles.
const char* const kSymbolic[32] = {
    nullptr,          "<DEL>",       "<INS>",       "<DUP>",        "<*:DEL>",
    "<INV>",          "<CNV>",       "<DUP:TANDEM>", "<DEL:ME>",    "<INS:ME>",
    "<DEL:ME:ALU>",   "<INS:ME:ALU>", "<DEL:ME:L1>", "<INS:ME:L1>", "<NON_REF>",
    "<*>",            "<X>",         "<DEL:ME:SVA>", "<INS:ME:SVA>", "<DEL:ME:HERV>",
    "<INS:ME:HERV>",  "<CNV:TR>",    "<DUP:INT>",   "<BND>",        "<CN0>",
    "<CN1>",          "<CN2>",       "<CN3>",       "<CN4>",        "<INS:NOVEL>",
    "<DUP:TANDEM:SVA>", "<INV:ME>",
};

// Static one-character texts for every code, so that callers may keep them.
const char kCodes[32][2] = {
    {0, 0},  {1, 0},  {2, 0},  {3, 0},  {4, 0},  {5, 0},  {6, 0},  {7, 0},
    {8, 0},  {9, 0},  {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0},
    {16, 0}, {17, 0}, {18, 0}, {19, 0}, {20, 0}, {21, 0}, {22, 0}, {23, 0},
    {24, 0}, {25, 0}, {26, 0}, {27, 0}, {28, 0}, {29, 0}, {30, 0}, {31, 0},
};

} // namespace

const Allele NON_REF_ALLELE(kCodes[14], 1);
const Allele SPAN_DEL_ALLELE("*", 1);
const Allele EMPTY_ALLELE("", 0);
const std::vector<std::string> EMPTY_STRING_LIST;

const char* encodeSymbolicAllele(const char* text, int length)
{
    // The length test comes before the last byte is read; the shortest table texts, such as "<X>",
    // have 3 characters.
    if (!text || length < 3 || text[0] != '<' || text[length - 1] != '>') return "";
    // Starts at 1 because entry 0 is null, which strlen cannot take.
    for (int code = 1; code < 32; ++code) {
        const char* s = kSymbolic[code];
        if ((int)std::strlen(s) == length && std::memcmp(s, text, length) == 0) return kCodes[code];
    }
    return "";
}

const char* symbolicAlleleText(int code)
{
    return code > 0 && code < 32 ? kSymbolic[code] : nullptr;
}

std::string alleleString(const Allele& a)
{
    // The cast keeps the table index from going negative where char is signed.
    if (a.isSymbolic()) return kSymbolic[(unsigned char)a.bases[0]];
    return std::string(a.bases ? a.bases : "", a.length > 0 ? a.length : 0);
}

bool isBreakendAllele(const Allele& a) {
    return a.length > 0 && !a.isSymbolic() && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
}

int Allele::calcVariantType(const Allele& ref, const std::vector<Allele>& alleles)
{
    int type = 0;
    for (const Allele& a : alleles) {
        if (a.length <= 0 || a == ref) continue;
        // Must come before the length tests: a symbolic code has length 1 and would otherwise
        // count as SNP against a one-base ref. With ref "AC", "A" gives INDEL and "GT" gives MNP,
        // together 2 | 4 = 6.
        if (a.isSymbolic() || a.bases[0] == '.' || a.bases[a.length - 1] == '.' ||
            a.bases[0] == '<' || std::memchr(a.bases, '[', a.length) || std::memchr(a.bases, ']', a.length))
            type |= SYMBOLIC;  // bracket breakends and unknown <...> texts too, lest they count as indels
        else if (a.length != ref.length)
            type |= INDEL;
        else if (a.length == 1)
            type |= SNP;
        else
            type |= MNP;
    }
    return type;
}
