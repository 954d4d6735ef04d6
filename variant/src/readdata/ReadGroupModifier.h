#ifndef READDATA_READGROUPMODIFIER_H
#define READDATA_READGROUPMODIFIER_H

#include <string>

#include "readdata/ReadFilter.h"

// One --replace_rg value: the read group OLD of one input is replaced by the
// header line given after "=". As a raw filter it renames the RG tag of that
// input's records.
class ReadGroupModifier : public RawReadFilter {
public:
    // "OLD=ID:NEW<TAB>SM:..." (a leading "@RG<TAB>" is optional and the two
    // characters \t stand for a tab). Throws InvalidArgument on a bad value.
    ReadGroupModifier(const char* value, int input);

    bam1_t* filter(bam1_t* record, int input) override;
    RawReadFilter* clone(FAHandle* reference) override { return new ReadGroupModifier(*this); }

    int input() const { return input_; }
    const std::string& oldId() const { return oldId_; }
    const std::string& newId() const { return newId_; }
    // The replacement header line, "@RG\t..." without a line end.
    const std::string& headerLine() const { return line_; }

private:
    int input_;
    std::string oldId_, newId_, line_;
};

#endif
