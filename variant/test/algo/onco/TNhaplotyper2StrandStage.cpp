// TNhaplotyper2 with the strand-artefact keys selected as well, linked into
// the test binaries only (the stage itself never selects them):
//   --algo _tnh2_strand [TNhaplotyper2 options] OUTPUT

#include "algo/Algo.h"
#include "algo/onco/TNhaplotyper2.h"

namespace {

class StrandArtifactStage : public TNhaplotyper2 {
public:
    StrandArtifactStage(AlgoContext& context, int argc, char** argv) : TNhaplotyper2(context, argc, argv) {
        addFormatAnnotation("SA_POST_PROB");
        addFormatAnnotation("SA_MAP_AF");
    }
};

TemplateAlgoBuilder<StrandArtifactStage> strandStageBuilder("_tnh2_strand", "_test");

}  // namespace
