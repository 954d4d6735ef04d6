#ifndef READDATA_ULTIMAREADFILTER_H
#define READDATA_ULTIMAREADFILTER_H

#include <string>
#include <vector>

#include "readdata/ReadFilter.h"

// Derives base insertion and deletion qualities (BI, BD) for every
// homopolymer run of a flow read from its per-base "tp" array, its optional
// "t0" qualities and its base qualities; can flatten the base qualities and
// save the originals in OQ. use_oq=true instead restores OQ and removes the
// tags. Reads without tp pass untouched.
class UltimaReadFilter : public ReadFilter {
public:
    enum { KEEP_OQ = 1, USE_OQ = 2, REMOVE_BI_BD = 4, REMOVE_OQ = 8 };

    explicit UltimaReadFilter(const std::string& name) : ReadFilter(name) {}
    Read* filter(Read* read) override;
    bool parse(const char* settings) override;
    int extraSize(const ReadGroup* group, const bam1_t* record) override;
    ReadTransform* clone(FAHandle* reference) const override;
    static void printHelp(const char* name);

    int flatBaseQual = -1;  // > 0 that value, 0 unchanged, < 0 min(BI, BD)
    int flatInsQual = 40;
    int flatDelQual = 40;
    int flags = 0;

private:
    void restore(bam1_t* b);
    // Tag arguments: offsets of the type bytes of tp, t0, BI, BD, OQ (-1: absent).
    void derive(bam1_t* b, const char* bases, int tpAt, int t0At, int biAt, int bdAt, int oqAt);

    std::vector<char> bases_;    // the read's bases, kept while its record grows
    std::vector<uint8_t> fill_;  // placeholder text of new tags
    std::vector<uint8_t> origQual_;
    std::vector<int> runStarts_;
};

#endif
