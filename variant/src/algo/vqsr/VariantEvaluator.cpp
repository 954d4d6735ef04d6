/*
 * Carries the evaluation from command line to report. The constructor parses and checks the
 * options and opens the track caches, init builds the stratifiers and evaluators and sizes the
 * slot table, merge folds each shard's counts into merged, and close writes the tables. A slot's
 * index is combination * number of evaluators + evaluator, and merge and writeReport both rely on
 * that layout. init has to run before the first merge, and close after the last one.
 */
#include "algo/vqsr/VariantEvaluator.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>

#include "algo/OptionTable.h"
#include "algo/vqsr/VariantEvalEngine.h"
#include "algo/vqsr/VariantEvalSummary.h"
#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "base/PartialOutput.h"
#include "readdata/VCFCache.h"

ERROR_FORMATS("%s: Missing reference", "%s: Failed to close file %s: %s\n");

static TemplateAlgoBuilder<VariantEvaluator> variantEvaluatorBuilder("VariantEvaluator", "__INTERNAL__");

using namespace vareval;

namespace {

const OptionTable::Entry kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"known", 1, 'k', "Known variants file"},
    {"comp", 1, 0, "Comparison file"},
    {"eval", 1, 0, "Evaluation file (required)"},
    {"name", 1, 0, "Track name for the next comp or eval file"},
    {nullptr, 0, 0, nullptr},
};

} // namespace

// Frees whatever slots are still held. merge sets a slot to null once its counts have moved to the
// total, so no Evaluation is deleted twice.
VariantEvaluator::Result::~Result() {
    for (Evaluation* e : states) delete e;
}

VariantEvaluator::VariantEvaluator(AlgoContext& context_, int argc, char** argv) : Algo(context_, argv[0]) {
    OptionTable table(kOptions);
    const char* n = name.c_str();
    if (usageOnly("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] --eval eval.vcf report.txt\n\n",
                  &table))
        return;
    // Keyed by track name: tracks come out in name order, not command-line order, and a repeated
    // name keeps the last path given.
    std::map<std::string, std::string> comps, evals;
    std::vector<std::string> knownNames;
    std::string pending;
    // Runs while the options are parsed, so an incompatible file stops the run before any cache is
    // opened. The dbSNP file is checked with strict off, the comp and eval files with it on.
    auto check = [&](const char* path, bool strict) {
        if (!checkVcfFileContigs(context_.reference, path, strict))
            throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
    };
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // Short options and long-only ones (c == 0) are both turned into the long name, so the
        // chain below compares names only.
        const char* opt = c == 'd' ? "dbsnp" : c == 'k' ? "known" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(name + ": unknown option");
        const char* arg = optarg ? optarg : "";
        if (!strcmp(opt, "dbsnp")) {
            check(arg, false);
            // The track name is fixed here; --name has no effect on the dbSNP file.
            comps["dbsnp"] = arg;
        } else if (!strcmp(opt, "known")) {
            // A track name: the known/novel split follows the comparison
            // track of that name, so the value is not a file to open.
            knownNames.push_back(arg);
        } else if (!strcmp(opt, "comp")) {
            check(arg, true);
            comps[pending.empty() ? "comp" : pending] = arg;
        } else if (!strcmp(opt, "eval")) {
            check(arg, true);
            evals[pending.empty() ? "eval" : pending] = arg;
        } else if (!strcmp(opt, "name")) {
            pending = arg;
        } else {
            throw InvalidArgument(name + ": unknown option");
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (argc - optind > 1) throw InvalidArgument(name + ": extra argument after output");
    if (!context_.reference) throw InvalidArgument(format_error("%s: Missing reference", n));
    outputPath = argv[optind];
    if (evals.empty()) throw InvalidArgument(name + ": no evaluation track");
    for (const auto& t : comps) {
        // compNames.size() is the index this track is about to get. With tracks comp and dbsnp and
        // --known dbsnp, knownComps becomes {1}.
        for (const std::string& k : knownNames)
            if (k == t.first) knownComps.insert((int)compNames.size());
        compNames.push_back(t.first);
        compPaths.push_back(t.second);
    }
    for (const std::string& k : knownNames)
        if (!comps.count(k)) Logger("VariantEvaluator").warn("%s: --known %s names no comparison track, ignored", n, k.c_str());
    for (const auto& t : evals) {
        evalNames.push_back(t.first);
        evalPaths.push_back(t.second);
    }
    // The report is written only after the whole traversal: a path that
    // cannot be written fails now rather than after the work is done.
    {
        struct stat st;
        // Recorded before the open, because O_CREAT may create the file. Without O_TRUNC an
        // existing report keeps its contents, and a file that only this probe created is removed
        // again.
        const bool existed = stat(outputPath.c_str(), &st) == 0;
        const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            perror(outputPath.c_str());
            throw InvalidArgument("VariantEvaluator: failed to open output file");
        }
        ::close(fd);
        if (!existed) unlink(outputPath.c_str());
    }
    // Opened last, after the option checks have passed, and in the same order as the names, so a
    // cache and its track name share an index.
    for (const std::string& p : evalPaths) evalCaches.emplace_back(new VCFCache(p.c_str(), GenomeIndex::Param()));
    for (const std::string& p : compPaths) compCaches.emplace_back(new VCFCache(p.c_str(), GenomeIndex::Param()));
}

