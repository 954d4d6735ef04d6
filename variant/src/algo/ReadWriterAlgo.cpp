/*
 * Writes the reads that pass the output filters to a BAM or CRAM file, with engines producing
 * parts that the stage joins. The constructor parses and checks the options without opening the
 * output; init then prepares the filters, the header and the parallel writer. Each engine opens a
 * part in its init, fetches, filters and writes reads in exec or exec_no_coor, and returns the
 * part from done, which merge passes to the parallel writer. Engines use the stage's header,
 * options and filters directly, so the stage must be initialised before them and outlive them.
 */
#include "algo/ReadWriterAlgo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <strings.h>

#include "algo/OptionTable.h"
#include "base/ErrorFormat.h"
#include "base/Redact.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "readdata/BAMRead.h"
#include "readdata/CramWriter.h"
#include "readdata/IOHandle.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/filters/ReadFilterRegistry.h"
#include "readdata/ReadHeaderBuilder.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: Missing bam input", "%s: Failed to write to %s: %s\n",
              "%s: Invalid --bam_compression %s, a whole number 0-9 expected\n",
              "%s: no temporary directory for the part files\n");

static TemplateAlgoBuilder<ReadWriterAlgo> readWriterBuilder("ReadWriter", "ReadWriter");

static const OptionTable::Entry kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"output_flag_filter", 1, 0,
     "Output only reads whole flag bits in MASK match one\nlisted value: MASK:V1[,V2,V3 ...].\n"
     "Ref to \"driver --help read_flag_bits\" for read flag descr"},
    {"output_mapq_filter", 1, 0, "Filter output by mapq using min_map_qual/max_map_qual"},
    {nullptr, 0, 0, nullptr},
};

ReadWriterAlgo::ReadWriterAlgo(AlgoContext& context_, const char* name_)
    : Algo(context_, name_), outputHeader(nullptr), parallelWriter(nullptr), excludeFlags(0) {}

ReadWriterAlgo::ReadWriterAlgo(AlgoContext& context_, int argc, char** argv)
    : Algo(context_, argv[0]), outputHeader(nullptr), parallelWriter(nullptr), excludeFlags(0) {
    commandLine = makeCommandLine(context_.commandLine, argc, argv);
    OptionTable table(kOptions);
    // When this answers true, the rest is skipped and outputPath stays empty, a case outputFiles
    // allows for.
    if (usageOnly("Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options] "
                  "output.bam\n\n",
                  &table))
        return;
    int longindex = -1;
    for (;;) {
        longindex = -1;
        int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // The entries in kOptions have no short letter, so a recognised option returns 0 and is
        // named through longindex. Any other code, such as '?' for an unknown option, leaves opt
        // null and is refused.
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(name + ": unknown option");
        const char* arg = optarg ? optarg : "";
        // What takeWriterOption declines can only be one of the two filter options, as kOptions
        // lists no others. The filter is created now, so an argument it refuses ends the set-up;
        // its initialisation waits for init.
        if (!takeWriterOption(opt, arg)) {
            const bool flag = !strcmp(opt, "output_flag_filter");
            const char* filterName = flag ? "ReadFlagFilter" : "MapQualFilter";
            ReadFilter* f = nullptr;
            ReadFilterBuilder* b = ReadFilterBuilder::find(filterName);
            if (!b)
                fprintf(stderr, "Unknown ReadFilter %s\n", filterName);
            else
                f = b->create(opt, arg);
            if (!f) throw InvalidArgument(name + ": invalid " + opt + " " + arg);
            outputFilters.push_back(f);
        }
    }
    checkCompression();
    // After the last step optind is the index of the first word that is no option. For "ReadWriter
    // --bam_compression 1 out.bam", argc is 4 and optind 3, which leaves exactly the output path.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(name + ": missing output file");
    if (rest > 1) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!context_.readCache) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));
    checkCramOutput();
    modes |= 1 << kModeShardedTraversal;
}

bool ReadWriterAlgo::takeWriterOption(const char* opt, const char* arg) {
    if (!strcmp(opt, "bam_compression")) {
        writerOptions["bam_compression"] = arg;
    } else if (!strcmp(opt, "output_format")) {
        outputFormat = arg;
    } else if (!strcmp(opt, "cram_write_options")) {
        // These key=value pairs share one map with bam_compression, so the level is checked after
        // all options have been taken, not as each one arrives.
        split_to_map(arg, ",", "=", writerOptions);
    } else {
        return false;
    }
    return true;
}

