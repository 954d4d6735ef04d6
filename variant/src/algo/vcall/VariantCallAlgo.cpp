/*
 * Common ground of the variant calling stages: it collects options, samples and annotations,
 * builds the VCF header, and turns called sites and reference confidence into records. The option
 * calls come first, then init, which fixes the header and opens the writer that the engines clone.
 * Each engine writes a shard's records to a temporary file and keeps the shard's first and last
 * reference blocks out of it. done returns these in a Result, which merge passes to the stage's
 * writer, and close finishes the output. A merge of partial files runs entirely inside init
 * instead.
 */
#include "algo/vcall/VariantCallAlgo.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/ErrorFormat.h"
#include "base/FileReaper.h"
#include "base/PartialOutput.h"
#include "base/Exception.h"
#include "base/MathUtils.h"
#include "base/Redact.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/VCFSplitWriter.h"

#ifndef QUANDREL_VERSION
// Has to be a string literal, because addCommandLineItem joins it to the quotes around it at
// compile time.
#define QUANDREL_VERSION "unknown"
#endif

ERROR_FORMATS("%s: unknown annotations", "%s: contigs in vcf %s are not compatible with the reference",
              "%s: Only a single sample is allowed in GVCF emit mode",
              "%s: nothing to do: no input to traverse and no --merge", "%s: failed to write to temp file",
              "%s: failed to open split config file %s, %s", "%s: failed to load split config file %s",
              "%s: split group configuration error", "%s: invalid GQ bands %s",
              "%s: Failed to open file %s, %s");

// Parses to the limits 1, 2, ... 59, then 60, 70, 80, 90, then 99 and the closing INT_MAX: single
// steps at low quality, tens above.
const char kDefaultGQBands[] = "1-60,60-99/10,99";

