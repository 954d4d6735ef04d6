/*
 * Sets up, runs and finishes one deduplication stage, whose options choose between a first pass
 * handed whole to a LocusCollector, a pass driven by read-name lists, a merge of metrics files and
 * a pass driven by score-info files. The constructor parses argv into members and into argument
 * lists for the collector and the writer; setUpTraversal then adds the rna and UMI settings from
 * the score-info header. During the run, merge folds shard results into the shared counters and
 * outputs, and deleteEngine folds in UMI state under mutex_. close writes the side outputs first
 * and closes the writer last.
 */
#include "algo/dedup/Dedup.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/ReadWriterAlgo.h"
#include "algo/dedup/CellBarcodeCounts.h"
#include "algo/dedup/LocusCollector.h"
#include "algo/umi/BarcodeEccModel.h"
#include "algo/umi/UmiContext.h"
#include "base/ErrorFormat.h"
#include "base/FileReaper.h"
#include "base/Logger.h"
#include "base/PartialOutput.h"
#include "base/Redact.h"
#include "base/StringUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/GenomeIndex.h"
#include "readdata/IOHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/filters/LargeSpanRawReadFilter.h"
#include "readdata/filters/ReadFilterRegistry.h"
#include "readdata/filters/StringMdbSet.h"

ERROR_FORMATS("%s: interval not supported.", "%s: invalid option %s", "%s: unknown function %s",
              "%s: missing output file", "%s: extra argument after output", "%s: invalid pass1 only options:%s",
              "%s: --output_dup_read_name cannot be combined with %s", "%s: Missing bam input",
              "%s: --merge must not have input reference or bam files", "%s: missing score_info file",
              "%s: unknown option %s", "%s: no partial files for merge",
              "%s: dup by read name and consensus mode are exclusive\n", "%s: Missing reference",
              "%s: Failed to load barcode superlist file %s\n",
              "%s: cell_barcode_counts requires positive cell_barcode_len and umi_len",
              "%s: cannot open file %s, %s", "%s: Cannot open files %s", "Failed to open file %s: %s\n",
              "Failed to write to file %s, %s\n", "%s: Failed to write to file %s, %s",
              "%s: cannot write output file %s: %s");

static TemplateAlgoBuilder<Dedup> dedupBuilder("Dedup", "Dedup");