void ReadWriterAlgo::checkCompression() const {
    // The writers read the level leniently ("abc" would be 0, an uncompressed
    // file; "12" the stream's default): refuse such values up front.
    auto level = writerOptions.find("bam_compression");
    if (level != writerOptions.end()) {
        const std::string& v = level->second;
        // The length and digit tests come before stoi, which would throw on empty or non-numeric
        // text. "10" passes them and is refused for being above 9, while "07" is accepted.
        if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) > 9)
            throw InvalidArgument(format_error("%s: Invalid --bam_compression %s, a whole number 0-9 expected\n",
                                               name.c_str(), v.c_str()));
    }
}

void ReadWriterAlgo::checkCramOutput() const {
    // CRAM refusals end the set-up, before any output exists.
    const size_t n = outputPath.size();
    // The format is still spelled as the user gave it, hence the comparison without case. The
    // suffix counts only when no format was given: out.cram with output_format bam skips the CRAM
    // check.
    if (!strcasecmp(outputFormat.c_str(), "cram") ||
        (outputFormat.empty() && n >= 5 && outputPath.compare(n - 5, 5, ".cram") == 0))
        CramWriteOptions::checkOutput(writerOptions, context->reference);
}

ReadWriterAlgo::~ReadWriterAlgo() {
    // After close both pointers are null and these steps do nothing; they matter for a run that
    // ends before close.
    delete parallelWriter;
    if (outputHeader) {
        bam_header_clear(outputHeader);
        free(outputHeader);
    }
    for (ReadFilter* f : outputFilters) delete f;
}

std::string ReadWriterAlgo::makeCommandLine(const std::string& driverCommandLine, int argc, char** argv) {
    static const char kShard[] = "--shard";
    std::string out;
    bool sharded = false;
    size_t pos = 0;
    // Each pass copies the text before one "--shard" and skips the option, its argument and the
    // blanks after it. "driver --shard 1:1-1000 -t 4" thus becomes "driver -t 4".
    for (;;) {
        size_t at = driverCommandLine.find(kShard, pos);
        if (at == std::string::npos) break;
        sharded = true;
        out.append(driverCommandLine, pos, at - pos);
        size_t i = at + sizeof(kShard) - 1;
        while (i < driverCommandLine.size() && driverCommandLine[i] == ' ') ++i;
        while (i < driverCommandLine.size() && driverCommandLine[i] != ' ') ++i;
        while (i < driverCommandLine.size() && driverCommandLine[i] == ' ') ++i;
        pos = i;
    }
    out.append(driverCommandLine, pos, std::string::npos);
    out += " --algo";
    // The last word is held back because it is taken to be the output path. With argv "ReadWriter
    // out.bam" and a sharded driver line, the result ends in " --algo ReadWriter
    // QUANDREL_SHARDED_BAM_OUTPUT".
    for (int i = 0; i + 1 < argc; ++i) {
        out += " ";
        out += argv[i];
    }
    if (argc > 0) {
        out += " ";
        out += sharded ? "QUANDREL_SHARDED_BAM_OUTPUT" : argv[argc - 1];
    }
    // The stage's own arguments (a known-sites URL, say) may carry
    // credentials too.
    return redact_command_line(out);
}

void ReadWriterAlgo::setCommandLine(int argc, char** argv) {
    commandLine = makeCommandLine(context->commandLine, argc, argv);
}

void ReadWriterAlgo::addProgramRecord(ReadHeaderBuilder& builder) {
    builder.addProgram("quandrel-" + name, commandLine, "");
}

