#include "algo/vcall/corvane/CorvaneEngine.h"

#include "algo/assembler/Haplotype.h"

Corvane::Engine::Engine(const AlgoContext& ctx, Corvane* stage) : Haplotyper::Engine(ctx, stage), params(stage->params) {}

void Corvane::Engine::assembleTask(AssemblyTask& task) {
    task.haplotypes.clear();
    task.state = 1;
}