namespace {

Logger logger("Dedup");

// A name added here also needs a branch in the constructor's loop, which has no final else: a
// parsed option without a branch is dropped silently. The all-null entry ends the table.
const OptionTable::Entry kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"clip", 1, 0, nullptr},
    {"fun", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"metrics", 1, 0, "Output dedup metrics file"},
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance (default: 100)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"optical_dup_histogram", 0, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, nullptr},
    {"fixisize", 0, 0, nullptr},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector"},
    {"output_dup_read_name", 0, 0, "Output duplicated read name in output"},
    {"dup_read_name", 1, 0, "Input file for duplicated read name"},
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "umi tag name (default: \"\")"},
    {"umi_ecc_dist", 1, 0, "umi error correction edit distance (default: 1)"},
    {"umi_ecc_lev_dist", 1, 0, "umi error correction Levenshtein edit distance (default: 0)"},
    {"umi_min_reads", 1, 0, nullptr},
    {"umi_group_size_tag", 1, 0, nullptr},
    {"umi_min_base_qual", 1, 0, nullptr},
    {"umi_polish_sc", 1, 0, nullptr},
    {"cell_barcode_len", 1, 0, "uncorrected cell barcode length"},
    {"umi_len", 1, 0, "corrected umi length"},
    {"cell_barcode_counts", 1, 0, "cell barcode counts file"},
    {"cell_barcode_superlist", 1, 0, "cell barcode superlist file"},
    {"debug", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {"rna", 0, 0, nullptr},
    {"single_ended", 0, 0, nullptr},
    {"coord_tol", 1, 0, "alignment coordinate tolerance (default: 0)"},
    {"coord_end5_only", 0, 0, nullptr},
    {"step_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// These reach the collector through collectorArgs and are refused unless the function is
// score_info. The error message lists them in this order, each once, however they were given.
const char* const kPass1Only[] = {"score_info_reduce", "block_size", "rna", "single_ended",
                                  "coord_tol", "coord_end5_only", "step_size"};

bool isPass1Only(const char* opt) {
    for (const char* p : kPass1Only)
        if (!strcmp(p, opt)) return true;
    return false;
}

bool isUmiOption(const char* opt) {
    // umi_len is left out so that it reaches its own branch in the constructor, where it sets the
    // length used to split barcodes. The other umi_ options go to the collector and are refused in
    // a run over reads.
    return !strcmp(opt, "consensus") || (!strncmp(opt, "umi_", 4) && strcmp(opt, "umi_len") != 0);
}

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string unquote(const char* v) {
    // Null gives an empty string. One enclosing pair of quotes is taken off; a lone quote
    // character stays, as the size test keeps it from counting as both ends.
    std::string s = v ? v : "";
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

bool isRegular(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Outputs written at the end of the run are checked at set-up, so that a
// path that cannot be written fails before the walk rather than after it.
void checkWritable(const std::string& stage, const std::string& path) {
    if (path.empty()) return;
    const size_t slash = path.find_last_of('/');
    // Keeping the slash makes a file in the root directory work: "/m.txt" gives "/", "out/m.txt"
    // gives "out/", and a bare "m.txt" gives ".". The directory matters only when the file does
    // not exist yet, since creating it needs write access there.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const bool exists = access(path.c_str(), F_OK) == 0;
    if ((exists && access(path.c_str(), W_OK) != 0) || (!exists && access(dir.c_str(), W_OK) != 0))
        throw InvalidArgument(
            format_error("%s: cannot write output file %s: %s", stage.c_str(), path.c_str(), strerror(errno)));
}

} // namespace

Dedup::Dedup(AlgoContext& context_, int argc, char** argv) : Algo(context_, argc > 0 ? argv[0] : "Dedup") {
    pthread_mutex_init(&mutex_, nullptr);
    const char* n = name.c_str();
    if (context_.intervals) throw InvalidArgument(format_error("%s: interval not supported.", n));
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s --score_info "
                  "score.txt[.gz] [algo_options] output.bam\n\n",
                  &table))
        return;
    // Before getopt permutes argv.
    commandLine = redact_command_line(ReadWriterAlgo::makeCommandLine(context_.commandLine, argc, argv));

    // Defaults go in before the loop so that an option given on the command line replaces them.
    params.pair_start_dist_thr = 600;
    params.clip = 1;
    std::vector<std::string> forwarded;
    std::string fun;
    bool funFixmate = false;
    std::set<std::string> pass1Seen;
    // Both lists are later handed over as argv arrays, whose element 0 is the program name, so the
    // stage name has to come first.
    writerArgs.push_back(name);
    collectorArgs.push_back(name);
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) {
            // optind already points past the argument just read, hence the step back; the bounds
            // test covers the case where there is nothing to name.
            const char* bad = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
            throw InvalidArgument(format_error("%s: invalid option %s", n, bad));
        }
        const char* a = optarg ? optarg : "";
        const std::string o = opt;
        // Repeats the option for the collector in command-line order, the value as an element of
        // its own. Nothing is forwarded yet: the list is used only when the function turns out to
        // be score_info.
        auto pass1 = [&]() {
            collectorArgs.push_back("--" + o);
            if (optarg) collectorArgs.push_back(a);
        };
        if (o == "bam_compression" || o == "output_format" || o == "cram_write_options") {
            writerArgs.push_back("--" + o);
            writerArgs.push_back(a);
        } else if (o == "clip") {
            params.clip = (int32_t)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "fun") {
            pass1();
            if (!strcmp(a, "dedup"))
                function = kDedupMark;
            else if (!strcmp(a, "fixmate"))
                function = kDedupFixmate, funFixmate = true;
            else if (!strcmp(a, "score_info"))
                function = kDedupScoreInfo;
            else
                throw InvalidArgument(format_error("%s: unknown function %s", n, a));
        } else if (o == "merge") {
            merging = true;
        } else if (o == "metrics") {
            metricsPath = a;
        } else if (o == "optical_dup_pix_dist") {
            opticalDist = (int)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "pair_start_dist_thr") {
            pass1();
            params.pair_start_dist_thr = (int32_t)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "readahead" || o == "readbehind") {
            pass1();
            // The window sums are 32-bit: a larger value would wrap and no
            // read would ever be written.
            const int32_t v = (int32_t)dedupDecimalOption(name, opt, a, LocusCollector::kMaxWindow - 1);
            (o == "readahead" ? params.readahead : params.readbehind) = v;
        } else if (o == "optical_dup_histogram") {
            opticalHistogram = 1;
        } else if (o == "rmdup") {
            rmdup = 1;
        } else if (o == "fixmate") {
            fixmate |= 1;
        } else if (o == "fixisize") {
            fixisize = 1;
        } else if (o == "score_info") {
            scoreInfoPaths.push_back(a);
        } else if (o == "output_dup_read_name") {
            outputDupReadName = true;
            params.nameTieBreak = 1;
        } else if (o == "dup_read_name") {
            dupReadNameFiles.push_back(a);
        } else if (isUmiOption(opt)) {
            pass1();
            umiOptions[o] = a;
        } else if (o == "cell_barcode_len") {
            cellBarcodeLen = (int)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "umi_len") {
            umiLen = (int)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (o == "cell_barcode_counts") {
            barcodeCountsPath = a;
        } else if (o == "cell_barcode_superlist") {
            barcodeSuperlistPath = a;
        } else if (o == "debug") {
            pass1();
            debug = (int)dedupDecimalOption(name, opt, a, INT32_MAX);
        } else if (isPass1Only(opt)) {
            pass1();
            pass1Seen.insert(o);
        }
    }
    for (const char* p : kPass1Only)
        if (pass1Seen.count(p)) pass1Only.push_back(p);
    // fixmate holds two bits: 1 from --fixmate and 2 from --fun fixmate, so both together add 3.
    // Adding the 2 after the loop, from a flag, keeps a repeated --fun fixmate from adding it
    // twice.
    if (funFixmate) fixmate += 2;
    // Done after the loop so that a read-name list wins over --fun wherever the two stand on the
    // command line.
    if (!dupReadNameFiles.empty()) function = kDedupReadName;
    // Needs the final fixmate value, so it stays below the line that adds 2. With either bit set
    // the mask loses 0x204: 0x20B04 becomes 0x20900.
    markMask = fixmate ? 0x20900 : 0x20B04;
    // Writing names instead of reads leaves no writer for the functions that
    // write reads.
    if (outputDupReadName && !dupReadNameFiles.empty())
        throw InvalidArgument(format_error("%s: --output_dup_read_name cannot be combined with %s", n, "--dup_read_name"));
    if (outputDupReadName && funFixmate)
        throw InvalidArgument(format_error("%s: --output_dup_read_name cannot be combined with %s", n, "--fun fixmate"));

    // Parsing has moved the non-option arguments to the end, so they start at optind. One is
    // expected, the output; only a merge may have more, the partial files that follow it.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", n));
    if (rest > 1 && !merging) throw InvalidArgument(format_error("%s: extra argument after output", n));
    for (int i = optind; i < argc; ++i) {
        // The positional arguments go in last, which makes writerArgs.back() the output path in a
        // run over reads. setUpTraversal and setUpUmi rely on that, so nothing may be appended to
        // writerArgs after this loop.
        writerArgs.push_back(argv[i]);
        collectorArgs.push_back(argv[i]);
    }
    modes |= 1u << kModeShardedTraversal | 1u << kModeNonTraversal;

    // The collector does its own parsing and checks, so this branch returns before the test that
    // refuses the pass 1 options. args points into the strings of collectorArgs, a member, and
    // ends in a null as argv does. The collector's params are copied back so that this object
    // holds the values it settled on.
    if (function == kDedupScoreInfo) {
        std::vector<char*> args;
        for (std::string& s : collectorArgs) args.push_back(&s[0]);
        args.push_back(nullptr);
        collector.reset(new LocusCollector(context_, (int)collectorArgs.size(), args.data()));
        params = collector->params;
        collector->commandLine = commandLine;
        return;
    }
    if (!pass1Only.empty()) {
        std::string list;
        for (const std::string& p : pass1Only) list += " --" + p;
        throw InvalidArgument(format_error("%s: invalid pass1 only options:%s", n, list.c_str()));
    }
    if (context_.mode == kModeNonTraversal) {
        if (!merging) throw InvalidArgument(format_error("%s: Missing bam input", n));
        // In a merge the first positional argument is the metrics output and replaces any
        // --metrics value: "--merge out.txt a.txt b.txt" reads a.txt and b.txt and writes out.txt.
        // The parts are summed here already; close only writes the result.
        metricsPath = argv[optind];
        for (int i = optind + 1; i < argc; ++i) mergeParts.push_back(argv[i]);
        if (mergeParts.empty()) throw InvalidArgument(format_error("%s: no partial files for merge", n));
        mergeMetrics(mergeParts);
        return;
    }
    setUpTraversal(context_);
}

