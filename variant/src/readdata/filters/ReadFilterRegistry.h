#ifndef READDATA_READFILTERREGISTRY_H
#define READDATA_READFILTERREGISTRY_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "readdata/ReadFilter.h"

// Makes filters of one class by name. Builders are static objects that
// register themselves before main; the registry never owns filters.
class ReadFilterBuilder {
public:
    typedef std::map<std::string, ReadFilterBuilder*> Registry;

    // Registers this builder under name (a later one replaces an earlier
    // one unless replace is false). A category starting with '_' hides the
    // filter from the listing.
    ReadFilterBuilder(const char* name, const char* category, bool replace = true);
    virtual ~ReadFilterBuilder() {}
    ReadFilterBuilder(const ReadFilterBuilder&) = delete;
    ReadFilterBuilder& operator=(const ReadFilterBuilder&) = delete;

    // A new filter whose messages start with name, with its defaults and then
    // settings applied (null: none). Null, after the filter's own messages,
    // when the settings are not accepted. The caller owns the result.
    virtual ReadFilter* create(const char* name, const char* settings) = 0;
    // The filter's help, on standard error.
    virtual void printHelp(const char* name) = 0;
    // Whether the help listing shows the filter.
    virtual bool listed() const;

    // Name -> builder, in byte-wise name order. Filled during static
    // initialisation, read-only afterwards.
    static Registry& registry();
    // The builder of a filter name, null when none.
    static ReadFilterBuilder* find(const char* name);
    // Looks filterName up and creates it as instanceName: prints
    // "Unknown ReadFilter %s\n" and returns null for an unknown name.
    static ReadFilter* make(const char* filterName, const char* instanceName, const char* settings);

    std::string category;
};

// The builder of filter class X, which provides X(const std::string& name),
// bool parse(const char*) and static void printHelp(const char* name).
template <class X>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
public:
    TemplateReadFilterBuilder(const char* name, const char* category = nullptr, bool replace = true)
        : ReadFilterBuilder(name, category, replace) {}
    ReadFilter* create(const char* name, const char* settings) override {
        std::unique_ptr<X> f(new X(name ? name : ""));
        if (!f->parse(settings)) return nullptr;
        return f.release();
    }
    void printHelp(const char* name) override { X::printHelp(name); }
};

// The category of filters left out of the help listing.
extern const char* const READ_FILTER_INTERNAL;

// Help topic "read_filter": argv[0] is the topic, argv[1..] filter names.
// Without names lists the listed filters; otherwise prints each registered
// name's help, skipping unknown names silently.
void read_filter_help(int argc, char** argv);
// Help topic "read_flag_bits": the table of flag abbreviations.
void read_flag_bits_help(int argc, char** argv);

// The read-flag mask of a stage after one read_flag_mask option (defined with
// the flag filters): current is the mask so far, fixed the bits the option
// may not change. Throws InvalidArgument on a bad text.
uint32_t parseReadFlagMask(uint32_t current, const char* text, uint32_t fixed);

#endif
