/*
 * Splits the mode into bit 8 and a base mode, and turns the base mode and the depth into assembler
 * flags; mode 9 at or above resampleDepth sets multiKmer and featureGraph but not local.
 */
#include "algo/assembler/AssemblerChoice.h"

AssemblerChoice planAssemblers(int assembleMode, int depth, int resampleDepth) {
    AssemblerChoice c;
    c.multiKmer = (assembleMode & 8) != 0;
    const bool deep = depth >= resampleDepth;
    switch (assembleMode & ~8) {
    case 0:
        c.local = true;
        break;
    case 1:
        c.local = !deep;
        c.featureGraph = deep;
        break;
    case 2:
        c.featureGraph = true;
        break;
    case 3:
        c.local = c.featureGraph = true;
        break;
    case 4:
        c.local = !deep;
        c.featureGraph = deep;
        c.featureGraphFallback = !deep;
        break;
    default:
        break;
    }
    return c;
}