void Dedup::setUpTraversal(AlgoContext& context_) {
    const char* n = name.c_str();
    if (merging) throw InvalidArgument(format_error("%s: --merge must not have input reference or bam files", n));
    if (!context_.readCache) throw InvalidArgument(format_error("%s: Missing bam input", n));
    // A missing or zero window falls back to 600 ahead and twice the readahead behind, so no
    // options give 600 and 1200, and --readahead 100 alone gives 100 and 200. The rna settings of
    // the score-info header may replace both later.
    if (params.readahead < 1) params.readahead = 600;
    if (params.readbehind < 1) params.readbehind = 2 * params.readahead;
    buildLibraryIndex(*context_.readCache->getHeader(), rgLibrary, libraryNames, libraryByName);
    // At least one library must exist: stats and hists are sized from this list, and a header that
    // names none still needs a slot to count in.
    if (libraryNames.empty()) libraryNames.push_back("");
    if (function != kDedupReadName && scoreInfoPaths.empty())
        throw InvalidArgument(format_error("%s: missing score_info file", n));
    // Without a metrics file, or when working from read-name lists, the distance becomes -1 even
    // if --optical_dup_pix_dist was given.
    if (metricsPath.empty() || function == kDedupReadName) opticalDist = -1;
    for (const std::string& p : scoreInfoPaths) scoreInfo.emplace_back(new VCFCache(p.c_str(), GenomeIndex::Param()));
    stats.assign(libraryNames.size(), LibraryDupStat(DS_COUNT, 0));
    hists.assign(libraryNames.size(), Histogram());
    // UMI settings for this pass come from the score-info header, as read by setUpUmi, so giving
    // them here is an error that names one of them.
    if (!umiOptions.empty())
        throw InvalidArgument(format_error("%s: unknown option %s", n, umiOptions.begin()->first.c_str()));
    if (!barcodeCountsPath.empty() && (cellBarcodeLen <= 0 || umiLen <= 0))
        throw InvalidArgument(format_error("%s: cell_barcode_counts requires positive cell_barcode_len and umi_len", n));

    VCFHeader header;
    // Only the first score-info file's header is read. With no such file the header stays empty
    // and the look-ups below find nothing, leaving just this run's command line.
    if (!scoreInfo.empty()) scoreInfo[0]->readHeader(header);
    if (outputDupReadName) {
        // No writer is created in this case, so every later use of writer has to test it first.
        namesPath = writerArgs.back();
    } else {
        std::vector<char*> args;
        for (std::string& s : writerArgs) args.push_back(&s[0]);
        args.push_back(nullptr);
        writer.reset(new ReadWriterAlgo(context_, (int)writerArgs.size(), args.data()));
        // The @PG line tells how the score-info file was made, then this run.
        std::string pg;
        // With "a" stored for Dedup and "b" for LocusCollector, pg becomes a;b and the writer gets
        // a;b followed by a semicolon and this command. pos goes back to 0 so that the second
        // search also starts at the top. The whole text is redacted again because the parts from
        // the file have not been through it here.
        size_t pos = 0;
        if (const VCFHeader::Item* it = header.findItem("QuandrelCommandLine.Dedup", "Dedup", pos))
            if (const char* v = it->get("CommandLine")) pg = unquote(v);
        pos = 0;
        if (const VCFHeader::Item* it = header.findItem("QuandrelCommandLine.LocusCollector", "LocusCollector", pos))
            if (const char* v = it->get("CommandLine")) pg += (pg.empty() ? "" : ";") + unquote(v);
        writer->commandLine = redact_command_line(pg.empty() ? commandLine : pg + ";" + commandLine);
    }
    checkWritable(name, metricsPath);
    checkWritable(name, barcodeCountsPath);
    if (function == kDedupReadName) {
        // A list that cannot be read fails before any output exists.
        std::string joined;
        bool ok = true;
        // The loop goes on after an unreadable file so that the message names the whole list. This
        // mode then returns early, as it needs neither the score-info header nor engineParams.
        for (const std::string& p : dupReadNameFiles) {
            joined += (joined.empty() ? "" : "|") + p;
            ok = ok && access(p.c_str(), R_OK) == 0;
        }
        if (!ok) throw InvalidArgument(format_error("%s: Cannot open files %s", n, joined.c_str()));
        return;
    }
    // This may change params through the rna settings, so the copy for the engines is taken only
    // afterwards; the other way round they would run with the old windows.
    readScoreInfoHeader(context_);
    engineParams.reset(new DedupParams(params));
}