namespace {

const uint32_t kNoBlock = 0xffffffffu;  // firstBlock.start: none held yet

// One band item "a", "a-b" or "a-b/s"; false for anything else or a value
// that does not fit a 32-bit int.
bool scanBand(const char* s, const char* e, int64_t& start, int64_t& end, int64_t& step) {
    // Moves p past the number only on success. A minus sign needs a digit after it.
    auto number = [&](const char*& p, int64_t& v) {
        const char* q = p;
        bool neg = q < e && *q == '-';
        if (neg) ++q;
        if (q >= e || *q < '0' || *q > '9') return false;
        v = 0;
        for (; q < e && *q >= '0' && *q <= '9'; ++q) {
            v = v * 10 + (*q - '0');
            // Checked after every digit, so v stays far from overflowing 64 bits however long the
            // digits run.
            if (v > INT_MAX) return false;
        }
        if (neg) v = -v;
        p = q;
        return true;
    };
    const char* p = s;
    if (!number(p, start)) return false;
    // A lone "a" is the half-open range from a to a + 1, so it yields exactly one limit.
    end = start + 1;
    step = 1;
    if (p < e && *p == '-') {
        ++p;
        if (!number(p, end)) return false;
    }
    if (p < e && *p == '/') {
        ++p;
        if (!number(p, step)) return false;
    }
    // Whatever is left over after the last number makes the whole item invalid.
    return p == e;
}

bool isACGTN(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T' || c == 'N'; }

}  // namespace

// The limits come out strictly increasing, which the upper_bound in addRefConfidence depends on.
// Null text gives the single limit INT_MAX, one band for everything. On false, limits may hold the
// bands parsed before the bad item.
bool parseGQBands(std::vector<int32_t>& limits, const char* text) {
    limits.clear();
    int64_t last = 0;
    if (text) {
        const char* p = text;
        for (;;) {
            const char* q = strchr(p, ',');
            const char* e = q ? q : p + strlen(p);
            int64_t start, end, step;
            // last starts at 0 and then holds the newest limit, so the first band must start at 1
            // or more and a later one above what is already listed: "1-60,59" fails, since 59 was
            // pushed by the first item.
            if (!scanBand(p, e, start, end, step) || last >= start || start >= end || step <= 0) return false;
            for (int64_t v = start; v < end; v += step) {
                limits.push_back(int32_t(v));
                last = v;
            }
            if (!q) break;
            p = q + 1;
        }
    }
    // The closing limit is left out when a band already ended on it, which keeps the list free of
    // duplicates.
    if (last != INT_MAX) limits.push_back(INT_MAX);
    return true;
}

std::string splitGroupPath(const std::string& output, const std::string& group) {
    // Longest ending first: "out.vcf.gz" with group "g1" becomes "out.g1.vcf.gz", where testing
    // ".gz" earlier would give "out.vcf.g1.gz".
    static const char* const kEndings[] = {".vcf.gz", ".vcf", ".gz"};
    for (const char* ending : kEndings) {
        size_t n = strlen(ending);
        if (output.size() > n && output.compare(output.size() - n, n, ending) == 0)
            return output.substr(0, output.size() - n) + "." + group + ending;
    }
    return output + "." + group;
}

// ---- the stage ----

VariantCallAlgo::VariantCallAlgo(AlgoContext& ctx, const char* stageName) : Algo(ctx, stageName) {
    modes = 1;
    if (ctx.reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        ctx.reference->getContigs(contigs, index);
        const char* build = ctx.reference->build();
        header.setContigs(contigs, build && *build ? build : nullptr);
        header.addLine("reference", (std::string("file://") + ctx.reference->path()).c_str());
    }
    if (ctx.readCache && ctx.readCache->getHeader()) {
        for (const char* s : ctx.readCache->getHeader()->getSamples()) samples.emplace_back(s);
        for (size_t i = 0; i < samples.size(); ++i) {
            // The two lists are inverse maps: sampleOrder goes from output column to input sample,
            // sampleIndex from input sample to output column. They start as the identity, and
            // selectSamples rewrites both.
            sampleOrder.push_back(int(i));
            sampleIndex.push_back(int(i));
        }
    }
    static const char* const kDefaults[] = {"AC",  "AF",  "AN", "DP",          "MLEAC",           "MLEAF",
                                            "MQ",  "MQ0", "QD", "FS",          "SOR",             "BaseQRankSum",
                                            "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff",
                                            "ExcessHet"};
    // The result is ignored, so a default key that has no builder is simply not selected.
    for (const char* k : kDefaults) addInfoAnnotation(k);
}

VariantCallAlgo::~VariantCallAlgo() = default;

void VariantCallAlgo::setCommandLine(int argc, char** argv) {
    addCommandLineHeader(stageCommandLine(context->commandLine, argc, argv));
}

std::string VariantCallAlgo::stageCommandLine(const std::string& driverLine, int argc, char** argv) {
    // Keeps the driver line up to its first space, the program name; without a space find returns
    // npos and the whole line is taken.
    std::string text = driverLine.substr(0, driverLine.find(' '));
    text += " --algo";
    for (int i = 0; i < argc; ++i) {
        text += ' ';
        text += argv[i];
    }
    // Credentials never reach the header; quotes inside arguments must not
    // end the quoted value.
    return quoted_command_line(text);
}

void VariantCallAlgo::addCommandLineHeader(const std::string& commandLine) {
    addCommandLineItem(header, name, commandLine);
}

void VariantCallAlgo::addCommandLineItem(VCFHeader& header, const std::string& stage, const std::string& commandLine) {
    // The quoted UTC time takes 22 characters and a terminator, for example "2001-02-03T04:05:06Z"
    // with its quotes.
    char date[32];
    time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
    std::string kind = "QuandrelCommandLine." + stage;
    // The values go in with their quotes already on them, so commandLine must arrive quoted, as
    // stageCommandLine returns it. The null pointer ends the argument list.
    header.addItem(kind.c_str(), stage.c_str(), "Version", "\"" QUANDREL_VERSION "\"", "Date", date, "CommandLine",
                   commandLine.c_str(), nullptr);
}

bool VariantCallAlgo::addInfoAnnotation(const char* key) {
    // The builder lookup is the only check of a key. Since no other place here inserts keys,
    // initAnnotators can assert that every selected key is served.
    if (!chooseAnnotatorBuilder(kAnnotationInfo, key, this)) return false;
    infoKeys.insert(key);
    return true;
}

bool VariantCallAlgo::addFormatAnnotation(const char* key) {
    if (!chooseAnnotatorBuilder(kAnnotationFormat, key, this)) return false;
    formatKeys.insert(key);
    return true;
}

bool VariantCallAlgo::removeInfoAnnotation(const char* key) {
    // False means that the key is unknown, not that it was unselected: removing a known key that
    // is not in the set succeeds.
    if (!chooseAnnotatorBuilder(kAnnotationInfo, key, this)) return false;
    infoKeys.erase(key);
    return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const char* key) {
    if (!chooseAnnotatorBuilder(kAnnotationFormat, key, this)) return false;
    formatKeys.erase(key);
    return true;
}

// Applies the items in order on top of the current selection, so position matters: "none" then
// "QD" leaves QD alone, while "QD" then "none" leaves nothing. A leading '!' removes a key.
void VariantCallAlgo::parseAnnotations(const std::vector<std::string>& items) {
    int unknown = 0;
    for (const std::string& item : items) {
        if (item.empty()) continue;
        if (item == "none") {
            infoKeys.clear();
            formatKeys.clear();
            continue;
        }
        bool remove = item[0] == '!';
        const char* key = item.c_str() + (remove ? 1 : 0);
        // INFO is tried first and the || stops there, so a key known as both INFO and FORMAT
        // changes only the INFO selection.
        bool ok = remove ? removeInfoAnnotation(key) || removeFormatAnnotation(key)
                         : addInfoAnnotation(key) || addFormatAnnotation(key);
        if (!ok) {
            fprintf(stderr, "%s: unknown annotation %s\n", name.c_str(), key);
            ++unknown;
        }
    }
    // Thrown after the loop, so that one run reports every unknown name.
    if (unknown) throw InvalidArgument(format_error("%s: unknown annotations", name.c_str()));
}

// Rebuilds the annotators from the selected keys. It has to run before the header is written,
// since the annotators add their own definitions to it, and before engines are made, since they
// point to this list.
void VariantCallAlgo::initAnnotators() {
    annotators.clear();
    std::vector<std::string> info(infoKeys.begin(), infoKeys.end());
    std::vector<std::string> format(formatKeys.begin(), formatKeys.end());
    std::vector<std::string> unserved;
    createAnnotators(info, format, this, emitMode == kEmitGVCF, annotators, &unserved);
    // Only the key operations select keys, and they check for a builder.
    assert(unserved.empty() && "builder != nullptr");
    for (auto& a : annotators) a->addHeaderLines(header);
}

void VariantCallAlgo::init() {
    // Set before Algo::init so that the base class already sees the modes this stage supports.
    modes |= 1 << kModeShardedTraversal | 1 << kModeNonTraversal;
    Algo::init();
    int mode = context->mode;
    if (mode == kModeUsage) return;
    // With nothing to traverse, the job is the closure that takeOutputAndInputs stored.
    // mergePartialFiles opens and closes its own writer, so the rest of init is skipped and close
    // later finds nothing to do.
    if (mode == kModeNonTraversal) {
        if (!mergeTask) throw InvalidArgument(format_error("%s: nothing to do: no input to traverse and no --merge", name.c_str()));
        mergeTask();
        return;
    }
    // Column order is that of samples, so selectSamples must have run by now.
    for (const std::string& s : samples) header.addSample(s.c_str());
    extend_log10_tables(2 * int(samples.size()) + 1);
    if (genotypeModel == 1) priors.setGenotypeModel(1);
    // outputVariantWithRef marks records whose quality is below callConf. The filter is declared
    // for the settings that let such records through: a lower emission threshold, emitting all
    // sites, or given alleles.
    if (callConf > emitConf || emitMode == kEmitAll || givenAlleles)
        header.addItem("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
    if (variantTypes & Allele::SYMBOLIC) {
        header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
        header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
    }
    if (!dbsnpPath.empty()) {
        dbsnp.reset(new VCFCache(dbsnpPath.c_str(), GenomeIndex::Param()));
        if (context->reference) {
            std::vector<Contig> contigs;
            std::map<std::string, int> index;
            context->reference->getContigs(contigs, index);
            if (!dbsnp->checkContigs(contigs, index, false))
                throw InvalidArgument(format_error("%s: contigs in vcf %s are not compatible with the reference",
                                                   name.c_str(), dbsnpPath.c_str()));
        }
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(f);
    if (emitMode == kEmitGVCF) {
        if (samples.size() != 1)
            throw InvalidArgument(format_error("%s: Only a single sample is allowed in GVCF emit mode", name.c_str()));
        header.addItem("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele at this location\"",
                       nullptr);
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        // Only when no bands were set. gqBands must be filled before engines are made, as they
        // read it through a pointer.
        if (gqBands.empty()) parseGQBands(gqBands, kDefaultGQBands);
        // Each limit closes the band opened by the one before, starting from 0. The default bands
        // give GVCFBlock0-1 first and GVCFBlock99-2147483647 last.
        int32_t lo = 0;
        for (int32_t hi : gqBands) {
            char key[64];
            char value[256];
            snprintf(key, sizeof key, "GVCFBlock%d-%d", lo, hi);
            snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lo, hi);
            header.addLine(key, value);
            lo = hi;
        }
    }
    initAnnotators();
    // Reference blocks carry MIN_DP whether or not an annotator defines it.
    if (emitMode == kEmitGVCF && !header.getFormatDef("MIN_DP"))
        header.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
    GenomeIndex::Param param;
    param.format = "vcf";
    // A sharded run sets noOptimize, which also makes createOutputWriter ignore the split groups:
    // such a run writes one unsplit file, and the split happens when the partial files are merged.
    param.noOptimize = mode == kModeShardedTraversal;
    param.coarse = emitMode == kEmitGVCF;
    writer.reset(createOutputWriter(name.c_str(), outputPath, splitGroups, header, param));
    // Until close has finished them, a failed run removes the outputs.
    for (const std::string& path : finalOutputs()) registerPartialOutput(path);
    std::map<std::string, std::vector<Contig>> groups = header.getContigs();
    if (!groups.empty() && writer->index && writer->index->contigs().empty())
        writer->index->setContigs(groups.begin()->second);
    if (context->pool && context->pool->threadCount() >= 2) writer->setThreadCoop(context->pool);
    // Comes last, because definitions added to the header after this would not reach the output.
    writer->writeHeader(&header);
}

void VariantCallAlgo::close() {
    // There is no writer after a usage run or a merge of partial files.
    if (!writer) return;
    writer->close();
    writer.reset();
    waitForFileRemovals();
    // Released only after the writer has closed without throwing; a failure above leaves the
    // outputs registered for removal.
    for (const std::string& path : finalOutputs()) releasePartialOutput(path);
}

std::vector<std::string> VariantCallAlgo::finalOutputs() const {
    std::vector<std::string> out;
    if (outputPath.empty() || outputPath == "-") return out;
    if (splitGroups.empty())
        out.push_back(outputPath);
    else
        for (const auto& g : splitGroups) out.push_back(splitGroupPath(outputPath, g.first));
    return out;
}

// Takes ownership of result and frees it on every path.
void VariantCallAlgo::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    assert(r && "a VariantCallAlgo::Result");
    // Reached in builds without assertions when the result has another type. The failed cast left
    // r empty, so result is deleted by hand.
    if (!r) {
        delete result;
        return;
    }
    writer->mergeTempFile(r.get(), r->tempPath.c_str());
    // The file is dropped once its content has been merged. The path is empty when an engine with
    // lazyTempFile had no record to write.
    if (!r->tempPath.empty()) removeFileLater(r->tempPath);
}

void VariantCallAlgo::getStats(Stats& stats) {
    std::vector<std::string>& in = stats["input file size"];
    // mergedInputs is filled by mergePartialFiles, so after a normal calling run the input list is
    // empty.
    for (const std::string& f : mergedInputs) in.push_back(std::to_string((long)IOHandle::file_size(f.c_str())));
    stats["output file size"].push_back(std::to_string((long)IOHandle::file_size(outputPath.c_str())));
}

bool VariantCallAlgo::loadModel(const std::string&) {
    // Has to happen before init writes the header. The path argument is not used here; a stage
    // that has a model file sets modelId itself.
    if (!modelId.empty()) header.addLine("QuandrelModelID", modelId.c_str());
    return true;
}

void VariantCallAlgo::outputFiles(std::vector<std::string>& out) const {
    if (outputPath.empty() || outputPath == "-") return;
    out.push_back(outputPath);
    // In a sharded run the groups are not applied, so their paths are not reported.
    if (context->mode != kModeShardedTraversal)
        for (const auto& g : splitGroups) out.push_back(splitGroupPath(outputPath, g.first));
}

void VariantCallAlgo::inputFiles(std::vector<std::string>& in) const {
    if (!dbsnpPath.empty()) in.push_back(dbsnpPath);
}

void VariantCallAlgo::mergePartialFiles(const std::vector<std::string>& files) {
    GenomeIndex::Param param;
    param.format = "vcf";
    // Leaves the split enabled in createOutputWriter, unlike a sharded calling run.
    param.noOptimize = 0;
    param.coarse = 1;
    if (!splitGroups.empty() && !files.empty()) {
        // The samples to split come from the first part.
        std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(files[0].c_str(), "r"));
        if (!in || !header.read(in.get(), files[0].c_str())) splitGroups.clear();
    }
    writer.reset(createOutputWriter(name.c_str(), outputPath, splitGroups, header, param));
    if (context->pool && context->pool->threadCount() >= 2) writer->setThreadCoop(context->pool);
    // Only split outputs get their header from here. For a single output it comes along with the
    // parts, which is why a writer still at position 0 after the loop is treated separately.
    if (!splitGroups.empty()) writer->writeHeader(&header);
    for (const std::string& f : files) {
        writer->merge(f.c_str());
        mergedInputs.push_back(f);
    }
    // Parts without records append nothing: the output still gets the header.
    if (splitGroups.empty() && !files.empty() && writer->position() == 0) {
        std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(files[0].c_str(), "r"));
        if (!in)
            throw RuntimeError(format_error("%s: Failed to open file %s, %s", name.c_str(), files[0].c_str(),
                                            strerror(errno)));
        writer->appendHeader(in.get(), files[0].c_str(), true, false);
    }
    writer->close();
    writer.reset();
}

