/*
 * Loads one read at a time into a pair HMM engine, with gap-open penalties per base taken from the
 * read's BI and BD tags or, when either is absent, from the length of the homopolymer run the base
 * lies in. The run-length table is built at construction and rebuilt when setParams changes the
 * gap-open penalty; setupRead only reads it.
 */
#include "algo/vcall/IndelModel.h"

#include <algorithm>

#include "algo/vcall/PairHMMEngine.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

IndelModel::IndelModel(uint8_t gop, uint8_t gcp) : indelGOP(gop), indelGCP(gcp) {
    buildGopTable();
}

// Longer homopolymers slip more easily: one point less per base beyond 3,
// down to 30.
void IndelModel::buildGopTable() {
    // Entries 0 to 3 keep the plain penalty. With indelGOP 45, a run of 4 gets 45 + 3 - 4 = 44, a
    // run of 18 gets 30, and a run of 19 would get 29 but is held at 30.
    gopTable.assign(20, indelGOP);
    for (int i = 4; i < 20; ++i) {
        const uint8_t v = (uint8_t)(indelGOP + 3 - i);
        gopTable[i] = v < 30 ? 30 : v;
    }
}

bool IndelModel::setParams(const Params& params) {
    bool ok = true;
    const uint8_t gop = indelGOP;
    getUInt8Param(params, "indelGOP", indelGOP, ok);
    getUInt8Param(params, "indelGCP", indelGCP, ok);
    // The penalties the engine sees come from the table: keep it in step.
    if (indelGOP != gop) buildGopTable();
    return ok;
}

int IndelModel::setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
    const int n = clip.eoff - clip.soff;
    if (n <= 0) {
        if (debug) dumpReadSetup(clip, n, nullptr, nullptr, nullptr, nullptr);
        return n < 0 ? 0 : n;
    }
    const Read* read = clip.read;
    const uint8_t* bases = (const uint8_t*)read->getBases() + clip.soff;
    const uint8_t* quals = read->getQuals() + clip.soff;
    const char* bi = read->getBI();
    const char* bd = read->getBD();
    const uint8_t *ins, *del;
    if (bi && bd) {
        ins = (const uint8_t*)bi + clip.soff;
        del = (const uint8_t*)bd + clip.soff;
    } else {
        uint8_t* gaps = engine->scratch.data();
        for (int s = 0; s < n;) {
            int e = s + 1;
            while (e < n && bases[e] == bases[s]) ++e;
            // Runs longer than 19 share the last entry. Adding 33 gives these bytes the same
            // encoding as the tags, since the loop below subtracts 33 whichever source was used.
            const uint8_t c = gopTable[std::min(e - s, 19)] + 33;
            std::fill(gaps + s, gaps + e, c);
            s = e;
        }
        ins = del = gaps;
    }
    for (int p = 0; p < n; ++p)
        engine->setReadPosition(n, p, quals[p] & 0x7f, (ins[p] - 33) & 0x7f, (del[p] - 33) & 0x7f,
                                indelGCP & 0x7f);
    if (debug) dumpReadSetup(clip, n, bases, quals, ins, del);
    return n;
}
