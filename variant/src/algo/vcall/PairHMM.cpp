/*
 * Scores reads against haplotypes with a pair HMM and fills a matrix with one row per read and one
 * column per haplotype. A PairHMM object holds only the model, which sets up each read and adjusts
 * its finished row; the engines doing the arithmetic belong to the thread and are picked on first
 * use. computeLikelihoodMatrix splits the rows into chunks for a pool, and computeLikelihoods does
 * each chunk: it pads and sorts the haplotypes, runs the first engine, and repeats very low
 * results in double precision.
 */
#include "algo/vcall/PairHMM.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algo/vcall/EngineHR.h"
#include "algo/vcall/EngineHRAVX.h"
#include "algo/vcall/EngineHRSSE.h"
#include "algo/vcall/EngineRH.h"
#include "algo/vcall/EngineRHAVX.h"
#include "algo/vcall/EngineRHSSE.h"
#include "algo/vcall/HaploModel.h"
#include "algo/vcall/IndelModel.h"
#include "algo/vcall/IndelQualCalTable.h"
#include "algo/vcall/PhmmCpu.h"
#include "algo/vcall/TumorNormalModel.h"
#include "algo/vqsr/ChunkRunner.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/Allele.h"
#include "readdata/Interval.h"
#include "readdata/ReadClip.h"

static Logger logger("PairHMM");

ERROR_FORMATS("PairHMM: environment variable phmm=%s names no engine (accepted: %s)",
              "PairHMM: environment variable phmm=%s: SSE4.1 instructions are not supported",
              "PairHMM: environment variable phmm=%s: AVX instructions are not supported");

namespace {

// Every engine by name, with the instruction set its processor needs.
struct EngineName {
    const char* name;
    PairHMM::Engine* (*make)();
    int needs;  // PhmmCpu::Feature, 0 for the plain engines
};
template <class E>
PairHMM::Engine* makeEngine() {
    return new E();
}
// The first letter carries meaning: f is single and d is double precision. The engine selection
// replaces a leading f with d to find the rerun engine, so an f entry needs a d entry with the
// same remaining letters.
const EngineName kEngines[] = {
    {"frh", makeEngine<EngineRH<float>>, 0},
    {"drh", makeEngine<EngineRH<double>>, 0},
    {"fhr", makeEngine<EngineHR<float>>, 0},
    {"dhr", makeEngine<EngineHR<double>>, 0},
    {"frhsse", makeEngine<EngineRHSSE<float>>, PhmmCpu::SSE41},
    {"drhsse", makeEngine<EngineRHSSE<double>>, PhmmCpu::SSE41},
    {"fhrsse", makeEngine<EngineHRSSE<float>>, PhmmCpu::SSE41},
    {"dhrsse", makeEngine<EngineHRSSE<double>>, PhmmCpu::SSE41},
    {"frhavx", makeEngine<EngineRHAVX<float>>, PhmmCpu::AVX},
    {"drhavx", makeEngine<EngineRHAVX<double>>, PhmmCpu::AVX},
    {"fhravx", makeEngine<EngineHRAVX<float>>, PhmmCpu::AVX},
    {"dhravx", makeEngine<EngineHRAVX<double>>, PhmmCpu::AVX},
};

// Results below this lost too much to single-precision underflow.
constexpr double kRerunThreshold = -64.12;

// Per-thread engine slots; the thread's exit deletes the twin, then the
// first choice.
struct ThreadEngines {
    // The twin stays null when the first engine is itself double precision, which turns the rerun
    // off.
    PairHMM::Engine* first = nullptr;
    PairHMM::Engine* twin = nullptr;
    ~ThreadEngines() {
        delete twin;
        delete first;
    }
};
thread_local ThreadEngines tlsEngines;

struct WorkEntry {
    // Points either at the caller's allele or into the padded buffer of this thread, so it is
    // valid only during the call that set it.
    const uint8_t* bases;
    int length;
    int index;  // in the caller's haplotype list
};

// Per-call buffers, kept per thread so that a warm thread allocates nothing.
struct CallBuffers {
    std::vector<WorkEntry> work;
    std::vector<uint8_t> padded;
    std::vector<uint8_t> readBases;
};
thread_local CallBuffers tlsBuffers;

enum { HAP_REF = 1, HAP_PAD_HEAD = 2, HAP_PAD_TAIL = 4 };

const char* engineVariable() {
    return getenv("phmm");
}

void noEngine(const char* value) {
    throw InvalidArgument(format_error("PairHMM: environment variable phmm=%s names no engine (accepted: %s)",
                                       value, PairHMM::engineNameList().c_str()));
}

}  // namespace

