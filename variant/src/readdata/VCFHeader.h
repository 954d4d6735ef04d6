#ifndef READDATA_VCFHEADER_H
#define READDATA_VCFHEADER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/Contig.h"

class IOHandle;

// A VCF header: plain "key=value" lines, structured items
// ("kind=<ID=id,key=value,...>") by kind, and the sample column names.
// Attribute values are kept verbatim: a Description carries its quotes, a
// list its brackets.
class VCFHeader {
public:
    struct Item {
        std::string id;
        std::vector<std::pair<std::string, std::string>> attrs;  // after ID, in order
        // The value of an attribute, or null.
        const char* get(const char* key) const;
    };

    std::vector<std::string> lines;                  // plain lines, without "##"
    std::vector<std::string> samples;
    std::map<std::string, std::vector<Item>> items;  // kind -> items, insertion order

    void clear();

    // Clears the header and parses it up to and including the "#CHROM" line.
    // False when the input ends first, cannot be read, or holds a malformed
    // line; errorText() then says why (with `path` and the line number).
    bool read(IOHandle* in, const char* path = nullptr);
    // Parses a whole header held in memory (same rules as read).
    bool parse(const char* text, size_t length, const char* path = nullptr);
    const std::string& errorText() const { return error_; }

    // "##fileformat=VCFv4.2", the items by kind in byte order (INFO and
    // FORMAT sorted by ID, other kinds in insertion order), the plain lines,
    // then the "#CHROM" line. Errors are left in the handle.
    void write(IOHandle* out) const;
    // The same text, appended to a string.
    void format(std::string& out) const;

    // Adds kind=<ID=id,k1=v1,...>, or replaces the attributes of the item of
    // that kind and ID. The list of key/value pairs ends with a null key.
    void addItem(const char* kind, const char* id, ...) __attribute__((sentinel));
    void addItem(const char* kind, const char* id,
                 const std::vector<std::pair<std::string, std::string>>& attrs);
    void addInfo(const char* id, const char* number, const char* type, const char* description);
    void addFormat(const char* id, const char* number, const char* type, const char* description);
    // The built-in FORMAT definitions of AD, DP, GQ, GT and PL; others ignored.
    void addStandardFormat(const char* id);
    void addLine(const char* key, const char* value);
    void addSample(const char* name);
    void removeItem(const char* kind, const char* id);
    void removeInfo(const char* id) { removeItem("INFO", id); }
    void removeFormat(const char* id) { removeItem("FORMAT", id); }
    // Removes every plain line with that key.
    void removeLines(const char* key);

    // From pos on, the value of the next plain line with that key (a null key
    // gives every whole line); pos is advanced past it. Null when none is left.
    const char* getValue(const char* key, size_t& pos) const;
    // From pos on, the next item of that kind (with that ID when id is not
    // null); pos is advanced past it. Null when none is left.
    const Item* findItem(const char* kind, const char* id, size_t& pos) const;
    const Item* findItem(const char* kind, const char* id) const;
    // Whether the header defines the key; the outputs (verbatim texts) may be null.
    bool getInfoDef(const char* id, std::string* number = nullptr, std::string* type = nullptr,
                    std::string* description = nullptr) const;
    bool getFormatDef(const char* id, std::string* number = nullptr, std::string* type = nullptr,
                      std::string* description = nullptr) const;

    // Replaces the contig items by contig=<ID=name,length=n[,assembly=a]>.
    void setContigs(const std::vector<Contig>& contigs, const char* assembly = nullptr);
    // The contig items grouped by their assembly value ("" when none); the
    // names point into this header and stay valid while it is unchanged.
    std::map<std::string, std::vector<Contig>> getContigs() const;
    void getContigs(std::map<std::string, std::vector<Contig>>& out) const;

    // Appends other's samples as new columns (sampleIndex[k] = the column of
    // other's sample k), its plain lines not yet present and its items whose
    // ID is new for their kind. False when a contig item of an existing ID
    // differs (the rest is merged all the same).
    bool merge(const VCFHeader& other, std::vector<int>& sampleIndex);
    // A repeated sample name gets ":n", n its occurrence count (raised
    // further when that name is taken). True when a name changed.
    bool uniquifySamples();

    // Says that a record at chrom:pos (1-based) repeats a FORMAT key and
    // only the first value is kept. Once per header read, whatever the
    // number of records or threads.
    void warnRepeatedFormatKey(const char* key, size_t keyLength, const std::string& chrom, int64_t pos) const;

private:
    bool parseLine(char* line, size_t len, int lineNo, const char* path, bool& done);
    std::string error_;
    std::string path_;  // the file the header was read from

    // A flag that copies with its value.
    struct Once {
        mutable std::atomic<bool> done{false};
        Once() = default;
        Once(const Once& o) : done(o.done.load()) {}
        Once& operator=(const Once& o) {
            done = o.done.load();
            return *this;
        }
    };
    Once repeatedKeyWarned_;
};

#endif
