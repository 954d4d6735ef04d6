#ifndef ALGO_VCALL_HIFIHP_STEPIO_H
#define ALGO_VCALL_HIFIHP_STEPIO_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/Read.h"

struct AlgoContext;

// Reference and file handling that the repeat model builder and the repeat
// caller share.
namespace StepIO {

// Reads the reference from lead bases before begin to tail bases past end
// (clamped to the contig) into window, which starts at ws. Returns the bases
// read, 0 when there are none; throws RuntimeError naming algoName and the
// span when the reference cannot be read.
int fetchReference(const AlgoContext& context, const char* algoName, Locus begin, Locus end, int64_t lead,
                   int64_t tail, std::vector<char>& window, Locus& ws);

// Leaves no partial output behind; devices are never removed.
void removeRegular(const std::string& path);

// Flushes and closes f: 0 when both worked, else the errno of the first
// failure (EIO when the stream set none).
int close(FILE* f);

}  // namespace StepIO

#endif
