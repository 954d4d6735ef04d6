/*
 * Tallies observed bases and error shares per read-group key, split by event (mismatch, insertion,
 * deletion) and then by quality, sequence context and machine cycle. collectReads drives the path:
 * prepareRead turns the CIGAR into spans, maskKnownSites marks bases to leave out, and countRead
 * finds the events, spreads them over uncertain stretches and adds them to the table. Scratch for
 * one read lives in work_, so one object cannot count two reads at once. Read groups have to be
 * registered, and the maximum cycle set, before counting, because ids index the tables and the
 * cell layout follows the settings. Worker copies made by cloneSettings count apart and are added
 * up by the merge functions.
 */
#include "algo/qcal/AlignQualBase.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "algo/qcal/CovariateKeys.h"
#include "algo/qcal/RecalTableFile.h"
#include "base/MathUtils.h"
#include "readdata/Read.h"
#include "readdata/ReadGroup.h"

namespace {

// Searched in this (byte) order; the first name found in the text wins.
const std::pair<const char*, int> kPlatforms[] = {
    {"454", 5},      {"CAPILLARY", 8}, {"COMPLETE", 3}, {"DNBSEQ", 3}, {"ELEMENT", 0},
    {"HELICOS", 9},  {"ILLUMINA", 0},  {"IONTORRENT", 6}, {"LS454", 5}, {"PACBIO", 2},
    {"SLX", 0},      {"SOLEXA", 0},    {"SOLID", 1},
};
// These two ids get special treatment: kPacbio changes the form of the read-group key, and kSolid
// is refused by recognisePlatform.
constexpr int kPacbio = 2;
constexpr int kSolid = 1;

// Log10 lookup tables for bayesianEmpiricalQuality, indexed by quality distance (0 to 40) and by
// candidate quality (0 to 60).
struct QualTables {
    double qempPrior[41];
    double errorProb[61];
    double correctProb[61];
    QualTables() {
        for (int d = 0; d <= 40; ++d) {
            // A Gaussian-shaped prior on the distance: d = 0 gives about -0.05 and d = 1 about
            // -0.91. From d = 20 on exp() underflows to zero and the logarithm is infinite, so
            // -DBL_MAX stands in to keep later sums comparable.
            double v = std::log10(0.9 * std::exp(-2.0 * d * d));
            qempPrior[d] = std::isfinite(v) ? v : -DBL_MAX;
        }
        for (int q = 0; q <= 60; ++q) {
            errorProb[q] = -q / 10.0;
            // For q = 10 the pair is -1 and about -0.046. For q = 0 this is minus infinity, which
            // the caller has to catch.
            correctProb[q] = std::log10(1.0 - std::pow(10.0, -q / 10.0));
        }
    }
};
// The function-local static is built once on first use, and the language makes that initialisation
// thread-safe.
const QualTables& qualTables() {
    static const QualTables t;
    return t;
}

// Matches by substring after upper-casing, so "Illumina HiSeq" gives 0. Text without a known name
// gives -1.
int searchPlatform(const char* text) {
    std::string up(text);
    for (char& c : up) c = (char)std::toupper((unsigned char)c);
    for (const auto& p : kPlatforms)
        if (up.find(p.first) != std::string::npos) return p.second;
    return -1;
}

} // namespace

// The prior is compared by its bytes rather than by value, so a NaN equals an identical NaN, while
// 0.0 and -0.0 differ.
bool QCalArguments::operator==(const QCalArguments& o) const {
    return qualityCap == o.qualityCap && binaryTagName == o.binaryTagName && covariate == o.covariate &&
           defaultPlatform == o.defaultPlatform && deletionsDefaultQuality == o.deletionsDefaultQuality &&
           forcePlatform == o.forcePlatform && indelsContextSize == o.indelsContextSize &&
           insertionsDefaultQuality == o.insertionsDefaultQuality && lowQualityTail == o.lowQualityTail &&
           maximumCycleValue == o.maximumCycleValue && mismatchesContextSize == o.mismatchesContextSize &&
           mismatchesDefaultQuality == o.mismatchesDefaultQuality && noStandardCovs == o.noStandardCovs &&
           quantizingLevels == o.quantizingLevels &&
           std::memcmp(&priorQuality, &o.priorQuality, sizeof(double)) == 0 &&
           runWithoutDbsnp == o.runWithoutDbsnp && preservedQualityThreshold == o.preservedQualityThreshold &&
           keepFileQuantization == o.keepFileQuantization && tailThreshold == o.tailThreshold;
}

