/*
 * Picks a Smith-Waterman engine by name, keeps one per thread and passes alignment calls on to it.
 * The name comes from the swimpl environment variable, or from a default that depends on SSE4.1
 * support, and is looked up in kEngines, whose maker functions build the engine.
 * SWPairwiseAlignment borrows the calling thread's engine and adds its overhang strategy to the
 * calls. Callers either pass reference and alternative together, or call setReference first and
 * then align alternatives against the kept reference.
 */
#include "algo/assembler/SmithWaterman.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/SWEngineAR.h"
#include "algo/assembler/SWEngineOrig.h"
#include "algo/assembler/SWEngineRA.h"
#include "algo/assembler/SWEngineSSE2.h"
#include "algo/assembler/SWEngineSSE4.h"
#include "base/CpuFeatures.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"

ERROR_FORMATS("swimpl=%s names no Smith-Waterman engine; accepted values: %s",
              "swimpl=%s: SSE4.1 instructions are not supported by this processor");

namespace SMITHWATERMAN {

namespace {
Logger logger("SmithWaterman");

template <class E>
SWEngine* make() { return new E; }

struct EngineEntry {
    const char* name;
    SWEngine* (*maker)();
    bool needsSSE41;
};
// The order here is also the order in which acceptedEngines() lists the names in the error
// message.
const EngineEntry kEngines[] = {
    {"orig", make<SWEngineOrig>, false},      {"sse2-ra", make<SWEngineRASSE2>, false},
    {"sse2-ar", make<SWEngineARSSE2>, false}, {"sse4-ra", make<SWEngineRASSE4>, true},
    {"sse4-ar", make<SWEngineARSSE4>, true},  {"base-ra", make<SWEngineRA>, false},
    {"base-ar", make<SWEngineAR>, false},
};

// A negative value leaves the decision to processor detection, 0 reports SSE4.1 as absent and a
// positive value reports it as present.
std::atomic<int> sse41Override{-1};

bool processorHasSSE41()
{
    const int o = sse41Override.load();
    if (o >= 0) return o != 0;
    return cpuHasSse41();
}

const char* defaultEngine() { return processorHasSSE41() ? "sse4-ar" : "sse2-ar"; }

std::string acceptedEngines()
{
    std::string s;
    for (const EngineEntry& e : kEngines) {
        if (!e.maker) continue;
        if (!s.empty()) s += ", ";
        s += e.name;
    }
    return s;
}

// Never returns null: an unknown name or an engine the processor cannot run ends in an exception,
// so callers use the result unchecked.
const EngineEntry* findEngine(const char* name)
{
    for (const EngineEntry& e : kEngines)
        if (e.maker && strcmp(e.name, name) == 0) {
            // Running these on an older processor would stop it with an
            // illegal instruction in the middle of the work.
            if (e.needsSSE41 && !processorHasSSE41())
                throw RuntimeError(
                    format_error("swimpl=%s: SSE4.1 instructions are not supported by this processor", name));
            return &e;
        }
    throw InvalidArgument(format_error("swimpl=%s names no Smith-Waterman engine; accepted values: %s", name,
                                       acceptedEngines().c_str()));
}

int envInt(const char* var, int dflt)
{
    const char* v = getenv(var);
    // The default applies only to an unset variable. Text without a leading number parses as 0, so
    // stitch=no gives 0 and not the default 1.
    return v ? (int)strtol(v, nullptr, 10) : dflt;
}

std::atomic<int> liveEngines{0};
thread_local std::unique_ptr<SWEngine> threadEngine;
std::once_flag loggedSettings;
}  // namespace

Parameters::Parameters(int match, int mismatch, int open, int extend)
    : w_match(match), w_mismatch(mismatch), w_open(open), w_extend(extend)
{
    // Gap and mismatch weights are added to the score as penalties, so they must be passed as zero
    // or negative numbers.
    ASM_ASSERT(w_mismatch <= 0);
    ASM_ASSERT(w_open <= 0);
    ASM_ASSERT(w_extend <= 0);
}

Parameters::Parameters(const Parameters& o)
{
    *this = o;
}

Parameters& Parameters::operator=(const Parameters& o)
{
    if (this == &o) return *this;
    w_match = o.w_match, w_mismatch = o.w_mismatch, w_open = o.w_open, w_extend = o.w_extend;
    w_matrix = o.w_matrix;
    alphabet = o.alphabet;
    alphabetSize = o.alphabetSize;
    // The index table has a single owner, so the copy gets its own 256 bytes and both objects can
    // be changed or destroyed independently.
    if (o.alphabetIndex) {
        alphabetIndex.reset(new uint8_t[256]);
        memcpy(alphabetIndex.get(), o.alphabetIndex.get(), 256);
    } else {
        alphabetIndex.reset();
    }
    return *this;
}

void Parameters::setAlphabet(const char* letters)
{
    if (!letters) {
        alphabet = nullptr;
        alphabetSize = 0;
        alphabetIndex.reset();
        return;
    }
    const size_t n = strlen(letters);
    alphabet = letters;
    // One code more than there are letters, because every other character shares the code n. With
    // ACGT, A and a map to 0, T and t to 3, N to 4, and the size is 5.
    alphabetSize = (int32_t)n + 1;
    alphabetIndex.reset(new uint8_t[256]);
    memset(alphabetIndex.get(), (int)n, 256);
    for (size_t k = 0; k < n; ++k) {
        const unsigned char c = (unsigned char)letters[k];
        alphabetIndex[toupper(c)] = (uint8_t)k;
        alphabetIndex[tolower(c)] = (uint8_t)k;
    }
}

void SWPairwiseAlignmentResult::reset()
{
    if (cigar) cigar->clear();
    score = 0;
    // -1 marks positions that no alignment has filled in yet, since 0 is a valid position.
    offset = refEnd = altEnd = -1;
    altPathFlagA = altPathFlagB = junctionFlag = 0;
}

const Switches& switches()
{
    // The environment is read once, at the first call; changing swdbg or stitch later in the
    // process has no effect here.
    static const Switches s = [] {
        Switches v;
        v.swdbg = envInt("swdbg", 0);
        v.stitch = envInt("stitch", 1);
        return v;
    }();
    return s;
}

SWEngine::SWEngine() { ++liveEngines; }
SWEngine::~SWEngine() { --liveEngines; }
int SWEngine::instanceCount() { return liveEngines.load(); }
void SWEngine::overrideSSE41(int has) { sse41Override.store(has); }

void SWEngine::setReference(const char* ref, int refLen, int maxAltLen, const Parameters& params,
                            OVERHANG_STRATEGY strategy)
{
    keptRef_ = ref;
    keptRefLen_ = refLen;
    keptMaxAltLen_ = maxAltLen;
    // Only the address is kept, so params must stay alive and unchanged until the last align
    // against this reference.
    keptParams_ = &params;
    keptStrategy_ = strategy;
}

void SWEngine::releaseReference()
{
    keptRef_ = nullptr;
    // Clearing the parameters makes a later align without a new setReference fail its assertion.
    keptParams_ = nullptr;
}

void SWEngine::align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int hint)
{
    ASM_ASSERT(keptParams_ != nullptr);
    ASM_ASSERT(altLen <= keptMaxAltLen_);
    // This version gains nothing from the kept reference; it runs the full alignment again for
    // each alternative.
    align(result, keptRef_, keptRefLen_, alt, altLen, *keptParams_, keptStrategy_);
}

