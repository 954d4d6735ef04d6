/*
 * Shared groundwork for the stages: the registry they are created from, the run-mode check,
 * temporary file naming, and the handling of usage text and model files. A stage's constructor is
 * expected to go through usageOnly and parseModelOption before its own option parsing; init() then
 * tests the mode against the bits in modes. Engines take their region from the context's shard and
 * derive per-shard file names from its serial number. The help printer reuses the normal creation
 * path, building each named stage in usage mode so that its constructor prints the text.
 */
#include "algo/Algo.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "base/ModelFile.h"
#include "base/StringUtil.h"
#include "algo/OptionTable.h"
#include "readdata/Interval.h"

ERROR_FORMATS("Algo %s does not support %s mode",
              "Algo %s unknown mode %d",
              "Unknown algo %s\n",
              "Failed to create temporary file %s: %s\n",
              "%s: Missing model file name",
              "%s: Failed to load from model file %s",
              "%s: Incompatible model file %s",
              "%s: Error loading model file %s",
              "%s: Invalid model file %s: %s");

static Logger logger("Algo");

const char* algoModeName(int mode) {
    switch (mode) {
    case kModeTraversal: return "traversal";
    case kModeShardedTraversal: return "sharded traversal";
    case kModeNonTraversal: return "non-traversal";
    default: return nullptr;
    }
}

Locus stepMinStart(const Shard& shard, Locus begin) {
    // Steps after the first keep their own start. With intervals 100..200 and 500..600 on one
    // contig, a step at 550 returns 550, the step at 500 returns 200, and the step at 100 returns
    // 0.
    if (!shard.interval || begin != shard.interval->start) return begin;
    if (shard.index > 0) {
        // Stepping back one element relies on the intervals lying in one array with index as the
        // position in it; index 0 has no predecessor.
        const Interval* prev = shard.interval - 1;
        if (prev->contig && shard.interval->contig && !strcmp(prev->contig, shard.interval->contig))
            return prev->end;
    }
    return 0;
}

AlgoRegistry& algoRegistry() {
    static AlgoRegistry registry;
    return registry;
}

Algo::Algo(AlgoContext& context_, const char* name_)
    : context(&context_), name(name_ ? name_ : ""), modes(1) {}

Algo::~Algo() {}

void Algo::init() {
    const int m = context->mode;
    // Mode m is supported when bit m is set: modes = 5 accepts modes 0 and 2. The mask keeps the
    // shift count within the width of an int.
    if (modes & (1 << (m & 31))) return;
    const char* modeName = algoModeName(m);
    if (modeName) throw RuntimeError(format_error("Algo %s does not support %s mode", name.c_str(), modeName));
    throw RuntimeError(format_error("Algo %s unknown mode %d", name.c_str(), m));
}

void Algo::deleteEngine(Engine* engine) {
    delete engine;
}

std::string Algo::tempfile(const std::string& dir, const std::string& path, int slen) {
    // Without a directory no file is created; the caller gets its own path back.
    if (dir.empty()) return path;
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    assert(base.size() > (size_t)slen);
    // Repeats the assert's condition because asserts vanish in NDEBUG builds, where a short name
    // would make the substr arithmetic below wrap around.
    if (slen < 0 || base.size() <= (size_t)slen) {
        throw RuntimeError(format_error("Failed to create temporary file %s: %s\n", path.c_str(),
                                        "suffix longer than the file name"));
    }
    const std::string suffix = base.substr(base.size() - slen);
    // For dir "/tmp", path "out/a.vcf.gz" and slen 7 the template is "/tmp/a_XXXXXX.vcf.gz".
    std::string name = dir + "/" + base.substr(0, base.size() - slen) + "_XXXXXX" + suffix;
    // mkstemps overwrites the six X in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = mkstemps(buf.data(), slen);
    if (fd < 0) {
        // Handing back the caller's own path would make shards overwrite
        // each other (or the final output); refuse instead.
        throw RuntimeError(format_error("Failed to create temporary file %s: %s\n", name.c_str(), strerror(errno)));
    }
    ::close(fd);
    // The file stays on disk, empty and closed; removing it is left to the caller.
    return std::string(buf.data());
}