bool AlignQualBase::Shape::operator==(const Shape& o) const {
    return qualCells == o.qualCells && std::equal(blockCells, blockCells + NUM_EVENTS, o.blockCells) &&
           minCountedQual == o.minCountedQual && contextCellsM == o.contextCellsM &&
           contextCellsID == o.contextCellsID && cycleLow == o.cycleLow && cycleHigh == o.cycleHigh;
}

// Null gives -1 silently; a SOLID or unknown text gives -1 with a warning. Only accepted texts
// enter seen, under their exact spelling, which the const getRGId relies on later.
int recognisePlatform(const char* text, std::map<std::string, int>* seen) {
    if (!text) return -1;
    const int id = searchPlatform(text);
    if (id == kSolid || id < 0) {
        fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n", text);
        return -1;
    }
    if (seen) (*seen)[text] = id;
    return id;
}

// The same search without the warning or the SOLID refusal, so "SOLID" gives 1 here but -1 from
// recognisePlatform.
int lookupPlatform(const char* text) {
    return text ? searchPlatform(text) : -1;
}

// Read groups with the same unit get the same key and so share one table. Unit "lane1" gives
// "PUlane1"; name "a" without a unit gives "RGa". The prefixes keep a unit and a name with equal
// text apart.
std::string makeReadGroupKey(const char* name, const char* unit, int platform) {
    if (platform == kPacbio) return name;
    return unit ? std::string("PU") + unit : std::string("RG") + name;
}

// Picks the quality from 0 to 60 that maximises log prior plus log binomial likelihood. Two
// observations and one error are added first, so an empty cell has n = 2 and k = 1; with a
// reported quality of 30 the prior then holds the answer at 30, subject to cap.
double bayesianEmpiricalQuality(int64_t observations, int cap, double reported, double errors) {
    const QualTables& t = qualTables();
    int64_t n = observations + 2;
    int64_t k = (int64_t)(errors + 0.5) + 1;
    const int64_t kMax = 2147483646;
    // The binomial helper is called with int arguments, so larger counts are scaled down together,
    // which keeps the error rate k / n nearly unchanged.
    if (n > kMax) {
        k = (int64_t)(k * ((double)kMax / n) + 0.5);
        n = kMax;
    }
    const double c = log10_binomial_coeff((int)n, (int)k);
    double best = -DBL_MAX;
    int bestQ = 0;
    for (int q = 0; q <= 60; ++q) {
        // Truncation gives both neighbours of a fractional quality the same prior: for 29.6, q =
        // 29 and q = 30 are at distance 0 and q = 28 is at distance 1.
        const double dist = std::fabs(std::trunc(q - reported));
        const int d = dist < 40 ? (int)dist : 40;
        double like = (n - k) * t.correctProb[q] + k * t.errorProb[q] + c;
        // Catches q = 0, where correctProb is minus infinity.
        if (!std::isfinite(like)) like = -DBL_MAX;
        const double score = t.qempPrior[d] + like;
        // The strict comparison keeps the lower quality on a tie. Candidates 20 or more away from
        // the reported quality have a prior of -DBL_MAX and cannot win; if no candidate is nearer,
        // the result is 0.
        if (score > best) {
            best = score;
            bestQ = q;
        }
    }
    return std::min(cap, bestQ);
}

// ---------------------------------------------------------------------------