// Reads what getopt left from optind on, so the options must be parsed first. The first argument
// is the output; in merge mode the others are the parts. Returns true when a merge was set up, so
// the caller can skip the setup that needs reads and a reference.
bool VariantCallAlgo::takeOutputAndInputs(const AlgoContext& ctx, int argc, char** argv, bool mergeMode) {
    const char* n = name.c_str();
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", n));
    if (rest > 1 && !mergeMode) throw InvalidArgument(format_error("%s: extra argument after output", n));
    outputPath = argv[optind];
    if (mergeMode) {
        if (ctx.reference || ctx.readCache)
            throw InvalidArgument(format_error("%s: --merge must not have input reference or bam files", n));
        if (rest < 2) throw InvalidArgument(format_error("%s: no partial files for merge", n));
        std::vector<std::string> parts(argv + optind + 1, argv + argc);
        // The paths are copied into the closure, which runs later, from init.
        mergeTask = [this, parts] { mergePartialFiles(parts); };
        return true;
    }
    if (!ctx.reference)
        throw InvalidArgument(ctx.readCache ? format_error("%s: Missing reference", n)
                                            : format_error("%s: Missing reference and bam input", n));
    if (!ctx.readCache) throw InvalidArgument(format_error("%s: Missing bam input", n));
    return false;
}