PairHMM::PairHMM(Model* m) : model(m) {}

// The model is allocated after the check because the destructor does not run when a constructor
// throws, and an earlier allocation would leak. The constructors below follow the same order and
// hold their model in a unique_ptr until it is complete.
PairHMM::PairHMM(uint8_t gop, uint8_t gcp) : model(nullptr) {
    checkEngineVariable();
    model = new IndelModel(gop, gcp);
}

// A larger rate makes the caps fall more slowly with repeat count. PCR_NONE does not get here, as
// attachPcrModel returns first.
static double pcrErrorRate(PairHMM::PcrIndelModel m) {
    return m == PairHMM::PCR_HOSTILE ? 1.0 : m == PairHMM::PCR_AGGRESSIVE ? 2.0 : 3.0;
}

static void attachPcrModel(HaploModel& h, PairHMM::PcrIndelModel m) {
    if (m == PairHMM::PCR_NONE) return;
    auto q = std::make_unique<OriginalIndelQualModel>();
    q->init(pcrErrorRate(m));
    h.indelQualModel = std::move(q);
}

PairHMM::PairHMM(PcrIndelModel pcrModel) : model(nullptr) {
    checkEngineVariable();
    auto h = std::make_unique<HaploModel>();
    attachPcrModel(*h, pcrModel);
    model = h.release();
}

PairHMM::PairHMM(const std::string& pcrModelFile) : model(nullptr) {
    checkEngineVariable();
    auto h = std::make_unique<HaploModel>();
    h->indelQualModel = std::make_unique<IndelQualCalTable>(pcrModelFile);
    model = h.release();
}

PairHMM::PairHMM(PcrIndelModel pcrModel, int normalSampleIndex) : model(nullptr) {
    checkEngineVariable();
    auto tn = std::make_unique<TumorNormalModel>(normalSampleIndex);
    // Tumor and normal each own a separate error model, so neither depends on the other's
    // lifetime.
    attachPcrModel(tn->tumor, pcrModel);
    attachPcrModel(tn->normal, pcrModel);
    model = tn.release();
}

PairHMM::PairHMM(const std::string& pcrModelFile, int normalSampleIndex) : model(nullptr) {
    checkEngineVariable();
    auto tn = std::make_unique<TumorNormalModel>(normalSampleIndex);
    tn->tumor.indelQualModel = std::make_unique<IndelQualCalTable>(pcrModelFile);
    tn->normal.indelQualModel = std::make_unique<IndelQualCalTable>(pcrModelFile);
    model = tn.release();
}

PairHMM::~PairHMM() {
    delete model;
}

bool PairHMM::setParams(const std::map<std::string, double>& params) {
    return model->setParams(params);
}

// Parses "name=value,name=value" and returns 0 on success or for empty text, 1 for malformed text,
// and 2 when the model refuses the settings. Nothing reaches the model until the whole text has
// parsed, and a repeated name keeps its last value.
int PairHMM::setParamsFromText(const std::string& text, bool trailingComma) {
    if (text.empty()) return 0;
    std::map<std::string, double> settings;
    size_t p = 0;
    // With trailingComma, "a=1," ends here once p reaches the end of the text. Without it the loop
    // runs once more on the empty remainder, finds no equals sign and returns 1.
    while (p < text.size() || !trailingComma) {
        const size_t comma = text.find(',', p);
        const size_t e = comma == std::string::npos ? text.size() : comma;
        const size_t eq = text.find('=', p);
        // The search for the equals sign may run past the comma. In "x,a=1" it is found at 3 while
        // the item ends at 1, so this one test rejects both a missing sign and an empty value.
        if (eq == std::string::npos || eq + 1 >= e) return 1;
        const std::string value = text.substr(eq + 1, e - eq - 1);
        char* end = nullptr;
        const double v = strtod(value.c_str(), &end);
        // Rejects text without a number, trailing characters such as "4x", and NaN.
        if (end == value.c_str() || *end || std::isnan(v)) return 1;
        settings[text.substr(p, eq - p)] = v;
        if (comma == std::string::npos) break;
        p = comma + 1;
    }
    return setParams(settings) ? 0 : 2;
}

