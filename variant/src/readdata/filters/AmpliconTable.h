#ifndef READDATA_FILTERS_AMPLICONTABLE_H
#define READDATA_FILTERS_AMPLICONTABLE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class FAHandle;

// One PCR product of a targeted panel: the left primer is
// [pcrStart, insertStart), the right one [insertEnd, pcrEnd).
struct Amplicon {
    std::string contig;
    uint32_t pcrStart = 0, pcrEnd = 0;
    uint32_t insertStart = 0, insertEnd = 0;
    std::vector<char> ref;  // reference bases of [pcrStart, pcrEnd), upper case
    int id = 0;             // 0-based, file order
    int line = 0;           // 1-based line of the table
};

// The amplicon table of a panel: eight columns (contig, PCR start and end,
// three free columns, insert start and end; 0-based, ends exclusive) and an
// index from contig to the amplicons' PCR start and end positions.
class AmpliconTable {
public:
    // Position -> amplicon, every amplicon under its PCR start and its PCR
    // end; equal positions keep file order.
    typedef std::multimap<uint32_t, const Amplicon*> Positions;

    // Reads and checks path; messages name the 1-based line. Stops after ten
    // errors. false after any error (the table is then unusable).
    bool load(const std::string& path);
    // Checks the amplicons against the reference and fetches their bases;
    // name begins the messages. false when a contig is missing or an
    // amplicon ends past its contig.
    bool attachReference(const std::string& name, FAHandle* reference);

    const std::vector<Amplicon>& amplicons() const { return amplicons_; }
    // The positions of a contig, null when it has no amplicon.
    const Positions* positions(const std::string& contig) const;

private:
    std::vector<Amplicon> amplicons_;
    std::map<std::string, Positions> index_;
};

#endif