void VariantCallAlgo::openGivenAlleles(const std::string& path) {
    givenAlleles.reset(new VCFCache(path.c_str(), GenomeIndex::Param()));
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    // The context must hold a reference by now; takeOutputAndInputs has made sure of one when it
    // returns false.
    context->reference->getContigs(contigs, index);
    if (!givenAlleles->checkContigs(contigs, index, false))
        throw InvalidArgument(
            format_error("%s: contigs in vcf %s are not compatible with the reference", name.c_str(), path.c_str()));
}

// Restricts and reorders the samples. With input A, B, C and names C, A, samples becomes C, A,
// sampleOrder becomes 2, 0 and sampleIndex becomes 1, -1, 0, where -1 marks the unselected B. Must
// run before init copies the samples to the header.
void VariantCallAlgo::selectSamples(const std::vector<std::string>& names) {
    const char* n = name.c_str();
    std::vector<std::string> previous;
    previous.swap(samples);
    // Everything counts as unselected until it is named below; the size stays that of the input
    // samples.
    std::fill(sampleIndex.begin(), sampleIndex.end(), -1);
    sampleOrder.clear();
    int errors = 0;
    for (const std::string& s : names) {
        if (std::find(samples.begin(), samples.end(), s) != samples.end()) {
            fprintf(stderr, "%s: sample name %s is already specified\n", n, s.c_str());
            ++errors;
            continue;
        }
        auto it = std::find(previous.begin(), previous.end(), s);
        if (it == previous.end()) {
            fprintf(stderr, "%s: sample name %s is not in input\n", n, s.c_str());
            ++errors;
            continue;
        }
        const int source = int(it - previous.begin());
        sampleIndex[size_t(source)] = int(samples.size());
        samples.push_back(s);
        sampleOrder.push_back(source);
    }
    // All bad names are reported before the throw. The lists are already changed by then, so the
    // stage can't go on with them after this error.
    if (errors) throw InvalidArgument(format_error("%s: invalid sample list", n));
}

