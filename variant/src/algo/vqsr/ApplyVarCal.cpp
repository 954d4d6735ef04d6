/*
 * Applies recalibration models to the calls of an input VCF and writes the result as a new VCF.
 * The constructor turns the options into models; init() loads them, opens the input cache and the
 * output, and writes a header merged from the input, the recalibration files and the models.
 * Engines then work on copies of the writer, cache and models, so they must be created after
 * init(). Each engine writes its shard to a temporary file and passes the path through done() to
 * merge(), which feeds it to the shared writer that close() finishes.
 */
#include "algo/vqsr/ApplyVarCal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "algo/OptionTable.h"
#include "algo/vqsr/VarCalData.h"
#include "base/ErrorFormat.h"
#include "base/FileReaper.h"
#include "base/PartialOutput.h"
#include "base/Redact.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"

#ifndef QUANDREL_VERSION
#define QUANDREL_VERSION "unknown"
#endif

ERROR_FORMATS("%s: Missing reference", "%s: Failed to parse recal model \"%s\"\n", "%s: Failed to parse recal model\n",
              "%s: Duplicated vqsr model for var_type %s\n",
              "%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
              "%s: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, vqslod_cutoff] "
              "are exclusive\n",
              "%s: Failed to load vqsr model\n", "%s: No #CHROM line in the header of %s\n");

static TemplateAlgoBuilder<ApplyVarCal> applyVarCalBuilder("ApplyVarCal", "VarCal");

namespace {

const OptionTable::Entry kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"recal", 1, 0, "Recalibration file, output from algo VarCal "},
    {"vqsr_model", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches file, output from algo VarCal"},
    {"sensitivity", 1, 0, "Truth sensitivity level"},
    {"vqslod_cutoff", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

bool startsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// The header lines of a VCF up to its "#CHROM" line, handed to take (the
// line with its line feed); the "#CHROM" line is returned. A header that
// ends without one fails: its lines would be lost.
template <class Take>
std::string readHeader(const std::string& stage, const std::string& path, Take take) {
    std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(path.c_str(), "r"));
    if (!in) throw RuntimeError(stage + ": Failed to open file " + path + ", " + strerror(errno));
    char* buf = nullptr;
    size_t cap = 0;
    // The owner holds the address of buf rather than its value, so it frees whichever buffer
    // getline() left there, also when an exception leaves the loop.
    std::unique_ptr<char*, void (*)(char**)> owner(&buf, [](char** p) { free(*p); });
    std::string chrom;
    for (;;) {
        const ssize_t n = IOHandle::getline(in.get(), &buf, &cap);
        if (n < 0)
            throw RuntimeError(stage + ": Failed to read from file " + path + ", " +
                               (in->error() ? in->strerror() : "read error"));
        // Zero means the end of the input and a negative value a failure, so a header that simply
        // stops gets as far as the check for an empty chrom below.
        if (n == 0) break;
        std::string line(buf, size_t(n));
        // Callers join the lines into one header, so a last line without a line feed gets one
        // here.
        if (line.back() != '\n') line += '\n';
        if (startsWith(buf, "#CHROM")) {
            chrom.swap(line);
            break;
        }
        take(line);
    }
    if (in->error()) throw RuntimeError(stage + ": " + in->strerror());
    in->close();
    if (chrom.empty())
        throw RuntimeError(format_error("%s: No #CHROM line in the header of %s\n", stage.c_str(), path.c_str()));
    return chrom;
}

}  // namespace

std::string headerLineId(const std::string& line) {
    const size_t at = line.find("=<");
    if (at == std::string::npos) return "";
    std::string body = line.substr(at + 2);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    // Only the fields remain now: "##INFO=<ID=DP,Number=1>" has become "ID=DP,Number=1".
    if (!body.empty() && body.back() == '>') body.pop_back();
    bool quoted = false;
    size_t fieldStart = 0;
    // The index runs one past the last character, so the last field is closed like the others. For
    // "ID=DP,Number=1" the comma at 5 ends the first field, and substr(3, 2) gives "DP".
    for (size_t i = 0; i <= body.size(); ++i) {
        if (i == body.size() || (body[i] == ',' && !quoted)) {
            if (body.compare(fieldStart, 3, "ID=") == 0) return body.substr(fieldStart + 3, i - fieldStart - 3);
            fieldStart = i + 1;
        } else if (body[i] == '"' && (i == fieldStart || body[i - 1] != '\\')) {
            // A quote preceded by a backslash belongs to the quoted text and does not get here, so
            // commas after it still count as quoted.
            quoted = !quoted;
        }
    }
    return "";
}

