#ifndef READDATA_READHEADERBUILDER_H
#define READDATA_READHEADERBUILDER_H

#include <string>
#include <vector>

#include "readdata/bam1.h"

class ReadFileHeader;

// An output read header built over the merged input header: its contigs and
// read groups, the inputs' @PG chains joined into one, the programs added
// here and the comments.
class ReadHeaderBuilder {
public:
    explicit ReadHeaderBuilder(const ReadFileHeader* input);
    ~ReadHeaderBuilder();

    // Appends a @PG record: ID (made unique), PN = programName or the id when
    // empty, VN = this build's version, CL, and PP = the last record of the
    // chain.
    void addProgram(const std::string& id, const std::string& commandLine, const std::string& programName = "");
    void addComment(const std::string& text);
    // A new header the caller owns (bam_header_clear, then free).
    bam_header_t* makeBamHeader();
    // The header text makeBamHeader() uses.
    std::string text();

private:
    void joinInputChains();
    bool hasId(const std::string& id) const;

    const ReadFileHeader* input_;
    bool joined_;
    std::vector<std::string> programs_;  // @PG lines, chain order
    std::vector<std::string> ids_;       // their IDs
    std::string last_;                   // ID at the end of the chain
    std::vector<std::string> comments_;
};

#endif
