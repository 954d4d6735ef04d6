#include "algo/vcall/RegionAssembly.h"

#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

void assembleRegion(Haplotyper::AssemblyTask& task) {
    task.trimmedRegion = task.region;
    task.trimmedPadded = task.padded;
    task.haplotypes.clear();
    task.state = 1;
}
