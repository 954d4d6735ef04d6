#ifndef ALGO_UMI_UMIREADENDS_H
#define ALGO_UMI_UMIREADENDS_H

// Read-end helpers of the UMI code: the 5' position of a read and the duplex
// strand digit that ends its UMI tag.

#include <cstdint>
#include <string>

class Read;
class BAMRead;

// Reverse reads: the last aligned base (plus the trailing soft clip when
// unclipped); forward reads: the start (less the leading soft clip).
int64_t get_5prime_pos(const Read* read, bool unclipped);

// The last character of the tag's string value minus '0'; -1 when the read
// has no such tag, or its value is not a non-empty string.
int32_t get_umi_strand(const BAMRead* read, const std::string& tag);

#endif
