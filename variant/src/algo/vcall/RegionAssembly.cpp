#include "algo/vcall/RegionAssembly.h"

#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: region %s has haplotypes but no region caller");

void assembleRegion(Haplotyper::AssemblyTask& task) {
    task.trimmedRegion = task.region;
    task.trimmedPadded = task.padded;
    task.haplotypes.clear();
    task.state = 1;
}

void callRegion(Haplotyper::Engine& engine, Haplotyper::AssemblyTask& task) {
    throw RuntimeError(format_error("%s: region %s has haplotypes but no region caller", engine.algo->name.c_str(),
                                    task.region.toString().c_str()));
}
