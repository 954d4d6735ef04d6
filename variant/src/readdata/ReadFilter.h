#ifndef READDATA_READFILTER_H
#define READDATA_READFILTER_H

#include <cstdint>
#include <string>

#include "readdata/bam1.h"

class FAHandle;
class Read;
class ReadFileHeader;
struct ReadGroup;
class thread_coop;

class ReadFilter;
// Per-thread copies of a filter.
typedef ReadFilter ReadTransform;

// A filter or transform over reads. filter() returns the read itself (kept,
// maybe changed in place), a new read that replaces it (the caller deletes
// the old one) or null to drop it; it never deletes its argument.
class ReadFilter {
public:
    explicit ReadFilter(const std::string& name_ = std::string()) : name(name_) {}
    virtual ~ReadFilter() {}
    virtual Read* filter(Read* read) = 0;
    // Applies a settings text; false after the filter's messages.
    virtual bool parse(const char* settings) { return true; }
    // Once on the master filter, before any clone; false when it cannot work.
    virtual bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) { return true; }
    // Bytes the filter may add to the record's data (new aux fields).
    virtual int extraSize(const ReadGroup* group, const bam1_t* record) { return 0; }
    // An independent copy for one worker, with that worker's reference.
    virtual ReadTransform* clone(FAHandle* reference) const = 0;
    // Once on the master after every clone is gone: final reports. Throws
    // RuntimeError when one cannot be written.
    virtual void finish() {}

    std::string name;  // prefix of the filter's messages
};

// A filter over raw records, before a read exists. filter() returns the
// record (maybe changed in place) or null to drop it; input is the index of
// the input file the record comes from.
class RawReadFilter {
public:
    explicit RawReadFilter(const std::string& name_ = std::string()) : name(name_) {}
    virtual ~RawReadFilter() {}
    virtual bam1_t* filter(bam1_t* record, int input) = 0;
    virtual bool parse(const char* settings) { return true; }
    virtual bool init(FAHandle* reference) { return true; }
    virtual RawReadFilter* clone(FAHandle* reference) = 0;

    std::string name;
};

// Reads an unsigned number as strtoul does with base 0 (decimal, 0x hex,
// leading-zero octal; trailing text ignored): 0 with out set when it lies in
// [lo, hi]; 22 without digits (out untouched); 34 outside [lo, hi] or on
// overflow, out then the nearer bound.
int parseBoundedUnsigned(const char* text, const uint32_t& lo, const uint32_t& hi, uint32_t& out);

// Helpers of the settings parsers. Each reads one value into out, prints the
// filter's message on standard error and returns false when the value has no
// digits or lies outside [lo, hi] (out then holds the nearer bound).
namespace readfilter {
bool readUnsigned(const std::string& name, const std::string& key, const std::string& value,
                  uint32_t lo, uint32_t hi, uint32_t& out);
bool readInt(const std::string& name, const std::string& key, const std::string& value,
             int32_t lo, int32_t hi, int32_t& out);
bool readDouble(const std::string& name, const std::string& key, const std::string& value,
                double lo, double hi, double& out);
// "%s: Unknown option %s\n"
void unknownOption(const std::string& name, const std::string& key);
} // namespace readfilter

#endif