void ReadWriterAlgo::init() {
    Algo::init();
    if (outputPath == "-") throw InvalidArgument(name + ": Don't support using \"-\" as output file name");
    if (!context->readCache) throw InvalidArgument(name + ": missing bam input");
    // Part files live in the run's private directory only, never beside the
    // output (where a device such as /dev/full would put them in /dev).
    if (context->tempDir.empty())
        throw InvalidArgument(format_error("%s: no temporary directory for the part files\n", name.c_str()));
    // The call to init stands left of the &&, so filters after a failed one are still initialised
    // before the throw.
    bool ok = true;
    for (ReadFilter* f : outputFilters)
        ok = f->init(context->readCache->getHeader(), context->reference, context->pool) && ok;
    if (!ok) throw RuntimeError(name + ": failed to initialize read filters");
    {
        // addProgramRecord is virtual, so a derived stage can put its own record in the header.
        // The header has to be complete here, as the parallel writer below and each engine's init
        // open their outputs with it.
        ReadHeaderBuilder builder(context->readCache->getHeader());
        addProgramRecord(builder);
        outputHeader = builder.makeBamHeader();
    }
    // The spelling is settled once, as "bam" or "cram". Engine constructors pass this string to
    // their own writers, so init must run before newEngine for the parts to match the final
    // output.
    if (!outputFormat.empty()) {
        if (!strcasecmp(outputFormat.c_str(), "bam"))
            outputFormat = "bam";
        else if (!strcasecmp(outputFormat.c_str(), "cram"))
            outputFormat = "cram";
        else
            throw InvalidArgument(name + ": Invalid output_format " + outputFormat);
    } else {
        const size_t n = outputPath.size();
        outputFormat = n >= 5 && outputPath.compare(n - 5, 5, ".cram") == 0 ? "cram" : "bam";
    }
    parallelWriter = ParallelReadWriter::create(outputPath, context->reference, writerOptions, outputFormat);
    parallelWriter->setTempDir(context->tempDir);
    parallelWriter->setThreads(context->pool);
    parallelWriter->open(outputHeader);
}

void ReadWriterAlgo::outputFiles(std::vector<std::string>& out) const {
    if (outputPath.empty() || outputPath == "-") return;
    out.push_back(outputPath);
    // An index path among the writer options replaces the derived name.
    auto it = writerOptions.find("output_index_file");
    if (it != writerOptions.end()) {
        out.push_back(it->second);
    } else {
        // This may run before init has settled outputFormat, so it applies the same rule as
        // checkCramOutput: out.cram without a format lists out.cram and out.cram.crai.
        const size_t n = outputPath.size();
        const bool cram = !strcasecmp(outputFormat.c_str(), "cram") ||
                          (outputFormat.empty() && n >= 5 && outputPath.compare(n - 5, 5, ".cram") == 0);
        out.push_back(outputPath + (cram ? ".crai" : ".bai"));
    }
}

void ReadWriterAlgo::close() {
    if (outputHeader) {
        bam_header_clear(outputHeader);
        free(outputHeader);
        outputHeader = nullptr;
    }
    if (parallelWriter) {
        // The unique_ptr takes the writer before its close is called. If that throws, the writer
        // is still freed, and the destructor finds a null pointer instead of deleting it twice.
        std::unique_ptr<ParallelReadWriter> w(parallelWriter);
        parallelWriter = nullptr;
        w->close();
    }
}

// The result is handed over to this method. One of another type is deleted here, and a null does
// no harm; ours goes to the parallel writer through its second base, ParallelReadWriter::Result.
void ReadWriterAlgo::merge(const Shard& shard, Algo::Result* result) {
    ReadWriterAlgo::Result* r = dynamic_cast<ReadWriterAlgo::Result*>(result);
    if (!r) {
        delete result;
        return;
    }
    parallelWriter->add(r);
}

Algo::Engine* ReadWriterAlgo::newEngine(const AlgoContext& context_) {
    return new Engine(context_, this);
}

void ReadWriterAlgo::getStats(Stats& stats) {
    char buf[32];
    // The size is read from the file system at the time of the call, so it covers the whole output
    // only once close has run.
    snprintf(buf, sizeof(buf), "%ld", (long)IOHandle::file_size(outputPath.c_str()));
    stats["output file size"].push_back(buf);
}

// The filters are asked in order and the first null ends the check. Their answers serve as yes or
// no; the read passed in is what comes back.
Read* ReadWriterAlgo::filterRead(Read* read) {
    for (ReadFilter* f : outputFilters)
        if (!f->filter(read)) return nullptr;
    return read;
}

// ---------------------------------------------------------------------------

ReadWriterAlgo::Engine::Engine(const AlgoContext& context_, ReadWriterAlgo* algo_)
    : Algo::Engine(context_, algo_), writer(nullptr), scratch_(nullptr) {
    writer = ReadWriter::create(algo_->outputPath, context_.reference, algo_->writerOptions, algo_->outputFormat);
}

ReadWriterAlgo::Engine::~Engine() {
    delete writer;
    if (scratch_) bam1_destroy(scratch_);
}