void Dedup::readScoreInfoHeader(AlgoContext& context_) {
    VCFHeader header;
    scoreInfo[0]->readHeader(header);
    size_t pos = 0;
    const bool consensus = has_consensus_model(header);
    const char* umiLine = header.getValue("umi_options", pos);
    pos = 0;
    const char* rna = header.getValue("rna_options", pos);
    // Comes before setUpUmi, which copies params.rna into the UMI context.
    if (rna) readRnaOptions(context_, rna);
    // Either a consensus model or a umi_options line is enough. With neither, umi stays null and
    // deleteEngine has no UMI state to collect.
    if (consensus || umiLine) setUpUmi(context_, header, umiLine, consensus);
}

void Dedup::setUpUmi(AlgoContext& context_, const VCFHeader& header, const char* umiLine, bool consensus) {
    const char* n = name.c_str();
    std::map<std::string, std::string> options;
    if (umiLine) {
        fprintf(stderr, "umi_options: %s\n", umiLine);
        split_to_map(umiLine, ",", "=", options);
    }
    // Tested ahead of the mode, so a header with only a umi_options line is refused here as well.
    if (outputDupReadName)
        throw InvalidArgument(format_error("%s: dup by read name and consensus mode are exclusive\n", n));
    if (consensus) {
        fprintf(stderr, "Dedup is in consensus mode (reference required)\n");
        if (!context_.reference) throw InvalidArgument(format_error("%s: Missing reference", n));
    } else {
        fprintf(stderr, "Dedup is in non-consensus mode with umi_tag\n");
    }
    umi.reset(new UmiContext(context_.readCache->getHeader()));
    umi->stageName = name;
    std::string dir = context_.tempDir;
    // Dumps fall back to the directory of the output: "out/x.bam" gives "out" and "x.bam" gives
    // ".". Only dumpDir gets this fallback; tempDir below keeps the context's value even when it
    // is empty.
    if (dir.empty()) {
        const std::string out = writerArgs.empty() ? std::string() : writerArgs.back();
        const size_t slash = out.find_last_of("/\\");
        dir = slash == std::string::npos ? "." : out.substr(0, slash);
    }
    umi->dumpDir = dir;
    umi->tempDir = context_.tempDir;
    umi->setOptions(options);
    umi->rmdup = rmdup;
    umi->rna = params.rna;
    umi->debug = debug;
    // A pointer to the member, not a copy: the context sees later changes to params and must not
    // be used after this object is gone.
    umi->dedupParams = &params;
    umi->loadModels(header);
    if (consensus && !umi->simplexCaller())
        logger.warn("consensus_mod_1 of %s holds no base error model: no consensus, each UMI group keeps its "
                    "survivor",
                    scoreInfoPaths.empty() ? "the score-info file" : scoreInfoPaths[0].c_str());
    // Placed after setOptions and loadModels so that the 0 stands whatever the header asked for.
    if (!consensus) umi->umi_polish_sc = 0;
    if (!barcodeSuperlistPath.empty() &&
        !load_barcode_superlist(barcodeSuperlistPath.c_str(), barcodeSuperlist, cellBarcodeLen))
        throw RuntimeError(
            format_error("%s: Failed to load barcode superlist file %s\n", n, barcodeSuperlistPath.c_str()));
}