ApplyVarCal::ApplyVarCal(AlgoContext& context_, int argc, char** argv) : Algo(context_, argv[0]) {
    modes = 1 << kModeTraversal;
    OptionTable table(kOptions);
    // This return leaves models empty and writer null, which close() checks for.
    if (usageOnly("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                  "         --recal recal.vcf --sensitivity 99 \\\n"
                  "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n",
                  &table))
        return;
    // The algorithm's own name comes from argv[0], so the text after "--algo" reads as it would on
    // a command line. commandLineRecord() does the quoting later.
    commandLine = context_.commandLine + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    parseOptions(argc, argv);
    // parseOptions() has made sure that exactly one argument is left after the options, so this
    // index is valid.
    outputPath = argv[optind];
    context_.reference->getContigs(contigs, contigIndex);
    GenomeIndex::Param param;
    param.format = "vcf";
    writer.reset(new VCFWriter(name.c_str(), param));
}

// Gathers the single-model options in plain and builds their model only after the loop, so their
// order does not matter. Each --vqsr_model becomes a model at once and is checked against the
// earlier ones.
void ApplyVarCal::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    const std::string& n = name;
    std::map<std::string, std::string> plain;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // The short form arrives as its character and the long-only options as 0, with their name
        // found through longindex; other codes leave opt null and are rejected.
        const char* opt = c == 'v' ? "vcf" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(n + ": unknown option");
        const char* arg = optarg ? optarg : "";
        const std::string o = opt;
        if (o == "vcf") {
            vcfPath = arg;
            if (!checkVcfFileContigs(context->reference, arg, true))
                throw InvalidArgument(n + ": Contigs in vcf " + arg + " are not compatible with reference");
        } else if (o == "var_type" || o == "recal" || o == "tranches_file" || o == "sensitivity" ||
                   o == "vqslod_cutoff") {
            // A repeated option replaces its earlier value.
            plain[o] = arg;
        } else if (o == "vqsr_model") {
            std::unique_ptr<VqsrModel> m(new VqsrModel("recal_mode"));
            std::map<std::string, std::string> settings;
            split_to_map(arg, ",", "=", settings);
            if (!m->parseSettings(settings))
                throw InvalidArgument(format_error("%s: Failed to parse recal model \"%s\"\n", n.c_str(), arg));
            m->name = "vqsl_model_" + m->varTypeText();
            for (const auto& earlier : models) {
                // Equal masks are duplicates, and masks that share only some bits conflict, such
                // as SNP alone beside one holding both SNP and INDEL. Both must fail, because
                // exec() applies every model whose mask matches and would recalibrate a record
                // twice.
                if (earlier->varTypeMask == m->varTypeMask)
                    throw InvalidArgument(format_error("%s: Duplicated vqsr model for var_type %s\n", n.c_str(),
                                                       m->varTypeText().c_str()));
                if (earlier->varTypeMask & m->varTypeMask)
                    throw InvalidArgument(format_error(
                        "%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
                        n.c_str(), m->varTypeText().c_str(), earlier->varTypeText().c_str()));
            }
            models.push_back(std::move(m));
        } else if (o == "ignore_input_filters") {
            // In a VCF, "." stands for an absent FILTER value and is no filter name, so it is not
            // added.
            for (const std::string& piece : split_by_char(arg, ','))
                if (piece != ".") ignoredFilters.insert(piece);
        } else {
            throw InvalidArgument(n + ": unknown option");
        }
    }
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(n + ": missing output file");
    if (rest > 1) throw InvalidArgument(n + ": extra argument after output");
    if (!context->reference) throw InvalidArgument(format_error("%s: Missing reference", n.c_str()));
    if (vcfPath.empty()) throw InvalidArgument(n + ": missing input vcf file");
    if (models.empty()) {
        std::unique_ptr<VqsrModel> m(new VqsrModel(n));
        // The default is filled in only on this path, so for the exclusivity check below plain
        // holds just what the user gave.
        if (!plain.count("var_type")) plain["var_type"] = "SNP";
        if (!m->parseSettings(plain))
            throw InvalidArgument(format_error("%s: Failed to parse recal model\n", n.c_str()));
        models.push_back(std::move(m));
    } else if (!plain.empty()) {
        throw InvalidArgument(format_error(
            "%s: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, vqslod_cutoff] "
            "are exclusive\n",
            n.c_str()));
    }
}

