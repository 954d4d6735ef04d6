/*
 * Prints a 0-based, end-exclusive interval as 1-based inclusive text: 99 to 200 becomes 100-200.
 */
#include "algo/assembler/GenomeLoc.h"

#include <cstdio>

#include "algo/assembler/AssemblerAssert.h"

std::string GenomeLoc::toString() const
{
    ASM_ASSERT(contigName);
    char buf[1024];
    snprintf(buf, sizeof buf, "%s:%d-%d", contigName, start + 1, stop);
    return buf;
}