struct AlignQualBase::Work {
    // Pairs of kind and length from prepareRead, with soft clips only at the ends.
    std::vector<std::pair<int, int>> cigar;
    // One entry per aligned base, 1 meaning not counted. Like the other per-base buffers sized in
    // collectReads it only grows, so entries past the current read's length are stale.
    std::vector<uint8_t> mask;
    std::vector<int> flags[NUM_EVENTS];
    std::vector<double> frac[NUM_EVENTS];
    // Per base, the reference window index shifted left by two, with the alignment state in the
    // low two bits.
    std::vector<int> baqState;
    std::vector<uint8_t> baqQual;
    // Zero means the base's placement is certain; runs of non-zero values are the stretches over
    // which events are shared out.
    std::vector<uint8_t> uncertainty;
    // Index 0 holds keys of the mismatch context size, index 1 those of the indel size. The second
    // is filled only when the two sizes differ.
    std::vector<uint32_t> contextKeys[2];
    std::vector<int32_t> indelCycles;
    std::vector<int32_t> flowCycles;
    BaqModel baq;
};

AlignQualBase::AlignQualBase() : work_(new Work) {
    initTables();
}

AlignQualBase::~AlignQualBase() {}

// Derives the cell layout from args. Each event block holds one total cell, then the quality
// cells, then the context cells and the cycle cells. Tables already allocated are not resized, so
// the layout must be settled before the first one is made.
void AlignQualBase::initTables() {
    const uint32_t km = args.mismatchesContextSize, ki = args.indelsContextSize;
    const int32_t m = args.maximumCycleValue;
    shape.qualCells = kNumQuals;
    shape.minCountedQual = kMinCountedQual;
    // There are 4^k contexts per quality plus one extra cell; a context size of 2 gives 17 cells
    // per quality.
    shape.contextCellsM = kNumQuals * ((1u << (2 * km)) + 1);
    shape.contextCellsID = kNumQuals * ((1u << (2 * ki)) + 1);
    shape.cycleLow = -m;
    shape.cycleHigh = m;
    // Cycles -m to m take 2m + 1 cells and the last one is for invalid cycles, so m = 500 gives
    // 1002 cells per quality.
    const uint32_t cc = kNumQuals * (2u * m + 2);
    shape.blockCells[0] = 1 + kNumQuals + shape.contextCellsM + cc;
    shape.blockCells[1] = shape.blockCells[2] = 1 + kNumQuals + shape.contextCellsID + cc;
    tableCells = shape.blockCells[0] + shape.blockCells[1] + shape.blockCells[2];
    makeCycleKeyTable(m, -m, m, cycleKeyTable);
}

void AlignQualBase::setMaxCycle(int maxCycle) {
    if (maxCycle == args.maximumCycleValue && !cycleKeyTable.empty()) return;
    args.maximumCycleValue = maxCycle;
    initTables();
}

// Copies the read-group lists so that an id means the same table here and in the master, which
// merging by id depends on. The tables themselves start out empty.
void AlignQualBase::cloneSettings(const AlignQualBase& master) {
    args = QCalArguments();
    args.maximumCycleValue = master.args.maximumCycleValue;
    initTables();
    rgList = master.rgList;
    keyIds = master.keyIds;
    keyNames = master.keyNames;
    tables.clear();
    tables.resize(master.keyIds.size());
    countingCopy_ = true;
}

// Registers a read group. Names sharing a key are collected in keyNames, except for kPacbio, where
// the key is the name itself.
void AlignQualBase::getRGId(const char* name, const char* unit, const char* platform) {
    assert(name && "read-group name");
    const int id = recognisePlatform(platform, &platformTexts);
    const std::string key = makeReadGroupKey(name, unit, id);
    if (id != kPacbio) keyNames[key].push_back(name);
    addReadGroupKey(key, id);
}

// Looks up without registering or warning. The platform text must be spelled exactly as at
// registration, otherwise it counts as unknown; a missing key gives -1.
int AlignQualBase::getRGId(const char* name, const char* unit, const char* platform) const {
    int platformId = -1;
    if (platform) {
        auto it = platformTexts.find(platform);
        if (it != platformTexts.end()) platformId = it->second;
    }
    // Only kPacbio changes the key's form, so any other platform can be passed as -1.
    auto k = keyIds.find(makeReadGroupKey(name, unit, platformId == kPacbio ? kPacbio : -1));
    return k == keyIds.end() ? -1 : k->second;
}

// Ids are dense and index both rgList and tables. For a key already present the old id is returned
// and the first platform stays in force.
int AlignQualBase::addReadGroupKey(const std::string& key, int platform) {
    auto it = keyIds.find(key);
    if (it != keyIds.end()) return it->second;
    const int id = (int)rgList.size();
    keyIds[key] = id;
    rgList.push_back({platform, key});
    if (tables.size() < rgList.size()) tables.resize(rgList.size());
    return id;
}