ApplyVarCal::~ApplyVarCal() = default;

void ApplyVarCal::outputFiles(std::vector<std::string>& out) const {
    // An output of "-" names no file, so there is nothing to list.
    if (!outputPath.empty() && outputPath != "-") out.push_back(outputPath);
}

void ApplyVarCal::inputFiles(std::vector<std::string>& in) const {
    if (!vcfPath.empty()) in.push_back(vcfPath);
    for (const auto& m : models) {
        if (!m->recalPath.empty()) in.push_back(m->recalPath);
        if (!m->tranchesPath.empty()) in.push_back(m->tranchesPath);
    }
}

void ApplyVarCal::init() {
    Algo::init();
    if (modes & (1 << kModeUsage)) return;
    inputCache.reset(new VCFCache(vcfPath.c_str(), GenomeIndex::Param()));
    // Loading comes before the output is opened, so a model that cannot be loaded stops the run
    // without touching the output path.
    for (auto& m : models)
        if (!m->load()) throw InvalidArgument(format_error("%s: Failed to load vqsr model\n", m->name.c_str()));
    writer->open(outputPath.c_str());
    // The registration lasts until close() has closed the writer; "-" has no file to register.
    if (outputPath != "-") registerPartialOutput(outputPath);
    if (writer->index) writer->index->setContigs(contigs);
    writeHeader();
}

std::string ApplyVarCal::commandLineRecord() const {
    // The UTC time takes 20 characters with a four-digit year, which fits with its terminator.
    char date[32];
    const time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(date, sizeof date, "%FT%TZ", &tmv);
    // Recalibration paths may carry credentials, and a quote in an argument
    // must not end the quoted value.
    return "##QuandrelCommandLine." + name + "=<ID=" + name + ",Version=\"" QUANDREL_VERSION "\",Date=\"" + date +
           "\",CommandLine=" + quoted_command_line(commandLine) + ">\n";
}

void ApplyVarCal::writeHeader() {
    // Both maps are keyed by header ID, and emplace() keeps the first line for an ID, so the
    // filling order sets the precedence: earlier models win over later ones, and the models' INFO
    // and FILTER lines win over the input's.
    std::map<std::string, std::string> filterLines, infoLines;
    std::vector<std::string> commandLines;
    for (const auto& m : models) {
        readHeader(name, m->recalPath, [&](const std::string& line) {
            if (startsWith(line.c_str(), "##INFO"))
                infoLines.emplace(headerLineId(line), line);
            else if (startsWith(line.c_str(), "##QuandrelCommandLine"))
                commandLines.push_back(line);
        });
    }
    for (const auto& m : models)
        for (const std::string& line : m->filterHeaderLines()) filterLines.emplace(headerLineId(line), line);
    // This run's record goes last, after those carried over from the recalibration files.
    commandLines.push_back(commandLineRecord());

    std::string out;
    // inBlock turns on at the input's first command line, and the first other line after that
    // places ours in front of itself. If the input has no such line, or its block runs up to
    // "#CHROM", they are placed after the loop instead.
    bool inBlock = false, placed = false;
    auto placeCommandLines = [&] {
        for (const std::string& l : commandLines) out += l;
        placed = true;
    };
    const std::string chrom = readHeader(name, vcfPath, [&](const std::string& line) {
        const bool commandLine = line.find("CommandLine.") != std::string::npos;
        // The stage's lines follow the input's own block of command lines.
        if (inBlock && !placed && !commandLine) placeCommandLines();
        if (startsWith(line.c_str(), "##INFO")) {
            infoLines.emplace(headerLineId(line), line);
        } else if (startsWith(line.c_str(), "##FILTER")) {
            filterLines.emplace(headerLineId(line), line);
        } else {
            if (commandLine) inBlock = true;
            out += line;
        }
    });
    // These lines were held back from out, so they come after the input's other header lines,
    // sorted by ID as the maps iterate.
    for (const auto& l : filterLines) out += l.second;
    for (const auto& l : infoLines) out += l.second;
    if (!placed) placeCommandLines();
    out += chrom;
    writer->output->write(out.data(), out.size());
    writer->checkOutput();
}

Algo::Engine* ApplyVarCal::newEngine(const AlgoContext& context) { return new Engine(context, this); }