void SWEngine::checkSettings()
{
    const char* impl = getenv("swimpl");
    const char* name = impl ? impl : defaultEngine();
    // Called for its exceptions: a wrong swimpl stops here, before any engine is built. The check
    // runs on every call, while the settings are logged once per process.
    findEngine(name);
    std::call_once(loggedSettings, [&] {
        // These switches change tie placement or print sequence data, so a
        // run says which were in force.
        logger.info("Smith-Waterman engine %s%s", name, impl ? " (swimpl)" : "");
        for (const char* var : {"stitch", "swdbg", "swcap"}) {
            const char* v = getenv(var);
            if (v) logger.info("Smith-Waterman switch %s=%s", var, v);
        }
    });
}

SWEngine* SWEngine::create()
{
    checkSettings();
    const char* impl = getenv("swimpl");
    return create(impl ? impl : defaultEngine());
}

SWEngine* SWEngine::create(const char* name)
{
    // The caller owns the new engine and must delete it.
    return findEngine(name)->maker();
}

SWEngine* SWEngine::getThreadEngine()
{
    // The unique_ptr's destructor runs at thread exit and frees the engine.
    if (!threadEngine) threadEngine.reset(create());
    return threadEngine.get();
}

// The engine belongs to the constructing thread and is freed when that thread exits, so the object
// must not be used after that.
SWPairwiseAlignment::SWPairwiseAlignment(OVERHANG_STRATEGY s) : strategy(s), engine(SWEngine::getThreadEngine()) {}

void SWPairwiseAlignment::align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                int altLen, const Parameters& params)
{
    engine->align(result, ref, refLen, alt, altLen, params, strategy);
}

SWPairwiseAlignment::~SWPairwiseAlignment()
{
    // The engine outlives this object, so a reference set through it is dropped here; otherwise
    // the engine would go on pointing at the caller's parameters.
    if (keptReference_) engine->releaseReference();
}

void SWPairwiseAlignment::setReference(const char* ref, int refLen, int maxAltLen, const Parameters& params)
{
    engine->setReference(ref, refLen, maxAltLen, params, strategy);
    keptReference_ = true;
}

void SWPairwiseAlignment::align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int hint)
{
    engine->align(alt, altLen, result, hint);
}

}  // namespace SMITHWATERMAN