void AlignQualBase::TableFree::operator()(QCalDataUnit* p) const {
    if (p) munmap(p, bytes);
}

// Anonymous mappings arrive zero-filled, so counts start at zero, and pages take memory only once
// touched, which suits large, sparsely used tables. The size is kept in the deleter because munmap
// needs it. A length of zero would make mmap fail, hence the minimum of one byte.
AlignQualBase::Table AlignQualBase::newTable(uint32_t cells) {
    const size_t bytes = std::max<size_t>(1, (size_t)cells * sizeof(QCalDataUnit));
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return Table(static_cast<QCalDataUnit*>(p), TableFree{bytes});
}

// Creates the table on first use. id must not be negative. Growing the vector moves only the
// owning pointers, so cell pointers handed out earlier stay valid.
QCalDataUnit* AlignQualBase::table(int id) {
    if ((size_t)id >= tables.size()) tables.resize(id + 1);
    Table& t = tables[id];
    if (!t) {
        t = newTable(tableCells);
        // -1 marks an empirical quality not yet computed. Counting copies skip this loop, since
        // writing to each cell would touch the whole mapping.
        if (!countingCopy_)
            for (uint32_t c = 0; c < tableCells; ++c) t[c].empiricalQ = -1.0;
    }
    return t.get();
}

// Empties incoming: a table without a counterpart is moved in whole with its empiricalQ values,
// the others are added cell by cell and released. Both sides must share ids and cell layout, since
// cells are matched by index alone.
void AlignQualBase::mergeTables(TableVector& incoming) {
    if (tables.size() < incoming.size()) tables.resize(incoming.size());
    for (size_t id = 0; id < incoming.size(); ++id) {
        if (!incoming[id]) continue;
        if (!tables[id]) {
            tables[id] = std::move(incoming[id]);
            continue;
        }
        QCalDataUnit* dst = tables[id].get();
        const QCalDataUnit* src = incoming[id].get();
        for (uint32_t c = 0; c < tableCells; ++c) {
            dst[c].observations += src[c].observations;
            dst[c].errors += src[c].errors;
        }
        incoming[id].reset();
    }
}

// Unlike mergeTables, targets come from table(), so one created here outside a counting copy
// starts with empiricalQ at -1. The other object's tables are released one by one, which limits
// peak memory, and it can count afresh afterwards.
void AlignQualBase::mergeFrom(AlignQualBase& other) {
    for (size_t id = 0; id < other.tables.size(); ++id) {
        if (!other.tables[id]) continue;
        QCalDataUnit* dst = table((int)id);
        const QCalDataUnit* src = other.tables[id].get();
        for (uint32_t c = 0; c < tableCells; ++c) {
            dst[c].observations += src[c].observations;
            dst[c].errors += src[c].errors;
        }
        other.tables[id].reset();
    }
}

// ---------------------------------------------------------------------------
// Per-read events.

namespace {
// OP_GAP never enters the list that prepareRead builds; it only marks the read as gapped.
enum { OP_ALIGNED = 1, OP_INS = 2, OP_DEL = 4, OP_CLIP = 16, OP_GAP = -1 };
}

