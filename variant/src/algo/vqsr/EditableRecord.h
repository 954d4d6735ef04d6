#ifndef ALGO_VQSR_EDITABLERECORD_H
#define ALGO_VQSR_EDITABLERECORD_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/VCFCache.h"

class IOHandle;

// The INFO fields of one record, keys unique. Keys and values point into
// the texts they were read from, which must outlive the fields; the storage
// is reused from record to record, so that a warm engine edits without
// allocating or copying.
class InfoFields {
public:
    struct Field {
        std::string_view key;
        std::string_view value;  // empty for a flag
    };

    // Cuts an INFO text at ';' and each piece at its first '=': a later key
    // replaces an earlier one; "." and empty pieces carry nothing, so that
    // an INFO column "." gives no field.
    void parse(const char* text);
    void clear() { size_ = 0; }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    const Field& operator[](size_t i) const { return fields_[i]; }

    const Field* find(const char* key, size_t len) const;
    const Field* find(const char* key) const;
    // Sets a key's value, adding the key when missing.
    void set(const char* key, size_t keyLen, const char* value, size_t valueLen);
    void erase(const char* key);
    // Byte order of the keys.
    void sort();

private:
    std::vector<Field> fields_;  // [0, size_) in use, the rest spare
    size_t size_ = 0;
};

// One input call being recalibrated: FILTER and INFO in editable form, every
// other column as read.
class EditableRecord {
public:
    // Fills varClass, filters and info from the record (not owned).
    void parse(const VCFCache::Event* record);

    // Adds a filter name. Unfiltered markers ("", ".", PASS) give way to it;
    // PASS never stands beside another filter: a record that carries input
    // filters (ignored ones) keeps them alone.
    void addFilter(const std::string& name);

    // Writes the record as one line: FILTER from filters ("PASS" when none),
    // INFO sorted by key ("." when empty). With asRead, FILTER and INFO are
    // written as they were read.
    void write(IOHandle* out, bool asRead = false);

    int varClass = 0;  // classifyAlleles of REF and ALT
    const VCFCache::Event* event = nullptr;
    std::vector<std::string> filters;
    InfoFields info;

private:
    std::string line_;
};

#endif