// Reads tab-separated lines of a group name followed by samples. A line that starts with a tab
// continues the group above: "g1", A, B followed by an empty field and C puts A, B and C in g1.
// Whether the samples exist and are used once is checked in createOutputWriter, when the header is
// known.
void VariantCallAlgo::loadSplitConfig(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f)
        throw InvalidArgument(
            format_error("%s: failed to open split config file %s, %s", name.c_str(), path, strerror(errno)));
    std::string current;
    char* line = nullptr;
    size_t cap = 0;
    size_t lineNo = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        ++lineNo;
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\t')) line[--n] = 0;
        if (n == 0 || line[0] == '#') continue;
        char* tab = strchr(line, '\t');
        std::string group(line, tab ? size_t(tab - line) : size_t(n));
        if (!group.empty()) current = group;
        if (current.empty()) {
            fprintf(stderr, "%s: Missing split group name at line %zu in file %s\n", name.c_str(), lineNo, path);
            // getline allocated the buffer, so it must be freed on this path as well as at the
            // end.
            free(line);
            fclose(f);
            throw InvalidArgument(format_error("%s: failed to load split config file %s", name.c_str(), path));
        }
        // Creates the group even if no sample follows, so that createOutputWriter can report it as
        // empty.
        std::vector<std::string>& list = splitGroups[current];
        // p stands on the tab before a field and becomes null after the last one. Empty fields, as
        // between two tabs, are skipped.
        for (char* p = tab; p;) {
            char* field = p + 1;
            p = strchr(field, '\t');
            size_t len = p ? size_t(p - field) : strlen(field);
            if (len) list.emplace_back(field, len);
        }
    }
    free(line);
    fclose(f);
}

// The caller owns the returned writer. Splitting changes header, so this must be called before the
// header is written.
VCFWriter* VariantCallAlgo::createOutputWriter(const char* label, const std::string& path,
                                               const std::map<std::string, std::vector<std::string>>& groups,
                                               VCFHeader& header, const GenomeIndex::Param& param) {
    GenomeIndex::Param p;
    p.format = "vcf";
    p.format = param.format;
    p.noOptimize = param.noOptimize;
    p.coarse = param.coarse;
    p.lazyLoad = param.lazyLoad;
    if (!groups.empty() && !param.noOptimize) {
        header.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
        std::map<std::string, int> column;
        // Maps each sample name to its column in the unsplit record; the split writer receives
        // these column numbers for every group path.
        for (size_t i = 0; i < header.samples.size(); ++i) column.emplace(header.samples[i], int(i));
        // Remembers which group took a sample, so that a second mention can name both groups.
        std::map<std::string, std::string> owner;
        std::map<std::string, std::vector<int>> byPath;
        int errors = 0;
        for (const auto& g : groups) {
            std::vector<int>& cols = byPath[splitGroupPath(path, g.first)];
            if (g.second.empty()) {
                fprintf(stderr, "%s: empty split group '%s'\n", label, g.first.c_str());
                ++errors;
                continue;
            }
            for (const std::string& s : g.second) {
                auto c = column.find(s);
                auto o = owner.find(s);
                if (c == column.end()) {
                    fprintf(stderr, "%s: unknown sample name '%s' in split group '%s'\n", label, s.c_str(),
                            g.first.c_str());
                    ++errors;
                } else if (o != owner.end()) {
                    fprintf(stderr, "%s: sample name '%s' in both split group '%s' and '%s'\n", label, s.c_str(),
                            g.first.c_str(), o->second.c_str());
                    ++errors;
                } else {
                    owner.emplace(s, g.first);
                    cols.push_back(c->second);
                }
            }
        }
        // Together with the checks above, this makes the groups a partition: every sample of the
        // header belongs to exactly one.
        for (const std::string& s : header.samples)
            if (!owner.count(s)) {
                fprintf(stderr, "%s: sample name '%s' not in any split group\n", label, s.c_str());
                ++errors;
            }
        if (errors) throw InvalidArgument(format_error("%s: split group configuration error", label));
        // Held by a unique_ptr until it is open, so a throwing open does not leak the writer.
        std::unique_ptr<VCFSplitWriter> w(new VCFSplitWriter(label, p));
        w->open(path.c_str(), byPath);
        return w.release();
    }
    std::unique_ptr<GVCFWriter> w(new GVCFWriter(label, p));
    w->open(path.c_str());
    return w.release();
}

// ---- results ----

int64_t VariantCallAlgo::Result::size() const {
    // After a site a block has start above end, and the unsigned difference would wrap, so such a
    // block counts as empty.
    auto positions = [](const GQBlock& b) { return b.start < b.end ? int64_t(b.end - b.start) : int64_t(0); };
    // An estimate that grows with the positions held: 100 positions in first and none in last give
    // 1024 + 1600 = 2624.
    return 1024 + 16 * positions(first) + 16 * positions(last);
}

// ---- the engine ----

VariantCallAlgo::Engine::Engine(const AlgoContext& ctx, VariantCallAlgo* a)
    : Algo::Engine(ctx, a),
      stage(a),
      header(&a->header),
      annotators(&a->annotators),
      samples(&a->samples),
      sampleOrder(&a->sampleOrder),
      sampleIndex(&a->sampleIndex),
      outputPath(a->outputPath),
      callConf(a->callConf),
      emitConf(a->emitConf),
      emitMode(a->emitMode),
      genotypeModel(a->genotypeModel),
      variantTypes(a->variantTypes),
      gqBands(&a->gqBands),
      priors(a->priors) {
    block.reset(0);
    firstBlock.reset(0);
    site.clear();
    if (a->writer) {
        // The stage has a writer only after its init, so an engine made earlier writes nothing and
        // returns no Result.
        tempWriter.reset(a->writer->clone());
        if (ctx.pool && ctx.pool->threadCount() >= 2) tempWriter->setThreadCoop(ctx.pool);
    }
    // The engine moves its caches along with setContig and advance, so it works on its own copies
    // and not on the stage's.
    if (a->dbsnp) dbsnp.reset(new VCFCache(*a->dbsnp));
    if (a->givenAlleles) givenAlleles.reset(new VCFCache(*a->givenAlleles));
}