Algo::Engine::Engine(const AlgoContext& context_, Algo* algo_)
    : context(&context_), algo(algo_), start(0), end(0) {}

// Engines are reused and hold the context by pointer, so each call picks up the shard set there at
// that moment.
void Algo::Engine::init() {
    start = context->shard.start;
    end = context->shard.end;
}

// The base version drops the batch, so a stage whose ignoreNoCoor() returns false needs an
// override to use these reads.
void Algo::Engine::exec_no_coor() {
    assert(!algo->ignoreNoCoor());
}

std::string Algo::Engine::tempfile(const std::string& path, int slen) const {
    assert(path.size() > (size_t)slen);
    if (slen < 0 || path.size() <= (size_t)slen) {
        throw RuntimeError(format_error("Failed to create temporary file %s: %s\n", path.c_str(),
                                        "suffix longer than the file name"));
    }
    const size_t cut = path.size() - slen;
    // With serial 4 and slen 7, "out/a.vcf.gz" becomes "out/a_4.vcf.gz". The serial keeps shards
    // apart even when there is no temporary directory and this name is returned unchanged.
    const std::string named = path.substr(0, cut) + "_" + std::to_string(context->shard.serial) + path.substr(cut);
    return Algo::tempfile(context->tempDir, named, slen);
}

namespace {

// Looks up a member under either of two names, the first winning when both exist. The result
// points into body and is valid only while body is; a body that is not an object yields null.
const nlohmann::json* member(const nlohmann::json& body, const char* first, const char* second) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(first);
    if (it != body.end()) return &*it;
    it = body.find(second);
    if (it != body.end()) return &*it;
    return nullptr;
}

bool isModelOption(const char* arg) {
    return arg && (strcmp(arg, "--model") == 0 || strncmp(arg, "--model=", 8) == 0);
}

}  // namespace

bool Algo::usageOnly(const char* usage, OptionTable* options) {
    if (context->mode != kModeUsage) return false;
    // Setting the usage bit lets init() accept this mode afterwards.
    modes |= 1 << kModeUsage;
    std::string text;
    for (const char* p = usage; *p; ++p) {
        // Only %s is replaced and other percent signs are copied as they are, since the text goes
        // out through fputs. Reading p[1] is in bounds because the terminator follows the last
        // character.
        if (p[0] == '%' && p[1] == 's') {
            text += name;
            ++p;
        } else {
            text += *p;
        }
    }
    fputs(text.c_str(), stderr);
    if (options) options->printHelp(stderr, "Options for %s:\n", name.c_str());
    return true;
}