VariantEvaluator::~VariantEvaluator() {}

void VariantEvaluator::outputFiles(std::vector<std::string>& out) const {
    if (!outputPath.empty()) out.push_back(outputPath);
}

void VariantEvaluator::inputFiles(std::vector<std::string>& in) const {
    in.insert(in.end(), evalPaths.begin(), evalPaths.end());
    in.insert(in.end(), compPaths.begin(), compPaths.end());
}

void VariantEvaluator::init() {
    Algo::init();
    if (context->mode == kModeUsage) return;
    // The order sets both the report's column order and the slot layout: the last stratifier
    // varies fastest.
    stratifiers.emplace_back(new CompRod(compNames));
    stratifiers.emplace_back(new EvalRod(evalNames));
    stratifiers.emplace_back(new JexlExpression());
    stratifiers.emplace_back(new Novelty(knownComps));
    // Points at the merged total, not at a copy, so rows printed at the end see the loci of all
    // merged shards.
    const uint64_t* p = &merged.processedLoci;
    evaluators.emplace_back(new CompOverlap());
    evaluators.emplace_back(new CountVariants(p));
    evaluators.emplace_back(new IndelLengthHistogram());
    evaluators.emplace_back(new IndelSummary());
    evaluators.emplace_back(new MultiallelicSummary(p));
    evaluators.emplace_back(new TiTvVariantEvaluator());
    evaluators.emplace_back(new ValidationReport());
    evaluators.emplace_back(new VariantSummary(p));
    stateNames.clear();
    slotCount = evaluators.size();
    // slotCount becomes the product of all sizes: 8 evaluators with state lists of 2, 1, 1 and 3
    // entries would need 48 slots.
    for (const auto& s : stratifiers) {
        stateNames.push_back(s->states());
        slotCount *= s->states().size();
    }
    // Null means that nothing was counted; such a slot produces no row in the report.
    merged.states.assign(slotCount, nullptr);
}

Algo::Engine* VariantEvaluator::newEngine(const AlgoContext& context_) {
    return new vareval::Engine(context_, this);
}

void VariantEvaluator::merge(const Shard&, Algo::Result* result_) {
    if (!result_) return;
    // Takes ownership, so the result and any counts left in it are freed on every way out.
    std::unique_ptr<Result> result(static_cast<Result*>(result_));
    merged.processedLoci += result->processedLoci;
    const size_t n = std::min(result->states.size(), merged.states.size());
    for (size_t s = 0; s < n; ++s) {
        Evaluation*& from = result->states[s];
        Evaluation*& into = merged.states[s];
        if (!from) continue;
        if (!into) {
            // The first counts for a slot are moved, not copied. Clearing from keeps the result's
            // destructor from deleting what merged now owns.
            into = from;
            from = nullptr;
        } else {
            // May exchange the two; what is left in the result goes with it.
            evaluators[s % evaluators.size()]->merge(into, from);
        }
    }
}

