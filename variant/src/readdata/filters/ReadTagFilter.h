#ifndef READDATA_READTAGFILTER_H
#define READDATA_READTAGFILTER_H

#include <string>
#include <vector>

#include "readdata/ReadFilter.h"

// Keeps reads whose aux tag matches a condition "TAG:TYPE:VALUE" in SAM text
// form (every integer type is i); an empty VALUE matches any value of the
// tag. A leading '-' keeps the reads that do not match instead.
class ReadTagFilter : public ReadFilter {
public:
    explicit ReadTagFilter(const std::string& name) : ReadFilter(name) {}
    Read* filter(Read* read) override;
    bool parse(const char* settings) override;
    ReadTransform* clone(FAHandle* reference) const override;
    static void printHelp(const char* name);

    std::string condition;
    bool negate = false;

private:
    bool matches(const Read* read);
    std::vector<char> text_;  // formatted tag, condition length + 1
};

#endif
