/*
 * Runs the phasing stage from option parsing to finished files. The constructor checks all input
 * before any output exists: options, reference, reads, contigs and the single sample. init() then
 * opens the outputs and builds a PhasedOutput with a BlockJoiner on top of it. Engines made by
 * newEngine() phase the shards, and merge() hands their results to the joiner, which works through
 * the output object. close() takes the two down in reverse order. A usage-only run stops early in
 * both the constructor and init(), so the joiner stays null.
 */
#include "algo/phaser/VariantPhaser.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <strings.h>

#include "algo/OptionTable.h"
#include "algo/phaser/PhasedOutput.h"
#include "algo/phaser/VariantPhaserEngine.h"
#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "base/MathUtils.h"
#include "base/PartialOutput.h"
#include "base/Redact.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFWriter.h"
#include "readdata/filters/ReadFilterRegistry.h"

#ifndef QUANDREL_VERSION
// Must be a string literal, because the constructor pastes it between two quote literals at
// compile time.
#define QUANDREL_VERSION "unknown"
#endif

ERROR_FORMATS("%s: Missing reference", "%s: Missing reference and bam input", "%s: Missing bam input");

static TemplateAlgoBuilder<VariantPhaser> variantPhaserBuilder("VariantPhaser", "VariantPhaser");