// Takes ownership of the result that Engine::done() released; a null result adds nothing to the
// output.
void ApplyVarCal::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    writer->mergeTempFile(r.get(), r->shardPath.c_str());
    // The temporary file is given up only after its contents were merged; close() waits for the
    // pending removals.
    removeFileLater(r->shardPath);
}

void ApplyVarCal::close() {
    inputCache.reset();
    models.clear();
    // A second call, or one on an object that never got a writer, ends here.
    if (!writer) return;
    writer->close();
    writer.reset();
    waitForFileRemovals();
    // Released last, so an exception while closing the writer leaves the output registered as
    // partial.
    if (outputPath != "-") releasePartialOutput(outputPath);
}

void ApplyVarCal::getStats(Stats& stats) {
    stats["output file size"].push_back(std::to_string(long(IOHandle::file_size(outputPath.c_str()))));
}

// ---- engine ----

ApplyVarCal::Engine::Engine(const AlgoContext& context, ApplyVarCal* stage)
    : Algo::Engine(context, stage), stage_(stage) {
    writer_.reset(stage->writer->clone());
    // Without an input cache input_ stays null, and exec() then does nothing.
    if (stage->inputCache) input_.reset(new VCFCache(*stage->inputCache));
    for (const auto& m : stage->models) models_.push_back(m->clone());
}

ApplyVarCal::Engine::~Engine() = default;

void ApplyVarCal::Engine::init() {
    Algo::Engine::init();
    const std::string& out = stage_->outputPath;
    // The temporary name is based on the output path; for "-" it is based on "stdout" and the
    // process ID instead, such as stdout1234.
    shardPath_ = tempfile(out == "-" ? "stdout" + std::to_string(getpid()) : out, 0);
    writer_->open(shardPath_.c_str());
    // Paired with endContig() in done(): an engine handles one contig, that of its shard.
    writer_->beginContig(context->shard.contig);
    if (input_) input_->setContig(context->shard.contig);
}

void ApplyVarCal::Engine::exec(Locus begin, Locus end) {
    static TimerStats* fetchTimer = TimerStats::lookup("fetch_db");
    start = end;  // no reads wanted
    records_.clear();
    if (!input_) return;
    ScopedTimer timer(fetchTimer);
    input_->advance(begin, end);
    input_->fetch(begin, end, records_);
    // Without records there is nothing to score, so the models need not fetch their data for this
    // span.
    if (records_.empty()) return;
    const char* contig = context->shard.contig;
    for (auto& m : models_) m->fetch(contig, begin, end);
    // Steps are half-open, so each record is written by the step holding its start: for 100 to
    // 200, a record at 100 is written here and one at 200 is left to the next step.
    for (const VCFCache::Event* ev : records_) {
        // A record that began in an earlier step was written there.
        if (ev->pos < int32_t(begin) || ev->pos >= int32_t(end)) continue;
        record_.parse(ev);
        // A record without a variant class fits no model, so it goes out with asRead set and is
        // not scored.
        if (!record_.varClass) {
            writeRecord(true);
            continue;
        }
        // Records held back by a filter that is not ignored are still written below, only without
        // being scored.
        if (passesFilters(ev->filter(), &stage_->ignoredFilters)) {
            // SNPs, MNPs and their mixtures go to the SNP model.
            const int bit = record_.varClass & 2 ? kVarTypeINDEL : kVarTypeSNP;
            // The masks do not overlap, so at most one model applies. An indel record in a run
            // with only an SNP model is written without a score.
            for (auto& m : models_)
                if (m->varTypeMask & bit) m->apply(record_);
        }
        writeRecord(false);
    }
}

void ApplyVarCal::Engine::writeRecord(bool asRead) {
    // The guard must outlive the write, so that the record's bytes are put out between its
    // construction and its destruction.
    VCFWriter::RecordGuard guard(writer_.get(), uint32_t(record_.event->pos), uint32_t(record_.event->end));
    record_.write(writer_->output, asRead);
}

Algo::Result* ApplyVarCal::Engine::done() {
    std::unique_ptr<Result> r(new Result);
    r->shardPath = shardPath_;
    // The result is also a VCFWriter::Result, so the writer can fill in its part for
    // mergeTempFile(). This precedes close(), while the shard's file is still open.
    writer_->endContig(r.get());
    writer_->close();
    return r.release();
}