void Algo::parseModelOption(int* argcp, char*** argvp) {
    const int argc = *argcp;
    char** argv = *argvp;
    int at = -1;
    for (int i = 0; i < argc; ++i) {
        if (isModelOption(argv[i])) {
            at = i;
            break;
        }
    }
    if (at < 0) return;
    std::string path;
    // "--model" is 7 characters long, so a terminator at index 7 means the file name is the next
    // argument; otherwise it starts after the "=" at index 8.
    if (argv[at][7] == '\0') {
        if (at + 1 >= argc) throw InvalidArgument(format_error("%s: Missing model file name", name.c_str()));
        if (!argv[at + 1]) return;
        path = argv[at + 1];
    } else {
        path = argv[at] + 8;
    }
    std::string header, body;
    if (!load_model_file(path, header, body)) {
        throw InvalidArgument(format_error("%s: Failed to load from model file %s", name.c_str(), path.c_str()));
    }
    modelFile = path;
    // A damaged body must end up as our own error, not as a foreign
    // exception that nothing above catches.
    nlohmann::json json;
    std::string params;
    bool hasParams = false;
    try {
        json = nlohmann::json::parse(body);
        if (const nlohmann::json* algoName = member(json, "algo_name", "AlgoName")) {
            // A model without an algorithm name is accepted. Comparing as JSON makes a name of
            // another type count as a mismatch instead of raising a type error.
            if (*algoName != nlohmann::json(name)) {
                throw InvalidArgument(format_error("%s: Incompatible model file %s", name.c_str(), path.c_str()));
            }
        }
        if (const nlohmann::json* id = member(json, "model_ID", "StencilID")) modelId = id->get<std::string>();
        if (const nlohmann::json* p = member(json, "algo_param", "AlgoParams")) {
            params = p->get<std::string>();
            hasParams = true;
        }
    } catch (const nlohmann::json::exception& e) {
        throw InvalidArgument(format_error("%s: Invalid model file %s: %s", name.c_str(), path.c_str(), e.what()));
    }
    // The stage reads its own members; a value of the wrong type there must
    // also end as this file's error, whatever the stage.
    bool loaded;
    try {
        loaded = loadModel(body);
    } catch (const Exception&) {
        // Errors already in the program's own type keep their message. This handler and the one
        // for bad_alloc must come before the std::exception one, which would otherwise relabel
        // running out of memory as a bad model file.
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw InvalidArgument(format_error("%s: Invalid model file %s: %s", name.c_str(), path.c_str(), e.what()));
    }
    if (!loaded) {
        throw InvalidArgument(format_error("%s: Error loading model file %s", name.c_str(), path.c_str()));
    }
    modelParams.clear();
    if (hasParams) {
        char separator = ' ';
        // A leading control character names the separator, so arguments can contain spaces:
        // "\x01--a\x01b c" splits into "--a" and "b c". Without one, the text is split at spaces.
        if (!params.empty() && (unsigned char)params[0] < 32) {
            separator = params[0];
            params.erase(0, 1);
        }
        modelParams = split_by_char(params, separator);
        // The model silently extends the command line: make that visible.
        for (const std::string& arg : modelParams) {
            logger.info("%s: model file %s adds argument \"%s\"", name.c_str(), path.c_str(), arg.c_str());
        }
    }
    modelArgv.clear();
    // Upper bound: every argument replaced by all model parameters, plus the closing null.
    modelArgv.reserve(modelParams.size() * (size_t)argc + argc + 1);
    for (int i = 0; i < argc; ++i) {
        if (isModelOption(argv[i])) {
            // These pointers refer into modelParams, so that vector and its strings must stay
            // unchanged while the argument list is in use.
            for (std::string& p : modelParams) modelArgv.push_back(&p[0]);
            if (argv[i][7] == '\0') ++i;  // skip the file name
        } else {
            modelArgv.push_back(argv[i]);
        }
    }
    // Counted before the null is added, so argc leaves it out. {"X", "--model", "f", "--k", "1"}
    // with model arguments {"--a", "2"} becomes {"X", "--a", "2", "--k", "1"}: the model's
    // arguments stand where the option stood, ahead of what followed it.
    const int n = (int)modelArgv.size();
    // getopt expects argv[argc] to be null.
    modelArgv.push_back(nullptr);
    *argcp = n;
    *argvp = modelArgv.data();
}

void printAlgoHelp(int argc, char** argv) {
    if (argc < 1) return;
    const AlgoRegistry& registry = algoRegistry();
    if (argc == 1) {
        fprintf(stderr, "\nAvailable algos:\n");
        for (const auto& kv : registry) {
            if (kv.second && kv.second->listed()) fprintf(stderr, "  %s\n", kv.first.c_str());
        }
        fprintf(stderr, "\nFor specific algo help information, type\n");
        fprintf(stderr, "  driver --help algo algo_name\n");
        return;
    }
    AlgoContext context;
    context.mode = kModeUsage;
    for (int i = 1; i < argc; ++i) {
        auto it = registry.find(argv[i]);
        if (it == registry.end() || !it->second) {
            // An unknown name is reported and the remaining names are still handled.
            fprintf(stderr, "Unknown algo %s\n", argv[i]);
            continue;
        }
        char* args[2] = {argv[i], nullptr};
        // optind is getopt's global scan position; resetting it makes each stage's parsing start
        // at its own first argument.
        optind = 1;
        std::unique_ptr<Algo> algo(it->second->create(context, 1, args));
    }
}