VariantCallAlgo::Engine::~Engine() { flushAnnotateTime(); }

// Prepares the engine for the shard now in the context: a fresh temporary file and no blocks
// carried over from the shard before.
void VariantCallAlgo::Engine::init() {
    Algo::Engine::init();
    if (tempWriter) {
        tempPath.clear();
        // With lazyTempFile the file is made by the first writeRecord, so a shard without records
        // creates none.
        if (!lazyTempFile) openTempFile();
        tempWriter->beginContig(context->shard.contig);
    }
    firstBlock.reset(kNoBlock);
    // Start equal to end means that no block is open; start below end is an open block, and end
    // below start means that a site was just written.
    block.reset(0);
    if (dbsnp) dbsnp->setContig(context->shard.contig);
    if (givenAlleles) givenAlleles->setContig(context->shard.contig);
}

void VariantCallAlgo::Engine::openTempFile() {
    // Standard output has no path to put the file beside, so a name with the process id is used,
    // which keeps concurrent runs apart.
    std::string base = outputPath == "-" ? "stdout" + std::to_string(getpid()) : outputPath;
    tempPath = tempfile(base, 0);
    tempWriter->open(tempPath.c_str());
}

void VariantCallAlgo::Engine::writeRecord(VariantContext& vc) {
    if (!tempWriter) return;
    if (!tempWriter->output) openTempFile();
    IOHandle* out = tempWriter->output;
    vc.write(out, *samples);
    if (out->error()) {
        perror(tempPath.c_str());
        throw RuntimeError(format_error("%s: failed to write to temp file", algo->name.c_str()));
    }
    if (tempWriter->current) tempWriter->cache.add(uint32_t(vc.POS), uint32_t(vc.END));
}

void VariantCallAlgo::Engine::outputVariant(int32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                                            const std::vector<GenotypeLikelihoods>& gls,
                                            const std::list<Read*>* pileup, const std::vector<ReadClip>* clips,
                                            const double* readLikelihoods, double qual) {
    // Uses the engine's current reference window and knownVariants, so both must already cover the
    // site.
    outputVariantWithRef(context->shard.contig, pos, ref, alts, gls, pileup, clips, readLikelihoods, qual,
                         refWindowStart, refWindowEnd, &refWindow, knownVariants);
}

void VariantCallAlgo::Engine::outputVariantWithRef(const char* contig, int32_t pos, const Allele& ref,
                                                   const std::vector<Allele>& alts,
                                                   const std::vector<GenotypeLikelihoods>& gls,
                                                   const std::list<Read*>* pileup, const std::vector<ReadClip>* clips,
                                                   const double* readLikelihoods, double qual, Locus windowStart,
                                                   Locus windowEnd, const std::vector<char>* windowBases,
                                                   const std::vector<VCFCache::Event*>& known) {
    // The context only borrows the caller's arguments, so its pointers are good for the length of
    // this call and are replaced on the next one. acResult is read as it stands, so computeQual
    // must have run last for this same site.
    AnnotationContext& c = actx_;
    c.contig = contig;
    c.pos = pos;
    c.ref = &ref;
    c.alts = &alts;
    c.qual = qual;
    c.gls = &gls;
    c.pileup = pileup;
    c.clips = clips;
    c.readLikelihoods = readLikelihoods;
    c.alleleCounts = &acResult;
    c.refStart = windowStart;
    c.refEnd = windowEnd;
    c.refBases = windowBases;
    c.samples = samples;
    c.sampleOrder = sampleOrder;
    c.sampleIndex = sampleIndex;
    // <NON_REF> stands for the reference model, not for a variant of its own.
    typeAlts_.clear();
    for (const Allele& a : alts)
        if (a != NON_REF_ALLELE) typeAlts_.push_back(a);
    c.variantType = Allele::calcVariantType(ref, typeAlts_);
    c.header = header;
    {
        const auto t0 = std::chrono::steady_clock::now();
        c.fillSite(site);
        c.fillGenotypes(site);
        c.fillKnownId(site, known);
        for (const auto& a : *annotators) a->annotate(site, c);
        // siteInfo holds extra INFO values for the next site only. It is emptied right after use,
        // or they would show up on the following record too.
        for (const auto& kv : siteInfo) site.addInfo(kv.first.c_str(), "%s", kv.second.c_str());
        siteInfo.clear();
        if (callConf > qual) site.FILTER.insert("LowQual");
        // Times are summed in the engine and passed on by flushAnnotateTime, which spares a shared
        // timer update per site.
        annotateNs_ += std::chrono::nanoseconds(std::chrono::steady_clock::now() - t0).count();
        ++annotateCalls_;
    }
    emitRecord(site, windowStart, windowEnd, windowBases);
    // site is reused for every record, so nothing of this one may remain.
    site.clear();
}