// The path callback holds a pointer to this engine, so the writer must not outlive it; the
// destructor deletes the writer.
void ReadWriterAlgo::Engine::init() {
    Algo::Engine::init();
    // Made only for a shard too large to be held in memory.
    writer->openPart(stage()->outputHeader, [this] { return partPath(); });
    if (context->pool) writer->setThreads(context->pool);
}

std::string ReadWriterAlgo::Engine::partPath() const {
    ReadWriterAlgo* s = stage();
    return tempfile(s->outputPath, 0);
}

// Every record from writeList passes through this hook, which a derived engine may override. The
// record can be the read's own, with const cast away, so an override must not change it in place.
int ReadWriterAlgo::Engine::writeRead(bam1_t* b) {
    return writer->write(b);
}

void ReadWriterAlgo::Engine::writeList(Locus lowerBound, bool bounded) {
    ReadWriterAlgo* s = stage();
    // One record is made at first use and serves all later reads, so its content holds only until
    // the next toBam.
    if (!scratch_) scratch_ = bam1_init();
    const bool asGiven = writer->writesRecordsAsGiven();
    for (Read* r : reads_) {
        // Only null or not counts here: the code below writes r itself, whatever read an override
        // of filterRead returns.
        if (!s->filterRead(r)) continue;
        // A fetch returns reads that overlap the step, including some that start before it. With a
        // bound of 1000, a read from 950 to 1050 is skipped here, or it would be written again
        // after the step that owns its start.
        if (bounded && (uint32_t)r->pos < lowerBound) continue;
        // A read's own record goes out uncopied where the copy would differ
        // in nothing the writer reads.
        const BAMRead* br = asGiven ? bamReadOf(r) : nullptr;
        bam1_t* b = br ? const_cast<bam1_t*>(br->recordWithoutPg()) : nullptr;
        // Reads without a usable record of their own, or a writer that needs changes, take this
        // path and are rebuilt in scratch_.
        if (!b) {
            r->toBam(scratch_);
            b = scratch_;
        }
        if (writeRead(b) < 0)
            throw RuntimeError(format_error("%s: Failed to write to %s: %s\n", s->name.c_str(), s->outputPath.c_str(),
                                            writer->errorText()));
    }
    // The list nodes go back to the cache for its next fetch.
    if (context->readCache)
        context->readCache->giveBack(reads_);
    else
        reads_.clear();
}

Locus ReadWriterAlgo::writeLowerBound(const Shard& shard, Locus lower) { return stepMinStart(shard, lower); }

void ReadWriterAlgo::Engine::exec(Locus begin, Locus end_) {
    // Function statics are looked up on the first call and shared by all engines; C++ makes their
    // initialisation thread-safe.
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* writeTimer = TimerStats::lookup("write");
    start = end_;
    const Locus lower = stepMinStart(context->shard, begin);
    reads_.clear();
    {
        ScopedTimer t(fetchTimer);
        // The step with the contig's last base also takes the reads placed
        // past its end: every input record reaches the output.
        const bool last = context->contig && end_ >= context->contig->length;
        context->readCache->fetch(begin, last ? Interval::kContigEnd : end_, stage()->excludeFlags, reads_);
    }
    ScopedTimer t(writeTimer);
    writeList(lower, true);
}

void ReadWriterAlgo::Engine::exec_no_coor() {
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* writeTimer = TimerStats::lookup("write");
    reads_.clear();
    {
        ScopedTimer t(fetchTimer);
        context->readCache->fetchAll(stage()->excludeFlags, reads_);
    }
    ScopedTimer t(writeTimer);
    // Reads without coordinates have no start to compare, so the bound is switched off and the 0
    // is not used.
    writeList(0, false);
}

Algo::Result* ReadWriterAlgo::Engine::done() {
    ReadWriterAlgo* s = stage();
    // The part must be finished before its path and index data are collected below, since writing
    // errors can still surface at this point.
    if (writer->doneBam() < 0)
        throw RuntimeError(format_error("%s: Failed to write to %s: %s\n", s->name.c_str(), writer->path.c_str(),
                                        writer->errorText()));
    // The index data is taken out of the writer and travels with the part's path in the Result,
    // which the caller owns until it reaches merge.
    return new ReadWriterAlgo::Result(writer->currentPath, writer->takeIndexData());
}