// Simplifies the CIGAR into out, which may be null, and derives the reference span and the wider
// window for the base alignment quality step.
AlignQualBase::ReadSpan AlignQualBase::prepareRead(const Read& read, uint32_t contigLength,
                                                   std::vector<std::pair<int, int>>* out) {
    ReadSpan s;
    if (out) out->clear();
    int lead = 0, trail = 0, leadIns = 0, trailIns = 0, leadDel = 0;
    bool seen = false, seenAligned = false;
    int64_t ref = read.pos;
    int ops = 0;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = read.cigar[i] & 0xf;
        const int len = (int)(read.cigar[i] >> 4);
        int kind;
        switch (op) {
        // BAM codes M, = and X are treated alike; whether a base matches is decided later in
        // countEvents.
        case 0: case 7: case 8: kind = OP_ALIGNED; break;
        case 1: kind = OP_INS; break;
        case 2: kind = OP_DEL; break;
        case 3: kind = OP_GAP; break;
        case 4:
            if (seen) trail += len; else lead += len;
            continue;
        default: continue;  // hard clips and pads
        }
        if (kind == OP_GAP) {
            s.gapped = true;
            ref += len;
            continue;
        }
        if (trail) s.gapped = true;  // bases clipped between segments
        if (!seen && kind == OP_INS) leadIns = len;
        // Deletions before the first aligned base move the start of the span to the right.
        if (!seenAligned && kind == OP_DEL) leadDel += len;
        if (kind == OP_ALIGNED) seenAligned = true;
        // Reset by each later operation, so it stays non-zero only when the last one is an
        // insertion.
        trailIns = kind == OP_INS ? len : 0;
        if (!seen && lead && out) out->push_back({OP_CLIP, lead});
        seen = true;
        if (out) out->push_back({kind, len});
        ++ops;
        if (kind == OP_ALIGNED || kind == OP_DEL) ref += len;
    }
    if (trail && out) out->push_back({OP_CLIP, trail});
    s.refStart = read.pos + leadDel;
    s.refEnd = (uint32_t)ref;
    // The window takes three bases on each side, plus the length of an insertion at an unclipped
    // read end. For position 100 and 5I45M the span is 100 to 145 and the window 92 to 148.
    int64_t ws = (int64_t)s.refStart - 3, we = (int64_t)s.refEnd + 3;
    if (!lead) ws -= leadIns;
    int64_t need = we;
    if (!trail) {
        we += trailIns;
        need += trailIns;
    }
    s.winStart = (uint32_t)std::max<int64_t>(0, ws);
    s.winEnd = (uint32_t)std::min<int64_t>(contigLength, we);
    // Kept unclamped, so countRead can tell that the contig's end cut the window short.
    s.winNeedEnd = (uint32_t)need;
    s.cigarLength = ops + (lead ? 1 : 0) + (trail ? 1 : 0);
    return s;
}

// Clears the mask and marks bases under known sites, which are half-open intervals relative to
// regionStart. Bases inserted between two covered positions are marked too, because the whole
// offset range is filled.
void AlignQualBase::maskKnownSites(const QCalStepInput& in, const ReadSpan& span, uint32_t readPos, int nbases) {
    Work& w = *work_;
    std::fill(w.mask.begin(), w.mask.begin() + nbases, 0);
    if (!in.knownSites || in.knownSites->empty() || nbases <= 0) return;
    // Read offset (aligned part) of a reference position relative to the
    // read's position: a deleted base maps to the base before the deletion.
    auto offsetOf = [&](int64_t rel) -> int {
        int64_t r = 0;
        int c = 0;
        for (const auto& op : w.cigar) {
            switch (op.first) {
            case OP_ALIGNED:
                if (rel < r + op.second) return c + (int)(rel - r);
                c += op.second;
                r += op.second;
                break;
            case OP_INS: c += op.second; break;
            case OP_DEL:
                // For 10M2D10M, relative positions 10 and 11 are deleted and both map to offset 9,
                // while position 12 maps to offset 10.
                if (rel < r + op.second) return c > 0 ? c - 1 : 0;
                r += op.second;
                break;
            case OP_CLIP: break;
            default: fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", op.first); break;
            }
        }
        return nbases - 1;
    };
    const int64_t base = in.regionStart;
    for (const auto& iv : *in.knownSites) {
        const int64_t s = base + iv.first, e = base + iv.second;
        if (e <= (int64_t)span.refStart || s >= (int64_t)span.refEnd) continue;
        // A site reaching past the span is cut to the read's first or last aligned base; the final
        // position uses e - 1 because the end is exclusive.
        const int o1 = s < (int64_t)span.refStart ? 0 : offsetOf(s - readPos);
        const int o2 = e > (int64_t)span.refEnd ? nbases - 1 : offsetOf(e - 1 - readPos);
        for (int o = std::max(0, o1); o <= o2 && o < nbases; ++o) w.mask[o] = 1;
    }
}

