#include "algo/vcall/TumorNormalModel.h"

#include <cstring>

#include "readdata/Read.h"
#include "readdata/ReadClip.h"

TumorNormalModel::TumorNormalModel(int normalIndex) : normalSampleIndex(normalIndex) {
    normal.setParams({{"mapQualCap", 60}});
}

bool TumorNormalModel::setParams(const Params& params) {
    // In name order, so a prefixed name overrides a plain one only when it
    // sorts after it (mapQualCap < normal:mapQualCap, but
    // tumor:useSymmetricalCap < useSymmetricalCap).
    Params t, n;
    for (const auto& kv : params) {
        const std::string& name = kv.first;
        if (name.compare(0, 7, "normal:") == 0)
            n[name.substr(7)] = kv.second;
        else if (name.compare(0, 6, "tumor:") == 0)
            t[name.substr(6)] = kv.second;
        else
            t[name] = n[name] = kv.second;
    }
    return tumor.setParams(t) && normal.setParams(n);
}

// A read without a read group is never the normal sample's, also when there
// is no normal sample (-1).
const HaploModel& TumorNormalModel::side(const ReadClip& clip) const {
    const bool isNormal = normalSampleIndex >= 0 && clip.read->sampleIndex() == normalSampleIndex;
    return isNormal ? normal : tumor;
}

int TumorNormalModel::setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
    return side(clip).setupRead(clip, engine, debug);
}

void TumorNormalModel::postProcessRow(const ReadClip& clip, double* row, int H, int refIndex) const {
    side(clip).postProcessRow(clip, row, H, refIndex);
}