void Dedup::readRnaOptions(AlgoContext& context_, const char* rna) {
    params.rna = 1;
    std::map<std::string, std::string> kv;
    split_to_map(rna, ",", "=", kv);
    // A key missing from the line leaves its variable untouched, so the values set before the
    // calls act as defaults.
    auto num = [&](const char* key, int32_t& out) {
        auto it = kv.find(key);
        if (it != kv.end()) out = (int32_t)strtol(it->second.c_str(), nullptr, 10);
    };
    int32_t span = 0, step = -1;
    num("max_read_span", span);
    num("is_se", params.single_ended);
    num("coord_tol", params.coord_tol);
    num("coord_end5_only", params.coord_end5_only);
    num("step_size", step);
    maxReadSpan = span;
    // -1 marks a missing key. A missing or negative step gives 200000, while an explicit 0 is
    // kept.
    stepSize = step < 0 ? 200000 : step;
    if (params.single_ended) {
        params.readbehind = 200;
        params.readahead = 100;
    }
    // Must follow the single_ended block, since a positive span replaces those windows too: with
    // both set the result is 40000 behind and 20000 ahead. A span of 5000 is raised to 20000 and
    // one of 150000 is kept. The same 20000 is the readahead and the filter's argument, so look at
    // all three before changing one.
    if (maxReadSpan > 0) {
        maxReadSpan = std::max(maxReadSpan, 20000);
        params.readbehind = 40000;
        params.readahead = 20000;
        // The second cache gets a reference handle of its own, made before the clone that takes
        // it; without a reference the clone is given null.
        if (context_.reference) largeSpanRef.reset(new FAHandle(*context_.reference));
        largeSpanCache.reset(context_.readCache->clone(largeSpanRef.get()));
        largeSpanCache->addRawFilter(new LargeSpanRawReadFilter(20000));
    }
    logger.info("score-info file %s: rna mode, max_read_span %d, single_ended %d, coord_tol %d, coord_end5_only %d, "
                "step_size %d, readahead %d, readbehind %d",
                scoreInfoPaths[0].c_str(), maxReadSpan, params.single_ended, params.coord_tol, params.coord_end5_only,
                stepSize, params.readahead, params.readbehind);
}