void AlignQualBase::collectReads(const QCalStepInput& in) {
    Work& w = *work_;
    for (size_t i = 0; i < in.nreads; ++i) {
        Read& read = *in.reads[i];
        // In SAM, 255 means the mapping quality is not available.
        if (read.mapq == 0 || read.mapq == 255) continue;
        if (!read.rg || !in.rgMap || read.rg->index < 0 || (size_t)read.rg->index >= in.rgMap->size()) continue;
        // rgMap translates the input's read-group index into a table id; unmapped groups and those
        // without a supported platform are left out.
        const int id = (*in.rgMap)[read.rg->index];
        if (id < 0 || (size_t)id >= rgList.size() || rgList[id].platform < 0) continue;
        const ReadSpan span = prepareRead(read, in.contigLength, &w.cigar);
        if (span.gapped) continue;
        int lead = 0, trail = 0;
        if (!w.cigar.empty() && w.cigar.front().first == OP_CLIP) lead = w.cigar.front().second;
        if (w.cigar.size() > 1 && w.cigar.back().first == OP_CLIP) trail = w.cigar.back().second;
        const int len = read.len - lead - trail;
        if (len <= 0) continue;
        if ((int)w.mask.size() < len) {
            w.mask.resize(len);
            for (int e = 0; e < NUM_EVENTS; ++e) {
                w.flags[e].resize(len);
                w.frac[e].resize(len);
            }
            w.baqState.resize(len);
            w.baqQual.resize(len);
            w.uncertainty.resize(len);
            w.contextKeys[0].resize(len);
            w.contextKeys[1].resize(len);
        }
        maskKnownSites(in, span, read.pos, len);
        countRead(read, id, in, span);
    }
}

