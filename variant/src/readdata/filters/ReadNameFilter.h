#ifndef READDATA_READNAMEFILTER_H
#define READDATA_READNAMEFILTER_H

#include <memory>
#include <string>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/filters/StringSet.h"

// Keeps or removes reads by name. Settings are groups separated by ';', each
// of key=value pairs: include / exclude (true/false) choose where the group's
// names go (inclusion by default), read_name lists names and read_name_file
// paths (".db" files are LMDB sets, others text lists), separated by '|';
// mark_dup keeps excluded reads flagged as duplicates instead of dropping
// them. Excluded reads are judged first; then, when there are inclusion
// sets, a read must be in one of them.
class ReadNameFilter : public ReadFilter {
public:
    explicit ReadNameFilter(const std::string& name) : ReadFilter(name) {}
    ~ReadNameFilter() override;
    Read* filter(Read* read) override;
    bool parse(const char* settings) override;
    ReadTransform* clone(FAHandle* reference) const override;
    static void printHelp(const char* name) {}

    const std::vector<StringSetBase*>& includeSets() const { return include_; }
    const std::vector<StringSetBase*>& excludeSets() const { return exclude_; }
    uint16_t markFlags() const { return markFlags_; }

private:
    std::vector<StringSetBase*> include_;
    std::vector<StringSetBase*> exclude_;
    uint16_t markFlags_ = 0;
    // Copies share the master's sets and leave them alone.
    std::shared_ptr<std::vector<std::unique_ptr<StringSetBase>>> owned_ =
        std::make_shared<std::vector<std::unique_ptr<StringSetBase>>>();
};

#endif