Dedup::~Dedup() {
    // Still set only when closeNames did not get to it, that is, when the run did not finish. The
    // path then remains registered as a partial output.
    if (namesOut) {
        namesOut->close();
        delete namesOut;
    }
    pthread_mutex_destroy(&mutex_);
}

void Dedup::init() {
    Algo::init();
    if (collector) collector->init();
    if (writer) writer->init();
    if (!namesPath.empty()) {
        // The suffix picks the form of the name list: ".db" makes a keyed set, anything else a
        // plain stream. Exactly one of namesDb and namesOut is set, and merge and closeNames
        // branch on that.
        if (endsWith(namesPath, ".db")) {
            // A leftover set would add its names to this run's.
            if (isRegular(namesPath)) unlink(namesPath.c_str());
            namesDb.reset(new StringMdbSet(namesPath.c_str(), "w", StringMdbSet::kDefaultMapSize));
        } else {
            namesOut = IOHandle::open(namesPath.c_str(), "w");
            if (!namesOut)
                throw RuntimeError(
                    format_error("%s: cannot open file %s, %s", name.c_str(), namesPath.c_str(), strerror(errno)));
        }
        // Registered only once the open has succeeded; closeNames releases it after the last
        // write.
        registerPartialOutput(namesPath);
    }
    if (function == kDedupReadName) {
        std::string joined;
        for (const std::string& p : dupReadNameFiles) joined += (joined.empty() ? "" : "|") + p;
        const std::string settings = "read_name_file=" + joined + ",exclude=true";
        ReadFilter* f = ReadFilterBuilder::make("ReadNameFilter", "ReadNameFilter", settings.c_str());
        // Owned before init is tried, so the filter is freed if the error below is thrown.
        std::unique_ptr<ReadFilter> owned(f);
        if (!f || !f->init(context->readCache->getHeader(), context->reference, context->pool))
            throw InvalidArgument(format_error("%s: Cannot open files %s", name.c_str(), joined.c_str()));
        nameFilters.push_back(std::move(owned));
    }
}