// Adds one prepared read to its table. All early returns come before the first table access, so a
// read is counted in full or not at all.
void AlignQualBase::countRead(Read& read, int id, const QCalStepInput& in, const ReadSpan& span) {
    Work& w = *work_;
    // Soft clips off: everything below sees the aligned part only.
    size_t opBegin = 0, opEnd = w.cigar.size();
    int lead = 0;
    if (opEnd && w.cigar[0].first == OP_CLIP) lead = w.cigar[opBegin++].second;
    if (opEnd > opBegin && w.cigar[opEnd - 1].first == OP_CLIP) --opEnd;
    int len = 0;
    for (size_t k = opBegin; k < opEnd; ++k) {
        const int kind = w.cigar[k].first;
        if (kind == OP_ALIGNED || kind == OP_INS) len += w.cigar[k].second;
        else if (kind != OP_DEL) fprintf(stderr, "Error: unrecognized CIGAR operator0 %d\n", kind);
    }
    const char* bases = read.getBases() + lead;
    const uint8_t* quals = read.getQuals() + lead;
    const char* bi = read.getBI();
    const char* bd = read.getBD();
    // The indel quality tags run along the whole read, so they skip the leading clip just as the
    // bases do.
    if (bi) bi += lead;
    if (bd) bd += lead;
    const bool reverse = read.flag & 0x10;
    const bool second = (read.flag & 0x1) && (read.flag & 0x80);

    // Events along the CIGAR.
    int* flags[NUM_EVENTS] = {w.flags[0].data(), w.flags[1].data(), w.flags[2].data()};
    int nevents[NUM_EVENTS] = {0, 0, 0};
    // Reference coordinate of in.ref[0].
    const int64_t fetchStart = (int64_t)in.regionStart - in.refOffset;
    countEvents(w.cigar.data() + opBegin, w.cigar.data() + opEnd, bases, len, in.ref, fetchStart, in.refEnd,
                read.pos, reverse, flags, nevents);
    const bool anyEvent = nevents[0] + nevents[1] + nevents[2] > 0;
    // Without an event all error shares are zero, so the costly alignment step is skipped and the
    // read still adds its observations.
    if (anyEvent) {
        // Base alignment quality over the read's reference window.
        if (span.winEnd < span.winNeedEnd || span.winEnd > in.refEnd || span.winStart < fetchStart) return;
        if (len == 1) {
            fprintf(stderr, "Warning: query length is 1. Skip this read\n");
            return;
        }
        if (!w.baq.compute(in.ref + (span.winStart - fetchStart), (int)(span.winEnd - span.winStart), bases, len,
                           quals, w.baqState.data(), w.baqQual.data()))
            return;
        int c = 0;
        int64_t r = read.pos;
        for (size_t k = opBegin; k < opEnd; ++k) {
            const int kind = w.cigar[k].first, n = w.cigar[k].second;
            if (kind == OP_ALIGNED) {
                for (int j = 0; j < n; ++j, ++c, ++r) {
                    // State 1 is an insertion. If the model inserts the base or puts it at another
                    // reference index than the CIGAR does, uncertainty is taken from the quality
                    // alone; otherwise it is the drop, so quality 30 lowered to 22 gives 8.
                    const int st = w.baqState[c];
                    const int expected = (int)(r - span.winStart);
                    if ((st & 3) == 1 || (st >> 2) != expected)
                        w.uncertainty[c] = (uint8_t)(quals[c] - BaqModel::kMinBaseQual);
                    else
                        w.uncertainty[c] = (uint8_t)std::max(0, (int)quals[c] - (int)w.baqQual[c]);
                }
            } else if (kind == OP_INS) {
                // Zero here makes inserted bases end a run of uncertain bases.
                for (int j = 0; j < n; ++j) w.uncertainty[c++] = 0;
            } else if (kind == OP_DEL) {
                r += n;
            } else {
                fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", kind);
                return;
            }
        }
        // If the walk did not cover exactly len bases, the values are dropped and fractionalErrors
        // then returns the plain flags.
        if (c != len) std::fill(w.uncertainty.begin(), w.uncertainty.begin() + len, 0);
        for (int e = 0; e < NUM_EVENTS; ++e) fractionalErrors(w.uncertainty.data(), len, flags[e], w.frac[e].data());
    }

    // Skip mask: known sites, low qualities, non-ACGT bases.
    uint8_t* skip = w.mask.data();
    for (int p = 0; p < len; ++p)
        if (quals[p] < kMinCountedQual || kQCalBaseCode[(uint8_t)bases[p]] > 3) skip[p] = 1;

    const int platform = rgList[id].platform;
    const int32_t m = args.maximumCycleValue;
    // Index of the spare last cell in each cycle row laid out by initTables.
    const int32_t invalidCycle = 2 * m + 1;
    const int32_t* cycles = computeCycleKeys(bases, len, platform, second, reverse, -m, m, w.indelCycles,
                                             invalidCycle, m, cycleKeyTable, w.flowCycles);
    const uint32_t km = args.mismatchesContextSize, ki = args.indelsContextSize;
    computeContextKeys(len, (int)km, w.contextKeys[0].data(), 1u << (2 * km), bases, quals, args.tailThreshold,
                       reverse);
    if (ki != km)
        computeContextKeys(len, (int)ki, w.contextKeys[1].data(), 1u << (2 * ki), bases, quals, args.tailThreshold,
                           reverse);
    QCalDataUnit* t = table(id);
    const uint32_t cycStride = cycleStride();
    for (int e = 0; e < NUM_EVENTS; ++e) {
        QCalDataUnit* block = t + blockStart(e);
        const uint32_t* ctx = (e == EVENT_M || ki == km) ? w.contextKeys[0].data() : w.contextKeys[1].data();
        const int32_t* cyc = e == EVENT_M ? cycles : w.indelCycles.data();
        const uint32_t ctxStride = contextStride(e);
        QCalDataUnit* ctxCells = block + contextOffset(e);
        QCalDataUnit* cycCells = block + cycleOffset(e);
        const char* tag = e == EVENT_I ? bi : e == EVENT_D ? bd : nullptr;
        const bool counted = nevents[e] > 0;
        double errSum = 0.0;
        int64_t obs = 0;
        for (int p = 0; p < len; ++p) {
            if (skip[p]) continue;
            // Counted before the quality range check, so the block total also includes bases whose
            // quality has no row.
            ++obs;
            const double err = counted ? w.frac[e][p] : 0.0;
            errSum += err;
            // Mismatches use the base quality, indels the byte of their own tag, or one fixed row
            // when the read lacks that tag.
            const int q = e == EVENT_M ? quals[p] : tag ? (uint8_t)tag[p] : kNoTagQualIndex;
            if (q >= kNumQuals) continue;
            // Shares are stored as integers in units of kErrorOne, so sums do not depend on the
            // order of reads or merges.
            const int64_t fixed = (int64_t)std::nearbyint(err * (double)kErrorOne);
            QCalDataUnit& qc = block[1 + q];
            ++qc.observations;
            qc.errors += fixed;
            QCalDataUnit& cc = ctxCells[q * ctxStride + ctx[p]];
            ++cc.observations;
            cc.errors += fixed;
            QCalDataUnit& yc = cycCells[q * cycStride + cyc[p]];
            ++yc.observations;
            yc.errors += fixed;
        }
        block[0].observations += obs;
        // The total is rounded once per read rather than per base, so it can differ slightly from
        // the sum over the quality cells.
        block[0].errors += (int64_t)std::nearbyint(errSum * (double)kErrorOne);
    }
}