const char* PairHMM::defaultEngineName() {
    if (PhmmCpu::hasAVX()) return "fhravx";
    if (PhmmCpu::hasSSE41()) return "frhsse";
    return "frh";
}

std::string PairHMM::engineNameList() {
    std::string s;
    for (const EngineName& e : kEngines) {
        if (!s.empty()) s += ", ";
        s += e.name;
    }
    return s;
}

// Gives a new engine that the caller must delete or hand to a thread slot, or null for an unknown
// name. It does not check the processor; checkEngineVariable does that for the named engine.
PairHMM::Engine* PairHMM::createEngine(const char* name) {
    for (const EngineName& e : kEngines)
        if (strcmp(name, e.name) == 0) return e.make();
    return nullptr;
}

PairHMM::Engine* PairHMM::threadEngine() {
    return tlsEngines.first;
}

PairHMM::Engine* PairHMM::threadDoubleEngine() {
    return tlsEngines.twin;
}

// Takes ownership of both engines for the calling thread. An engine already in its slot is kept
// rather than deleted, and passing two nulls frees the pair.
void PairHMM::setThreadEngines(Engine* first, Engine* twin) {
    ThreadEngines& slots = tlsEngines;
    if (slots.twin != twin) delete slots.twin;
    if (slots.first != first) delete slots.first;
    slots.first = first;
    slots.twin = twin;
}

// Checked when the calculator is built, so that a mistyped name stops the
// run at set-up rather than in the first worker; the choice changes
// results, so it is logged once.
void PairHMM::checkEngineVariable() {
    const char* v = engineVariable();
    const EngineName* named = nullptr;
    for (const EngineName& e : kEngines)
        if (v && strcmp(v, e.name) == 0) named = &e;
    if (v && !named) noEngine(v);
    // A worker would otherwise meet the refusal in the middle of the run.
    if (named && named->needs == PhmmCpu::SSE41 && !PhmmCpu::hasSSE41())
        throw RuntimeError(format_error(
            "PairHMM: environment variable phmm=%s: SSE4.1 instructions are not supported", v));
    if (named && named->needs == PhmmCpu::AVX && !PhmmCpu::hasAVX())
        throw RuntimeError(format_error(
            "PairHMM: environment variable phmm=%s: AVX instructions are not supported", v));
    static std::once_flag logged;
    // The flag is static, so only the first calculator built in the process logs. For a float
    // engine the message swaps the leading letter: fhravx is reported with its rerun in dhravx.
    std::call_once(logged, [v] {
        const std::string name = v ? v : defaultEngineName();
        if (name[0] == 'd')
            logger.info("pair HMM engine %s without rerun (chosen by the phmm variable)", name.c_str());
        else
            logger.info("pair HMM engine %s, rerun in d%s (%s)", name.c_str(), name.c_str() + 1,
                        v ? "chosen by the phmm variable" : "chosen by the processor");
    });
}

void PairHMM::selectEngines() {
    ThreadEngines& slots = tlsEngines;
    // Engines already in place win, whether chosen here earlier or set through setThreadEngines,
    // so a later change of the variable does not affect this thread.
    if (slots.first) return;
    const char* v = engineVariable();
    const std::string name = v ? v : defaultEngineName();
    Engine* e = createEngine(name.c_str());
    if (!e) noEngine(name.c_str());
    delete slots.first;
    slots.first = e;
    if (name[0] != 'd') {
        const std::string twin = "d" + name.substr(1);
        delete slots.twin;
        slots.twin = createEngine(twin.c_str());
    }
}

