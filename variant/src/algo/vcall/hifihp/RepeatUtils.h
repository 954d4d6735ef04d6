#ifndef ALGO_VCALL_HIFIHP_REPEATUTILS_H
#define ALGO_VCALL_HIFIHP_REPEATUTILS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class IOHandle;

// Repeat contexts, their length histograms and the repeat-length error model
// shared by the repeat model builder and the repeat caller.
namespace RepeatUtils {

// Packed repeat context, from bit 0 up: reference count (10 bits), unit
// length - 1 (2), unit bases (8, first base lowest), flank length L (4),
// right flank (20, complemented, outermost base in the lowest pair), left
// flank (20, outermost base in the lowest pair). 0 is never a valid key.
typedef uint64_t Code;

enum : int { kMaxUnit = 4, kMaxCount = 1023, kMaxFlank = 10 };

// A=0, C=1, G=2, T=3 in either case; -1 for every other byte.
int baseCode(char c);
char baseLetter(int code);

// Packs a context from reference text: unit of unitLen bases, flanks of
// flankLen bases each (left ends right before the repeat, right starts right
// after it). 0 when a base has no code or a field does not fit.
Code makeCode(int count, const char* unit, int unitLen, int flankLen, const char* left, const char* right);

inline int codeCount(Code c) { return int(c & 0x3ff); }
inline int codeUnitLen(Code c) { return int((c >> 10) & 3) + 1; }
inline unsigned codeUnitField(Code c) { return unsigned((c >> 12) & 0xff); }
inline int codeFlankLen(Code c) { return int((c >> 20) & 0xf); }
inline uint64_t codeRightField(Code c) { return (c >> 24) & 0xfffff; }
inline uint64_t codeLeftField(Code c) { return (c >> 44) & 0xfffff; }
inline Code withCount(Code c, int count) { return (c & ~Code(0x3ff)) | Code(count & 0x3ff); }

// The context one base shorter on each side (flank length must be >= 1).
Code shorten(Code c);

// Lower-case left flank, upper-case unit, lower-case right flank.
std::string contextString(Code c);

// Context order: unit length, unit field, count, L, left field, right field.
bool contextLess(Code a, Code b);

class Model;

// Per-context histograms of observed repeat lengths; the histogram of a
// context with reference count r holds 3r counts.
class Stat {
public:
    typedef std::vector<uint32_t> Hist;
    typedef std::unordered_map<Code, Hist> Table;

    // Moves hist in when the context has no counts yet (hist is left empty),
    // sums element by element otherwise.
    void add(Code c, Hist& hist);
    // One accepted site: observed length -> reads; lengths of 3r or more are
    // dropped.
    void addCounts(Code c, const std::map<int, int>& counts);
    // Adds every entry of other, leaving it empty.
    void add(Stat& other);

    // Fits every flank length from the stored one down to 0 and consumes the
    // statistics.
    void fitModel(Model& model, uint32_t minGroupCount, double minDecay);

    // Detail file lines in context order; zero counts are left out.
    void print(FILE* f) const;

    const Table& table() const { return table_; }
    bool empty() const { return table_.empty(); }
    size_t size() const { return table_.size(); }

private:
    Table table_;
};

// As fitted: the Phred-scaled probability per observed length, -1 outside
// the modelled window. As parsed for calling: log10 probabilities, every
// entry filled, with the count range of each unit and the longest flank.
class Model {
public:
    typedef std::unordered_map<Code, std::vector<double>> Table;

    // A distribution to score one true count with: entry i is the log10
    // probability of observing i units; an observation of n units reads
    // entry min(last, max(0, n + offset)).
    struct Lookup {
        int32_t last = -1;
        int32_t offset = 0;
        const double* values = nullptr;
    };

    // The repeat model file in context order; false when the handle reports
    // an error.
    bool write(IOHandle* h) const;

    // Reads a repeat model file for calling: lines that do not fit are
    // skipped, then missing counts and entries are filled in. False only on
    // a read error of the handle.
    bool parse(IOHandle* h);
    // The distribution of count in the context of code (its count bits are
    // ignored), backing off to shorter flanks; counts outside a unit's range
    // are clamped to it only when the model has flanks.
    bool lookup(Code code, int count, Lookup& out) const;
    uint32_t longestFlank() const { return longestFlank_; }

    Table& table() { return table_; }
    const Table& table() const { return table_; }

private:
    void parseLine(const char* line);
    void complete();
    void fill(std::vector<double>& v, int count, const std::vector<double>* parent) const;

    Table table_;
    // unit id (bits 10-19 of a Code) -> lowest and highest flank-free count
    std::unordered_map<uint32_t, std::pair<int32_t, int32_t>> ranges_;
    uint32_t longestFlank_ = 0;
};

}  // namespace RepeatUtils

#endif
