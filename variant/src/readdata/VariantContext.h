#ifndef READDATA_VARIANTCONTEXT_H
#define READDATA_VARIANTCONTEXT_H

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/Allele.h"

class IOHandle;
class VCFHeader;
struct GQBlock;

// The in-memory variant record. POS is 0-based and END exclusive. INFO maps
// a key to its comma-separated values (an empty list is a flag); FORMAT maps
// a sample name to its key -> values map. A record is reused: clear() keeps
// the map nodes for the next fill, so a steady stream of records parses and
// writes without heap traffic.
class VariantContext {
public:
    typedef std::map<std::string, std::vector<std::string>> ValueMap;

    void* priv = nullptr;  // free for the owner
    std::string CHROM;
    int32_t POS = 0;
    int32_t END = 0;
    std::string ID;
    Allele REF;
    std::vector<Allele> ALT;
    double QUAL = NAN;
    std::set<std::string> FILTER;
    ValueMap INFO;
    std::map<std::string, ValueMap> FORMAT;

    VariantContext() = default;
    // The gVCF reference-block record of a block: REF its first base (upper
    // case; N for any but A, C, G, T), ALT <NON_REF>, INFO END, and for
    // `sample` GT 0/0, MIN_DP (smallest depth), DP (median depth), GQ
    // (second-lowest minPL - lowest, at most 99) and PL
    // (minPL). Sorts the block's DPs and GQs in place.
    VariantContext(const GQBlock& block, const std::string& chrom, const std::string& sample);
    // The same into this record, reusing its storage.
    void assignBlock(const GQBlock& block, const std::string& chrom, const std::string& sample);
    VariantContext(const VariantContext& o);
    VariantContext(VariantContext&& o) noexcept;
    VariantContext& operator=(const VariantContext& o);
    VariantContext& operator=(VariantContext&& o) noexcept;

    // Empties the record for reuse (QUAL missing).
    void clear();

    // Each call formats one value and appends it to the key's list.
    void addInfoV(const std::string& key, const char* fmt, va_list ap);
    void addInfo(const std::string& key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void addInfoInt(const std::string& key, int v);        // "%d"
    void addInfoDouble(const std::string& key, double v);  // "%.2f"
    // present: the key becomes a flag (its values dropped); else it is erased.
    void setInfoFlag(const std::string& key, bool present);
    void setFormatV(const std::string& sample, const std::string& key, const char* fmt, va_list ap);
    void setFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void setFormatInt(const std::string& sample, const std::string& key, int v);      // "%d"
    void setFormatSize(const std::string& sample, const std::string& key, size_t v);  // "%zu"

    // Sets REF and ALT from texts, copied into the record ("." = no ALT;
    // symbolic texts the table holds become their codes).
    void setAlleles(const char* ref, size_t refLen, const char* alt, size_t altLen);

    // Fills the record from one VCF data line (a trailing line end allowed);
    // sample columns are named by the header's samples. A key that FORMAT
    // names twice keeps its first value, and the header warns once. False
    // for a malformed line (the record is then unspecified).
    bool parse(const char* line, size_t len, const VCFHeader& header);
    // The same from the columns of a split line: cols[0..7] are CHROM to
    // INFO, cols[8] FORMAT (absent when ncols is 8), and `sampleText` the
    // tab-joined sample columns.
    struct Span { const char* p; size_t n; };
    bool fill(const Span* cols, int ncols, Span sampleText, const VCFHeader& header);

    // One VCF line with its line end: only the given samples, in that order.
    // REF and ALT are written as they were read or set.
    // Errors are left in the handle.
    void write(IOHandle* out, const std::vector<std::string>& samples) const;
    // The same text appended to a string.
    void format(std::string& out, const std::vector<std::string>& samples) const;

private:
    std::vector<std::string>& infoSlot(const std::string& key);
    ValueMap& sampleSlot(const std::string& sample);
    std::vector<std::string>& valueSlot(ValueMap& m, const std::string& key);
    void rebase(const char* oldBase, size_t oldSize);

    // Nodes of cleared maps, kept for reuse; never copied.
    struct NodePool {
        std::vector<ValueMap::node_type> values;
        std::vector<std::map<std::string, ValueMap>::node_type> samples;
        std::vector<std::set<std::string>::node_type> filters;
        NodePool() = default;
        NodePool(const NodePool&) {}
        NodePool(NodePool&&) noexcept = default;
        NodePool& operator=(const NodePool&) { return *this; }
        NodePool& operator=(NodePool&&) noexcept = default;
    };
    NodePool pool_;
    std::string alleleText_;  // storage of REF and ALT bases set from text
    std::string key_;         // scratch key for parsing
    std::vector<Span> keys_;  // scratch FORMAT keys for parsing
};

#endif