bool Dedup::ignoreNoCoor() const { return collector ? collector->ignoreNoCoor() : false; }

void Dedup::outputFiles(std::vector<std::string>& out) const {
    if (collector) collector->outputFiles(out);
    if (writer) writer->outputFiles(out);
    if (!namesPath.empty()) out.push_back(namesPath);
    if (!metricsPath.empty()) out.push_back(metricsPath);
    if (!barcodeCountsPath.empty()) out.push_back(barcodeCountsPath);
}

void Dedup::inputFiles(std::vector<std::string>& in) const {
    in.insert(in.end(), scoreInfoPaths.begin(), scoreInfoPaths.end());
    in.insert(in.end(), dupReadNameFiles.begin(), dupReadNameFiles.end());
    in.insert(in.end(), mergeParts.begin(), mergeParts.end());
}

void Dedup::mergeMetrics(const std::vector<std::string>& parts) {
    mergeMetricsFiles(parts, stats, libraryNames);
    // Brings stats, names and histograms to one length, as report indexes hists by the position in
    // stats. Three counters with two names add an empty name; two counters with three names add a
    // row of zeros. The histograms start empty, so a merged run reports no optical clusters.
    if (libraryNames.size() < stats.size()) libraryNames.resize(stats.size());
    if (stats.size() < libraryNames.size()) stats.resize(libraryNames.size(), LibraryDupStat(DS_COUNT, 0));
    hists.assign(stats.size(), Histogram());
}

// Each engine has to come back through deleteEngine; a plain delete would lose its UMI state and
// bypass the collector's own clean-up.
Algo::Engine* Dedup::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

void Dedup::deleteEngine(Algo::Engine* e) {
    if (!e) return;
    Engine* engine = static_cast<Engine*>(e);
    if (umi) {
        // The UMI context and barcodeCounts are shared by all engines, so the folding is
        // serialised.
        pthread_mutex_lock(&mutex_);
        engine->mergeUmiInto(*umi, barcodeCounts);
        pthread_mutex_unlock(&mutex_);
    }
    // The inner engine belongs to the collector and is released by it. It is detached first,
    // because the pointer is gone once the outer engine is deleted.
    Algo::Engine* inner = engine->collectorEngine;
    engine->collectorEngine = nullptr;
    delete engine;
    if (inner) collector->deleteEngine(inner);
}

void Dedup::merge(const Shard& shard, Algo::Result* result) {
    // merge owns the result from here on and frees it on every path, including a throw.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    for (size_t i = 0; i < stats.size() && i < r->stats.size(); ++i) {
        for (int k = 0; k < DS_COUNT; ++k) stats[i][k] += r->stats[i][k];
        hists[i] += r->hists[i];
    }
    if (writer && r->writerResult) {
        Algo::Result* w = r->writerResult;
        // Cleared before the hand-over, since the destructor of Result deletes whatever is still
        // attached and the writer's merge takes the object over. The collector's result is treated
        // the same way.
        r->writerResult = nullptr;
        writer->merge(shard, w);
    }
    if (collector && r->collectorResult) {
        Algo::Result* c = r->collectorResult;
        r->collectorResult = nullptr;
        collector->merge(shard, c);
    }
    if (r->partPath.empty()) return;
    if (namesDb) {
        if (!namesDb->load(r->partPath.c_str()))
            throw RuntimeError(format_error("Failed to write to file %s, %s\n", namesPath.c_str(), strerror(errno)));
    } else if (namesOut) {
        FILE* in = fopen(r->partPath.c_str(), "r");
        if (!in) throw RuntimeError(format_error("Failed to open file %s: %s\n", r->partPath.c_str(), strerror(errno)));
        char buf[16384];
        size_t got;
        // Copies in blocks: a part of 40000 bytes goes as 16384, 16384 and 7232. A short write
        // counts as a failure.
        while ((got = fread(buf, 1, sizeof buf, in)) > 0) {
            if (namesOut->write(buf, got) != (ssize_t)got) {
                fclose(in);
                throw RuntimeError(
                    format_error("Failed to write to file %s, %s\n", namesPath.c_str(), namesOut->strerror()));
            }
        }
        // fread returns 0 both at the end and on an error, so the flag tells them apart; it has to
        // be read before fclose.
        const bool bad = ferror(in) != 0;
        fclose(in);
        if (bad) throw RuntimeError(format_error("Failed to open file %s: %s\n", r->partPath.c_str(), strerror(EIO)));
    }
    // Reached only after the whole part has been taken over. The removal may still be pending on
    // return, which is why close waits for it.
    removeFileLater(r->partPath);
}