namespace {

Logger logger("VariantPhaser");

// A zero in the third column makes the parser return 0, and the option is then found by its index
// in this table; only vcf has a short letter. Each name needs its own branch in parseOptions(), or
// the option ends in the unknown option error. The null entry ends the table.
const OptionTable::Entry kOptions[] = {
    {"read_flag_mask", 1, 0, nullptr},
    {"var_type", 1, 0, nullptr},
    {"vcf", 1, 'v', "input vcf file"},
    {"ploidy", 1, 0, nullptr},
    {"call_conf", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"max_region_vars", 1, 0, nullptr},
    {"min_region_link", 1, 0, nullptr},
    {"trust_input_gt", 1, 0, nullptr},
    {"prune_factor", 1, 0, nullptr},
    {"prune_ratio", 1, 0, nullptr},
    {"min_phase_depth", 1, 0, nullptr},
    {"min_phase_depth_ratio", 1, 0, nullptr},
    {"min_phase_relative_ratio", 1, 0, nullptr},
    {"max_poor_depth_ratio", 1, 0, nullptr},
    {"ignore_del_len", 1, 0, nullptr},
    {"out_bed", 1, 0, nullptr},
    {"output_bed_tag", 1, 0, nullptr},
    {"out_ext", 1, 0, nullptr},
    {"max_depth", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Whole decimal integers and finite reals only: "abc" read as 0 would, for
// call_conf, join blocks that share no read.
bool readInt(const char* text, int& out) {
    // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
    // reject a good number.
    errno = 0;
    char* e = nullptr;
    const long v = strtol(text, &e, 10);
    // An empty text leaves e at the start, and "12x" leaves it on the x. The explicit limits
    // matter where long has 64 bits: 3000000000 parses without ERANGE but does not fit an int. out
    // keeps its old value on failure.
    if (e == text || *e || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = int(v);
    return true;
}

bool readReal(const char* text, double& out) {
    errno = 0;
    char* e = nullptr;
    const double v = strtod(text, &e);
    // strtod accepts "inf" and "nan" without raising ERANGE, so finiteness needs its own test.
    if (e == text || *e || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace

// Throws InvalidArgument on the first failed check. A usage-only run returns before parsing,
// leaving inputCache null and the header empty.
VariantPhaser::VariantPhaser(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modes = 1 << kModeTraversal;
    commandLine = ctx.commandLine + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    const char* n = name.c_str();
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  &table))
        return;
    parseOptions(argc, argv);
    // Without a reference the text depends on whether reads were given, so a user who lacks both
    // learns it at once. The next check then covers the case where only the reads are missing.
    if (!ctx.reference)
        throw InvalidArgument(ctx.readCache ? format_error("%s: Missing reference", n)
                                            : format_error("%s: Missing reference and bam input", n));
    if (!ctx.readCache) throw InvalidArgument(format_error("%s: Missing bam input", n));
    inputCache.reset(new VCFCache(inputPath.c_str(), GenomeIndex::Param()));
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    ctx.reference->getContigs(contigs, contigIndex);
    if (!inputCache->checkContigs(contigs, contigIndex, false))
        throw InvalidArgument(name + ": contigs in vcf " + inputPath + " are not compatible with the reference");
    inputCache->readHeader(header);
    // The block variants' header in init() takes samples[0] without testing, relying on this
    // check.
    if (header.samples.size() != 1) throw InvalidArgument(name + ": only support single sample in vcf ");

    // The timestamp takes 20 characters, the two quotes 2 and the terminator 1, so 23 of the 32
    // bytes are used. gmtime_r matches the Z suffix, which stands for UTC.
    char date[32];
    const time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
    const std::string kind = "QuandrelCommandLine." + name;
    // Stored without quotes; credentials in paths never reach the header.
    header.addItem(kind.c_str(), n, "Version", "\"" QUANDREL_VERSION "\"", "Date", date, "CommandLine",
                   redact_command_line(commandLine).c_str(), nullptr);
    // Declared here so that init() finds PS in the header when it copies the definition for
    // out_ext, even if the input never declared it.
    header.addFormat("PS", "1", "Integer", "\"Phase set identifier\"");

    // The level is shared by the whole PHASER namespace. The engine tests it as bits: any nonzero
    // level prints a line per region, and the bit of value 2 adds a line per variant.
    if (const char* dbg = getenv("dbgloc")) {
        PHASER::debugLevel = PHASER::debugLevelFromText(dbg);
        logger.info("dbgloc=%s: debug level %d", dbg, PHASER::debugLevel);
    }
}

// Fills param and the paths, then takes the single remaining argument as the output. A repeated
// option overwrites its earlier value, except that read_flag_mask starts from the mask built so
// far.
void VariantPhaser::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // The short letter and the long spelling of vcf both arrive as 'v'. Any other code than 0
        // gives a null name and is rejected.
        const char* opt = c == 'v' ? "vcf" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(name + ": unknown option");
        const std::string o = opt;
        const char* arg = optarg ? optarg : "";
        auto invalid = [&]() { return InvalidArgument(name + ": invalid " + o + " " + arg); };
        // v is written before the minimum is tested, which does no harm because a failed test
        // throws. A minimum of INT32_MIN means that any int is accepted.
        auto intOpt = [&](int& v, int min) {
            if (!readInt(arg, v) || v < min) throw invalid();
        };
        auto realOpt = [&](double& v) {
            if (!readReal(arg, v)) throw invalid();
        };
        // Receives the switches given as integers: 0 turns the option off and any other value,
        // even -1, turns it on.
        int flag = 0;
        if (o == "read_flag_mask") {
            param.read_flag_mask = parseReadFlagMask(param.read_flag_mask, arg, param.fixed_flag_mask);
        } else if (o == "var_type") {
            if (!strcasecmp(arg, "SNP"))
                param.var_type = 1;
            else if (!strcasecmp(arg, "INDEL"))
                param.var_type = 2;
            else if (!strcasecmp(arg, "BOTH") || !strcasecmp(arg, "ALL"))
                param.var_type = 3;
            else
                throw InvalidArgument(name + ": unknown variant type " + arg);
        } else if (o == "vcf") {
            inputPath = arg;
        } else if (o == "ploidy") {
            intOpt(param.ploidy, 1);
        } else if (o == "call_conf") {
            realOpt(param.call_conf);
        } else if (o == "max_region_size") {
            // a region of one base could hold no event
            intOpt(param.max_region_size, 2);
        } else if (o == "max_region_vars") {
            intOpt(param.max_region_vars, 2);
        } else if (o == "min_region_link") {
            intOpt(param.min_region_link, INT32_MIN);
        } else if (o == "trust_input_gt") {
            intOpt(flag, INT32_MIN);
            param.trust_input_gt = flag != 0;
        } else if (o == "prune_factor") {
            intOpt(param.prune_factor, INT32_MIN);
        } else if (o == "prune_ratio") {
            realOpt(param.prune_ratio);
        } else if (o == "min_phase_depth") {
            intOpt(param.min_phase_depth, INT32_MIN);
        } else if (o == "min_phase_depth_ratio") {
            realOpt(param.min_phase_depth_ratio);
        } else if (o == "min_phase_relative_ratio") {
            realOpt(param.min_phase_relative_ratio);
        } else if (o == "max_poor_depth_ratio") {
            realOpt(param.max_poor_depth_ratio);
        } else if (o == "ignore_del_len") {
            intOpt(param.ignore_del_len, INT32_MIN);
        } else if (o == "out_bed") {
            param.out_bed = arg;
        } else if (o == "output_bed_tag") {
            intOpt(flag, INT32_MIN);
            param.output_bed_tag = flag != 0;
        } else if (o == "out_ext") {
            extPath = arg;
        } else if (o == "max_depth") {
            intOpt(param.max_depth, INT32_MIN);
        } else {
            throw InvalidArgument(name + ": unknown option");
        }
    }
    // The parser leaves optind at the first argument that is not an option, so exactly one must
    // remain. With argc 6 and optind 5 the rest is 1, and argv[5] is the output.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(name + ": missing output file");
    if (rest > 1) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (inputPath.empty()) throw InvalidArgument(name + ": missing input file");
}

VariantPhaser::~VariantPhaser() = default;

// Leaves out unset paths and "-", the same choice close() makes when it releases the outputs.
void VariantPhaser::outputFiles(std::vector<std::string>& out) const {
    for (const std::string* p : {&outputPath, &extPath, &param.out_bed})
        if (!p->empty() && *p != "-") out.push_back(*p);
}

void VariantPhaser::inputFiles(std::vector<std::string>& in) const {
    if (!inputPath.empty()) in.push_back(inputPath);
}

// Needs the header and inputCache from the constructor. Returning early in usage mode leaves
// joiner_ null, which close() accepts.
void VariantPhaser::init() {
    Algo::init();
    if (modes & (1 << kModeUsage)) return;
    const char* n = name.c_str();
    // The BED file first: a path that cannot be written fails the run
    // before any VCF output exists.
    FILE* bed = nullptr;
    if (!param.out_bed.empty()) {
        bed = fopen(param.out_bed.c_str(), "w");
        if (!bed) throw RuntimeError(name + ": fail to open out_bed file " + param.out_bed);
        registerPartialOutput(param.out_bed);
    }
    // Closes the BED file if a later step throws. Ownership passes on with release() when
    // PhasedOutput is built.
    std::unique_ptr<FILE, int (*)(FILE*)> bedOwner(bed, [](FILE* f) { return f ? fclose(f) : 0; });
    const std::map<std::string, std::vector<Contig>> groups = header.getContigs();
    std::vector<Contig> refContigs;
    if (groups.empty()) {
        std::map<std::string, int> index;
        context->reference->getContigs(refContigs, index);
    }
    // Refers to one of the two locals above, so both must outlive every openWriter call. Without
    // contigs in the VCF header, the reference's list serves the index instead.
    const std::vector<Contig>& contigs = groups.empty() ? refContigs : groups.begin()->second;
    const bool async = context->pool && context->pool->threadCount() >= 2;
    GenomeIndex::Param ip;
    ip.format = "vcf";
    // The path is registered right after opening and stays so until close() releases it. The index
    // gets its contigs, and the thread pool is attached, before the header is written.
    auto openWriter = [&](const std::string& path, VCFHeader& h) {
        std::unique_ptr<VCFWriter> w(new VCFWriter(n, ip));
        w->open(path.c_str());
        if (path != "-") registerPartialOutput(path);
        if (w->index) w->index->setContigs(contigs);
        if (async) w->setThreadCoop(context->pool);
        w->writeHeader(&h);
        return w;
    };
    std::unique_ptr<VCFWriter> out = openWriter(outputPath, header);
    std::unique_ptr<VCFWriter> ext;
    if (!extPath.empty()) {
        // The block variants get a small header of their own: the sample, the contigs, and GT and
        // PS as the main header defines them. GT is left out if the input does not declare it.
        VCFHeader eh;
        eh.addSample(header.samples[0].c_str());
        std::string number, type, description;
        for (const char* id : {"GT", "PS"})
            if (header.getFormatDef(id, &number, &type, &description))
                eh.addFormat(id, number.c_str(), type.c_str(), description.c_str());
        if (!groups.empty())
            eh.setContigs(groups.begin()->second, groups.begin()->first.empty() ? nullptr : groups.begin()->first.c_str());
        ext = openWriter(extPath, eh);
    }
    extend_log10_tables(3);
    // The output gets its own copy of the input cache, so reading records there does not disturb
    // inputCache, which newEngine() still clones.
    output_.reset(new PHASER::PhasedOutput(name, std::unique_ptr<VCFCache>(new VCFCache(*inputCache)), std::move(out), std::move(ext),
                                           bedOwner.release(), param.out_bed, param.output_bed_tag));
    output_->unphasedRegions.clear();
    PHASER::BlockJoiner::Param jp;
    jp.callConf = param.call_conf;
    jp.ploidy = param.ploidy;
    jp.bufferLen = param.buffer_len;
    // The joiner is built on *output_, so the output must exist first and go last. The member
    // order in the class gives the same order on destruction without close().
    joiner_.reset(new PHASER::BlockJoiner(jp, *output_));
}

Algo::Engine* VariantPhaser::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// The cast holds because the engines' done() returns what takeResult() builds. joiner_ is not
// tested, so init() must have run outside usage mode.
void VariantPhaser::merge(const Shard& shard, Algo::Result* result) {
    joiner_->merge(shard, static_cast<Result*>(result));
}

bool VariantPhaser::mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, bool diploid, bool keepEarlyReads) const {
    return joiner_->mergePhaseBlocks(pb0, pb1, diploid, keepEarlyReads);
}

// Does nothing when init() built no joiner or when called again. The paths are released only after
// the output object is gone, so a failure while finishing still finds them registered.
void VariantPhaser::close() {
    if (!joiner_) return;
    joiner_->close();
    joiner_.reset();
    output_.reset();
    inputCache.reset();
    for (const std::string* p : {&outputPath, &extPath, &param.out_bed})
        if (!p->empty() && *p != "-") releasePartialOutput(*p);
}

// The size is taken at the time of the call, so a call before close() can measure a file still
// being written.
void VariantPhaser::getStats(Stats& stats) {
    stats["output file size"].push_back(std::to_string(long(IOHandle::file_size(outputPath.c_str()))));
}