void VariantEvaluator::writeReport(FILE* out) const {
    const size_t nEval = evaluators.size();
    // The test avoids a division by zero when init has built no evaluators.
    const size_t combinations = nEval ? slotCount / nEval : 0;
    fprintf(out, "#:GATKReport.v1.1:%zu\n", nEval);
    for (size_t e = 0; e < nEval; ++e) {
        const Evaluator& ev = *evaluators[e];
        const std::vector<Column>& cols = ev.columns();
        // The table header states the row count ahead of the rows, so the filled slots are counted
        // in a pass of their own.
        int rows = 0;
        for (size_t c = 0; c < combinations; ++c)
            if (merged.states[c * nEval + e]) rows += ev.rowsPerState();
        fprintf(out, "#:GATKTable:%d:%d:", (int)(1 + stratifiers.size() + cols.size()), rows);
        // Writes one more format than there are stratifiers, the extra one being for the leading
        // table name; this matches the 1 + in the column count. fputs leaves the percent sign as
        // literal text.
        for (size_t k = 0; k <= stratifiers.size(); ++k) fputs("%s:", out);
        for (const Column& col : cols) fprintf(out, "%s:", col.format);
        fputs(";\n", out);
        fprintf(out, "#:GATKTable:%s:%s\n", ev.name(), ev.description());
        fputs(ev.name(), out);
        for (const auto& s : stratifiers) fprintf(out, "\t%s", s->name());
        for (const Column& col : cols) fprintf(out, "\t%s", col.name);
        fputc('\n', out);
        for (size_t c = 0; c < combinations; ++c) {
            const Evaluation* slot = merged.states[c * nEval + e];
            if (!slot) continue;
            // The combination's digit per stratifier, the last fastest.
            size_t digits[8], rest = c;
            // Splits c as a mixed-radix number. With state counts 2, 1, 1 and 3, c = 4 gives 4 % 3
            // = 1 with 1 left, then 0 and 0 with 1 still left, then 1 % 2 = 1, so the digits are
            // 1, 0, 0, 1. The array has room for eight stratifiers.
            for (size_t k = stratifiers.size(); k-- > 0;) {
                digits[k] = rest % stateNames[k].size();
                rest /= stateNames[k].size();
            }
            for (int r = 0; r < ev.rowsPerState(); ++r) {
                fputs(ev.name(), out);
                for (size_t k = 0; k < stratifiers.size(); ++k) fprintf(out, "\t%s", stateNames[k][digits[k]].c_str());
                ev.printRow(out, slot, r);
                fputc('\n', out);
            }
        }
        fputc('\n', out);
    }
}

void VariantEvaluator::close() {
    if (context->mode == kModeUsage) return;
    FILE* out = fopen(outputPath.c_str(), "w");
    if (!out) {
        perror(outputPath.c_str());
        throw InvalidArgument("VariantEvaluator: failed to open output file");
    }
    // Until the last byte is known to be written, a failed run removes it.
    registerPartialOutput(outputPath);
    writeReport(out);
    // A full disk shows in the stream's error state or at the final flush.
    int err = fflush(out) != 0 || ferror(out) ? (errno ? errno : EIO) : 0;
    // The stream is closed even after a failed flush, and the earlier error is the one reported.
    if (fclose(out) != 0 && !err) err = errno;
    if (err) {
        struct stat st;
        // Only a regular file is removed; a device or pipe given as the output path stays.
        if (stat(outputPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(outputPath.c_str());
        releasePartialOutput(outputPath);
        throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", name.c_str(), outputPath.c_str(),
                                        strerror(err)));
    }
    releasePartialOutput(outputPath);
    // The caches are no longer needed once the report is complete.
    evalCaches.clear();
    compCaches.clear();
}