std::string Dedup::report() const {
    std::string out;
    char line[512];
    for (size_t i = 0; i < stats.size(); ++i) {
        out += "library " + (i < libraryNames.size() ? libraryNames[i] : std::string()) + ":\n";
        // Counters at zero are left out, so a library without reads shows only its heading and the
        // optical line.
        for (int k = 0; k < DS_COUNT; ++k)
            if (stats[i][k]) {
                snprintf(line, sizeof line, "%s %" PRId64 "\n", kDupStatKeys[k], stats[i][k]);
                out += line;
            }
        const Histogram& h = hists[i];
        long long clusters = 0;
        for (int32_t b : h.bins) clusters += b;
        snprintf(line, sizeof line, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %" PRId64 "\n",
                 clusters, (long)h.bins.size(), stats[i][DS_OPTICAL_DUP]);
        out += line;
        if (opticalHistogram && !h.bins.empty()) {
            out += "optical duplicates histogram:\n";
            for (size_t j = 0; j < h.bins.size(); ++j) {
                // Prints the lower value of bin j: with min 1 and binsize 1, bin 3 prints as
                // 4.000000 followed by its count.
                snprintf(line, sizeof line, "%f %d\n", (double)j * h.binsize + h.min, h.bins[j]);
                out += line;
            }
        }
    }
    return out;
}

void Dedup::closeNames() {
    if (namesOut) {
        std::unique_ptr<IOHandle> h(namesOut);
        // Cleared before anything can throw, so the destructor does not close the handle again. On
        // an error the path stays registered as partial, and a second call finds both members
        // empty and does nothing.
        namesOut = nullptr;
        if (h->flush() != 0 || h->error())
            throw RuntimeError(format_error("%s: Failed to write to file %s, %s", name.c_str(), namesPath.c_str(),
                                            h->strerror()));
        if (h->close() != 0)
            throw RuntimeError(format_error("%s: Failed to write to file %s, %s", name.c_str(), namesPath.c_str(),
                                            h->strerror()));
        releasePartialOutput(namesPath);
    } else if (namesDb) {
        namesDb->close();
        namesDb.reset();
        releasePartialOutput(namesPath);
    }
}

void Dedup::close() {
    // In this mode the collector has made all the output, so nothing below applies.
    if (collector) {
        collector->close();
        collector.reset();
        return;
    }
    // Every side output is finished before the reads are: a failure then
    // leaves no BAM or index that looks complete.
    if (function != kDedupReadName) {
        fputs(report().c_str(), stderr);
        if (!metricsPath.empty()) {
            DedupMetrics m;
            m.stats = stats;
            m.names = &libraryNames;
            m.write(metricsPath, context->mode, commandLine);
        }
    }
    closeNames();
    umi.reset();  // prints the consensus statistics at a debug level
    // Engines hand their counts over in deleteEngine, so all of them must be gone before close
    // runs or their barcodes would be missing from this file.
    if (!barcodeCountsPath.empty()) writeCellBarcodeCounts(name, barcodeCountsPath, barcodeCounts);
    if (writer) {
        writer->close();
        writer.reset();
    }
    waitForFileRemovals();
    scoreInfo.clear();
}

// ---------------------------------------------------------------------------

Dedup::Result::~Result() {
    // Null after merge has passed these on; otherwise the result was never merged and still owns
    // them.
    delete writerResult;
    delete collectorResult;
}

int64_t Dedup::Result::size() const {
    // Only the writer's part is counted when there is one; a collector result does not enter into
    // the size.
    if (writerResult) return writerResult->size();
    return Algo::Result::size();
}