void VariantCallAlgo::Engine::emitRecord(VariantContext& vc, Locus windowStart, Locus windowEnd,
                                         const std::vector<char>* windowBases) {
    uint32_t siteStart = uint32_t(vc.POS), siteEnd = uint32_t(vc.END);
    // The open block lies before the site and must go out first to keep the records in order.
    // Without one, a site that opens the shard sets an empty firstBlock at its start, so that
    // later blocks are written and not held back as the shard's first.
    if (block.start < block.end)
        flushGQBlock();
    else if (firstBlock.start == kNoBlock)
        firstBlock.start = firstBlock.end = siteStart;
    writeRecord(vc);
    // End below start is the mark for "just after a site". With POS 100 and END 101 the block gets
    // end 100 and start 101, and addRefConfidence resumes at 101 even if its range begins earlier.
    block.end = siteStart;
    block.start = siteEnd;
    // The base after the site, or '.' when the window is absent or does not reach it.
    char base = '.';
    if (windowBases && siteEnd >= windowStart && siteEnd < windowEnd && siteEnd - windowStart < windowBases->size())
        base = (*windowBases)[siteEnd - windowStart];
    // One base only: without reference positions between sites the list
    // would grow by one per site.
    block.bases.assign(1, base);
}

// Returns the number of alleles whose quality passes emitThreshold, 0 when no record is to be
// written, or -1 when one is to be written without a passing allele. Sets acResult for the
// annotators. Alleles that fail get length 0, except in gVCF mode or with given alleles, where all
// stay.
int VariantCallAlgo::Engine::computeQual(const Allele& ref, std::vector<Allele>& alts,
                                         const std::vector<GenotypeLikelihoods>& gls, double& qual, int mode,
                                         double callThreshold, double emitThreshold, int model, bool snp) {
    int total = 0, common = -1;
    bool any = false;
    for (const GenotypeLikelihoods& g : gls) {
        if (g.gl.empty()) continue;
        total += g.ploidy;
        // The ploidy shared by all samples with data, or -1 once two differ; a 2 here selects the
        // diploid model below.
        common = !any ? g.ploidy : (common == g.ploidy ? common : -1);
        any = true;
    }
    // No sample has likelihoods. qual is left untouched, so the caller must look at the return
    // value first.
    if (!any || total == 0) return 0;
    int nAlts = int(alts.size());
    if (model == 1) {
        // One pseudocount per allele with the reference first; an alternative as long as the
        // reference takes the SNP value, others the indel value.
        pseudo_.assign(1, priors.refPseudocount);
        for (const Allele& a : alts)
            pseudo_.push_back(a.length == ref.length ? priors.snpPseudocount : priors.indelPseudocount);
        MultinomialACModel::compute(nAlts, gls, pseudo_, acResult);
    } else {
        // The priors depend on the number of chromosomes with data: three diploid samples make 6.
        const std::vector<double>& lp = priors.log10Priors(total, snp);
        if (common == 2)
            DiploidACModel::compute(nAlts, gls, lp, acResult);
        else
            GeneralPloidyACModel::compute(nAlts, gls, lp, acResult);
    }
    int confident = 0;
    for (int i = 0; i < nAlts; ++i) {
        // Phred scale: a log10 posterior of -3 for the allele being absent gives 30. An allele
        // without a posterior gets 0.
        double q = i < int(acResult.log10PosteriorAC0ByAllele.size()) ? -10 * acResult.log10PosteriorAC0ByAllele[i]
                                                                        : 0;
        if (q > emitThreshold)
            ++confident;
        else if (mode != kEmitGVCF && !givenAlleles)
            alts[i].length = 0;
    }
    if (confident > 0) {
        qual = -10 * acResult.log10PosteriorAC0;
        // Dropped only when qual is below both thresholds, so the lower of the two decides. A
        // record between them is written, and LowQual is set if it is below callConf.
        if (mode != kEmitAll && qual < callThreshold && qual < emitThreshold) return 0;
        return confident;
    }
    // No allele passed. Given alleles keep the same quality scale as a variant call; otherwise the
    // quality comes from the opposite posterior and speaks for the reference.
    qual = givenAlleles ? -10 * acResult.log10PosteriorAC0 : -10 * acResult.log10PosteriorACGT0;
    if (mode == kEmitAll) return -1;
    if (mode == kEmitConfident) return qual < callThreshold && qual < emitThreshold ? 0 : -1;
    return 0;
}