void AlignQualBase::writeTable(const std::string& path, bool binary) {
    if (binary)
        writePartialTable(*this, path);
    else
        writeRecalTableText(*this, path);
}

// Walks the CIGAR and flags at most one base per indel, the neighbour sequenced just before it,
// which lies to the right on reverse reads. nevents counts flagged occurrences per event.
void AlignQualBase::countEvents(const std::pair<int, int>* op, const std::pair<int, int>* opEnd, const char* bases,
                                int len, const char* ref, int64_t refStart, int64_t refEnd, int64_t pos, bool reverse,
                                int* flags[NUM_EVENTS], int nevents[NUM_EVENTS]) {
    for (int e = 0; e < NUM_EVENTS; ++e) std::fill(flags[e], flags[e] + len, 0);
    int c = 0;
    int64_t r = pos;
    for (const std::pair<int, int>* first = op; op != opEnd; ++op) {
        const int kind = op->first, n = op->second;
        switch (kind) {
        case OP_ALIGNED:
            for (int j = 0; j < n; ++j, ++c, ++r) {
                // Outside the fetched reference counts as N.
                const int rb = r < refEnd && r >= refStart ? kQCalBaseCode[(uint8_t)ref[r - refStart]] : 4;
                if (c < len && kQCalBaseCode[(uint8_t)bases[c]] != rb) {
                    flags[EVENT_M][c] = 1;
                    ++nevents[EVENT_M];
                }
            }
            break;
        case OP_INS: {
            // For 10M2I10M a forward read is flagged at offset 9 and a reverse read at 12. An
            // insertion with no base on that side is dropped.
            const int at = reverse ? c + n : c - 1;
            if (at >= 0 && at < len) {
                flags[EVENT_I][at] = 1;
                ++nevents[EVENT_I];
            }
            c += n;
            break;
        }
        case OP_DEL: {
            const int at = reverse ? c : c - 1;
            // A deletion that opens the CIGAR is ignored; on a reverse read it would otherwise be
            // flagged at offset 0.
            if (op != first && at >= 0 && at < len) {
                flags[EVENT_D][at] = 1;
                ++nevents[EVENT_D];
            }
            r += n;
            break;
        }
        default: fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", kind); break;
        }
    }
}

// Shares events evenly over each run of uncertain bases and its direct neighbours. With
// uncertainty 0 5 5 0 0 and a flag at offset 1, offsets 0 to 3 each get 0.25 and offset 4 keeps 0.
void AlignQualBase::fractionalErrors(const uint8_t* uncertainty, int len, const int* flags, double* out) {
    for (int p = 0; p < len; ++p) out[p] = flags[p];
    int p = 0;
    while (p < len) {
        if (!uncertainty[p]) {
            ++p;
            continue;
        }
        int q = p;
        while (q < len && uncertainty[q]) ++q;
        // The block's window: the base before the run to the first base
        // after it (or the last base).
        const int from = std::max(0, p - 1);
        const int to = q < len ? q : len - 1;
        int total = 0;
        // Totals read the original flags, not out, so an earlier window does not alter them. Where
        // two windows share a base, the later one sets its value.
        for (int j = from; j <= to; ++j) total += flags[j];
        const double share = total / (double)(to - from + 1);
        for (int j = from; j <= to; ++j) out[j] = share;
        p = q;
    }
}
