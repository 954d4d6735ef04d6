/*
 * Formats an alignment record as one tab-separated text line for traces and holds the debug mask.
 * The printing overloads go through formatRecordLine.
 */
#include "algo/rewrite/RealignDebug.h"

#include "readdata/bam1.h"

namespace realign {

int debugMask = 0;

void formatRecordLine(std::string& out, const bam1_t* b, int32_t pos, int32_t mpos, int32_t isize) {
    const bam1_core_t& c = b->core;
    char buf[96];
    // Assignment discards the previous content, so a caller can reuse one string for many records.
    out = bam1_qname(b);
    // Stored positions are 0-based, so an unset position of -1 prints as 0.
    snprintf(buf, sizeof buf, "\t%d\t%d\t%d\t%d\t", c.flag, c.tid, pos + 1, c.qual);
    out += buf;
    if (c.n_cigar == 0) out += '*';
    const uint32_t* cig = bam1_cigar(b);
    for (int i = 0; i < c.n_cigar; ++i) {
        snprintf(buf, sizeof buf, "%d%c", (int)(cig[i] >> 4), "MIDNSHP=XB"[cig[i] & 0xf]);
        out += buf;
    }
    out += '\t';
    // Two unset references compare equal as well and print "=".
    if (c.mtid == c.tid) {
        out += '=';
    } else {
        snprintf(buf, sizeof buf, "%d", c.mtid);
        out += buf;
    }
    snprintf(buf, sizeof buf, "\t%d\t%d\t", mpos + 1, isize);
    out += buf;
    const uint8_t* s = bam1_seq(b);
    for (int i = 0; i < c.l_qseq; ++i) out += "=ACMGRSVTWYHKDBN"[bam1_seqi(s, i)];
    out += '\t';
    const uint8_t* q = bam1_qual(b);
    // Adding 33 makes the quality printable: 30 becomes '?'. The line ends without a newline.
    for (int i = 0; i < c.l_qseq; ++i) out += (char)(q[i] + 33);
}

void printRecordLine(FILE* out, const bam1_t* b, int32_t pos, int32_t mpos, int32_t isize) {
    std::string line;
    formatRecordLine(line, b, pos, mpos, isize);
    fputs(line.c_str(), out);
}

void printRecordLine(FILE* out, const bam1_t* b) {
    printRecordLine(out, b, b->core.pos, b->core.mpos, b->core.isize);
}

} // namespace realign