// Rows are addressed by the read's index in the full list, not relative to begin, so result must
// point to the start of the whole matrix even for a chunk.
void PairHMM::computeLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                 const std::vector<Allele>& haplotypes, double* result, unsigned begin,
                                 unsigned end, int debugCell) {
    const Model* model = hmm->model;
    const int H = (int)haplotypes.size();

    // These maxima cover only the reads of this range and size the engine's matrices and the
    // padding below.
    int maxReadLen = 0, maxPad = 0;
    for (unsigned i = begin; i < end; ++i) {
        int s, e;
        reads[i].getPaddedRange(s, e);
        maxReadLen = std::max(maxReadLen, e - s);
        maxPad = std::max({maxPad, (int)reads[i].headPad, (int)reads[i].tailPad});
    }

    if (!tlsEngines.first) selectEngines();
    // Without columns there is no cell to read or write.
    if (H == 0) return;

    int maxHapLen = 0, refIndex = -1;
    size_t paddedBytes = 0;
    for (int h = 0; h < H; ++h) {
        const int flags = haplotypes[h].flags;
        // The same padding width serves all reads of the range. With maxPad 10, a haplotype of 300
        // bases flagged at both ends becomes 320 long.
        const int pads = ((flags & HAP_PAD_HEAD) ? maxPad : 0) + ((flags & HAP_PAD_TAIL) ? maxPad : 0);
        maxHapLen = std::max(maxHapLen, haplotypes[h].length + pads);
        // Stays -1 when no haplotype is flagged as reference, and the last one wins if several
        // are.
        if (flags & HAP_REF) refIndex = h;
        if (flags & (HAP_PAD_HEAD | HAP_PAD_TAIL)) paddedBytes += haplotypes[h].length + pads;
    }

    CallBuffers& buf = tlsBuffers;
    // Sized in full before any pointer into it is taken, since growing it later could move the
    // copies the work entries refer to.
    buf.padded.resize(paddedBytes);
    buf.work.resize(H);
    uint8_t* copy = buf.padded.data();
    for (int h = 0; h < H; ++h) {
        const Allele& a = haplotypes[h];
        WorkEntry& w = buf.work[h];
        // Sorting loses the caller's order, so each entry remembers the column its result belongs
        // in.
        w.index = h;
        w.bases = (const uint8_t*)a.bases;
        w.length = a.length;
        if (!(a.flags & (HAP_PAD_HEAD | HAP_PAD_TAIL))) continue;
        uint8_t* p = copy;
        if (a.flags & HAP_PAD_HEAD) p = std::fill_n(p, maxPad, 'Z');
        p = std::copy_n((const uint8_t*)a.bases, std::max(a.length, 0), p);
        if (a.flags & HAP_PAD_TAIL) p = std::fill_n(p, maxPad, 'Z');
        w.bases = copy;
        w.length = (int)(p - copy);
        copy = p;
    }
    // Neighbours in byte order share prefixes, which the engines reuse.
    std::sort(buf.work.begin(), buf.work.end(), [](const WorkEntry& x, const WorkEntry& y) {
        const int n = std::min(x.length, y.length);
        const int c = n > 0 ? memcmp(x.bases, y.bases, n) : 0;
        // When one haplotype is a prefix of the other the shorter goes first, so the longer one
        // can build on it.
        return c != 0 ? c < 0 : x.length < y.length;
    });

    Engine* engine = tlsEngines.first;
    Engine* twin = tlsEngines.twin;
    // The batch's matrices go in the thread's scratch block, which the
    // region's other heavy steps take in turn; the rare double-precision
    // reruns keep their own.
    ScratchLease lease;
    // The engine outlives this call but the lease does not, so the pointer is cleared on every way
    // out, exceptions included. Declared after the lease, this guard is destroyed before it.
    struct Lent {
        Engine* e;
        ~Lent() { e->storageLease = nullptr; }
    } lent{engine};
    engine->storageLease = &lease;
    engine->initialize(maxReadLen, maxHapLen, model->scratchSize(maxReadLen));
    buf.readBases.resize(maxReadLen);

    std::string trace;
    for (unsigned i = begin; i < end; ++i) {
        double* row = result + (size_t)i * H;
        // A NaN in the first column marks a read to skip, and its row is left untouched. The
        // caller must therefore have put a defined value there before the call.
        if (std::isnan(row[0])) continue;
        const ReadClip& clip = reads[i];
        // debugCell is 0 for no tracing, negative for all cells, or a cell number counted from 1.
        // With 4 haplotypes, 7 means cell 6: row 1, column 2 in the caller's haplotype order.
        const bool dbg = debugCell < 0 || (debugCell > 0 && (unsigned)(debugCell - 1) / H == i);
        const int len = model->setupRead(clip, engine, dbg);
        const uint8_t* readBases = clip.getBases(buf.readBases.data());
        for (const WorkEntry& w : buf.work) {
            if (debugCell < 0 || (debugCell > 0 && (size_t)(debugCell - 1) == (size_t)i * H + w.index)) {
                trace.assign((haplotypes[w.index].flags & HAP_REF) ? "REF\t" : "HAP\t");
                trace.append((const char*)w.bases, std::max(w.length, 0));
                trace += '\n';
                fputs(trace.c_str(), stderr);
            }
            double r = engine->compute(len, readBases, w.length, w.bases, dbg);
            // Without a twin the low result stands. The twin has not seen this read, so it is
            // initialized and given the read's setup before it computes.
            if (r < kRerunThreshold && twin) {
                // Too small for single precision: this haplotype again in
                // double, leaving the float engine's columns for the next one.
                twin->initialize(maxReadLen, maxHapLen, model->scratchSize(maxReadLen));
                model->setupRead(clip, twin, dbg);
                r = twin->compute(len, readBases, w.length, w.bases, dbg);
            }
            row[w.index] = r;
        }
        // Runs only once the row is complete, because the model is handed all columns together
        // with the reference's index.
        model->postProcessRow(clip, row, H, refIndex);
    }
}