// Extends the reference blocks over [a, b). bases and depths hold one entry per position from a
// on, gl holds nm1 + 1 log10 likelihoods per position. Positions already covered by the open block
// or by the last site are skipped, so ranges may overlap what came before.
void VariantCallAlgo::Engine::addRefConfidence(Locus a, Locus b, const char* bases, const int* depths,
                                               const double* gl, int nm1) {
    const int n = nm1 + 1;
    Locus walk;
    if (block.end < block.start) {  // just after a site
        if (block.start >= b) return;
        // A new block starts; the base noted after the site is not needed.
        walk = std::max(block.start, a);
        block.reset(walk);
    } else {
        if (block.end >= b) return;
        if (block.end < a) {
            // There is a gap before a. A block must be contiguous, so the open one ends here and a
            // new one starts at a.
            if (block.start < block.end) flushGQBlock();
            block.reset(a);
            walk = a;
        } else {
            // The range touches or overlaps the open block, which goes on from its end.
            walk = block.end;
        }
    }
    if (walk >= b) {
        block.end = b;
        return;
    }
    const std::vector<int32_t>& bands = *gqBands;
    for (Locus p = walk; p < b; ++p) {
        // Indexed from a and not from walk, since the arrays also cover the skipped positions.
        const size_t i = p - a;
        const double* g = gl + i * size_t(n);
        int bi = 0;
        for (int k = 1; k < n; ++k)
            if (g[k] > g[bi]) bi = k;
        double best = g[bi], second = -INFINITY;
        for (int k = 0; k < n; ++k)
            if (k != bi && g[k] > second) second = g[k];
        // Ten times the gap between the two best: -0.1 against -3.15 gives 30.5, cut to a quality
        // of 30 and capped at 99.
        double d = (second - best) * -10;
        int gq = d >= 99 ? 99 : (d > 0 ? int(d) : 0);  // NaN and -inf gaps count as no confidence
        if (gq < block.minGQ || gq >= block.maxGQ) {
            // The end must be set before flushing, because the block is written up to it and the
            // next one starts there.
            block.end = p;
            if (block.start < p) flushGQBlock();
            block.reset(p);
            // Finds the band [minGQ, maxGQ) around gq. With the default limits 65 lands in 60 to
            // 70, 30 in 30 to 31, and 0 in 0 to 1.
            auto it = std::upper_bound(bands.begin(), bands.end(), gq);
            block.maxGQ = it == bands.end() ? INT_MAX : *it;
            block.minGQ = it == bands.begin() ? 0 : *(it - 1);
        }
        block.GQs.push_back(gq);
        block.DPs.push_back(depths[i]);
        // Starts at the top so that the first position always lowers it; from then on each
        // genotype keeps its minimum over the block.
        if (block.minPL.empty()) block.minPL.assign(size_t(n), INT_MAX);
        int32_t* minPL = block.minPL.data();
        for (int k = 0; k < n; ++k) {
            // Never negative (best is the largest), so rounding half up is
            // the nearest integer; a NaN likelihood changes nothing.
            double pl = (g[k] - best) * -10 + 0.5;
            // A likelihood of -inf, or a gap too large for an int, is skipped as well, so the cast
            // below stays defined.
            if (!(pl < 2147483647.0)) continue;
            int v = int(pl);
            if (v < minPL[k]) minPL[k] = v;
        }
        // Exactly one base per position keeps the list in step with GQs and DPs.
        block.bases.push_back(isACGTN(bases[i]) ? bases[i] : 'N');
    }
    // Within the loop the end moves only at a band change, so the last run of positions is closed
    // off here.
    block.end = b;
}

void VariantCallAlgo::Engine::fetchKnownVariants(Locus begin, Locus end) {
    // Cleared before the check, so without dbSNP the list is empty and no stale events remain.
    knownVariants.clear();
    if (!dbsnp) return;
    static TimerStats* timer = TimerStats::lookup("fetch_db");
    ScopedTimer t(timer);
    knownScratch_.clear();
    dbsnp->advance(begin, end);
    dbsnp->fetch(begin, end, knownScratch_);
    for (const VCFCache::Event* e : knownScratch_) knownVariants.push_back(const_cast<VCFCache::Event*>(e));
}

void VariantCallAlgo::Engine::flushGQBlock() {
    // Saved first, because the swap below replaces block with the empty firstBlock.
    uint32_t oldEnd = block.end;
    // The shard's first block is kept back and not written, as it may continue the last block of
    // the shard before. Every later one goes to the temporary file.
    if (firstBlock.start == kNoBlock) {
        std::swap(block, firstBlock);
    } else {
        static const std::string noSample;
        blockRecord_.assignBlock(block, context->shard.contig, samples->empty() ? noSample : (*samples)[0]);
        writeRecord(blockRecord_);
    }
    // Leaves an empty block at the old end, so that adjoining positions carry on without a gap.
    block.reset(oldEnd);
}

void VariantCallAlgo::Engine::flushAnnotateTime() {
    // done and the destructor both call this; the counters are zeroed below, so no time is added
    // twice.
    if (annotateCalls_ == 0) return;
    static TimerStats* timer = TimerStats::lookup("annotate");
    // Nanoseconds become microseconds here, after summing, so short calls are not each rounded to
    // 0.
    timer->add(0, 0, annotateNs_ / 1000, annotateCalls_);
    annotateNs_ = 0;
    annotateCalls_ = 0;
}

Algo::Result* VariantCallAlgo::Engine::done() {
    flushAnnotateTime();
    const Shard& shard = context->shard;
    if (block.start < block.end) {
        // At the end of the target interval no later shard can extend the block, so it is finished
        // here. Otherwise it stays open and travels as last.
        if (shard.interval && shard.end >= shard.interval->end) {
            flushGQBlock();
        } else if (firstBlock.start == kNoBlock) {
            // The whole shard is one unfinished block: first becomes an empty marker at its start
            // and last carries all of it.
            firstBlock.start = firstBlock.end = block.start;
        }
    } else if (firstBlock.start == kNoBlock) {
        // Neither a site nor a reference block appeared, so both blocks are empty and placed at
        // the shard's end.
        block.reset(shard.end);
        firstBlock.reset(shard.end);
    }
    // A block that is not open holds no position: the base noted after the
    // last site is not part of what travels (a part's edge line would count it).
    if (!(block.start < block.end)) block.bases.clear();
    if (!tempWriter) return nullptr;
    std::unique_ptr<Result> r(new Result);
    // Swapping hands the per-position lists over without copying; the resets below bring the
    // engine's blocks back to a known state.
    std::swap(r->first, firstBlock);
    std::swap(r->last, block);
    firstBlock.reset(0);
    block.reset(0);
    r->tempPath = tempPath;
    tempWriter->endContig(r.get());
    try {
        tempWriter->close();
    } catch (const RuntimeError&) {
        // A full disk shows only when the last blocks go out.
        perror(tempPath.c_str());
        throw RuntimeError(format_error("%s: failed to write to temp file", algo->name.c_str()));
    }
    return r.release();
}