// Rows per chunk, or 0 when the work should not be split: no pool, no positive chunk size, no
// haplotypes, or a matrix that fits in one chunk. The size is given in cells and rounded up to
// whole rows, so 1000 cells over 30 haplotypes make 34 rows.
size_t likelihoodChunkRows(int chunkSize, size_t nR, size_t nH, bool pool) {
    if (!pool || chunkSize <= 0 || nH == 0 || uint64_t(chunkSize) >= uint64_t(nR) * nH) return 0;
    return (size_t(chunkSize) + nH - 1) / nH;
}

void computeLikelihoodChunk(const PairHMM* hmm, const std::vector<ReadClip>& clips,
                            const std::vector<Allele>& haplotypeAlleles, double* matrix, unsigned begin,
                            unsigned end, int debugCell) {
    static TimerStats* timer = TimerStats::lookup("pairhmm");
    ScopedTimer t(timer);
    PairHMM::computeLikelihoods(hmm, clips, haplotypeAlleles, matrix, begin, end, debugCell);
}

void computeLikelihoodMatrix(thread_coop* pool, const PairHMM* hmm, const std::vector<ReadClip>& clips,
                             const std::vector<Allele>& haplotypeAlleles, double* matrix, int chunkSize,
                             int debugCell, const Interval* trace) {
    const size_t nR = clips.size(), nH = haplotypeAlleles.size();
    const size_t rows = likelihoodChunkRows(chunkSize, nR, nH, pool != nullptr);
    if (!rows) {
        computeLikelihoodChunk(hmm, clips, haplotypeAlleles, matrix, 0, unsigned(nR), debugCell);
        return;
    }
    // Rounded up so that leftover rows get a chunk: 200 reads at 34 rows make 6 chunks, the last
    // one holding 30.
    const int chunks = int((nR + rows - 1) / rows);
    if (trace)
        fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", trace->contig, trace->start, trace->end, nR,
                nH, size_t(chunks));
    // Chunks share the matrix without a lock because their row ranges do not overlap. Each thread
    // that runs one uses its own engines and buffers.
    runChunks(pool, chunks, [&](int c) {
        computeLikelihoodChunk(hmm, clips, haplotypeAlleles, matrix, unsigned(size_t(c) * rows),
                               unsigned(std::min(nR, size_t(c + 1) * rows)), debugCell);
    });
}
