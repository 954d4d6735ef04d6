/*
 * Marks or drops duplicate long reads and writes the rest through an embedded writer stage. The
 * constructor parses the options and builds that writer and, with --umi_tag, a shared UMI context;
 * each engine holds its own writer engine and UMI context. An engine's exec fetches reads and
 * hands processWindow a window that trails the fetch by readahead, so a read's right-hand
 * neighbours are loaded before it is judged. Results reach the writer through done and merge,
 * while statistics and barcode counts arrive through deleteEngine, so close must come after these.
 */
#include "algo/dedup/LongReadDedup.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <map>

#include "algo/OptionTable.h"
#include "algo/ReadWriterAlgo.h"
#include "algo/dedup/CellBarcodeCounts.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/TagStat.h"
#include "algo/umi/BarcodeEccModel.h"
#include "algo/umi/UmiContext.h"
#include "base/ErrorFormat.h"
#include "base/Redact.h"
#include "base/TimerStats.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadWriter.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: interval not supported.", "%s: invalid option %s", "%s: missing output file",
              "%s: extra argument after output", "%s: cell_barcode_counts requires positive cell_barcode_len and umi_len",
              "%s: no partial files for merge", "%s: --merge must not have input reference or bam files",
              "%s: --merge of partial files is not supported; join the sharded outputs with samtools cat",
              "%s: Missing bam input", "%s: invalid %s %s",
              "%s: Failed to load barcode superlist file %s\n", "%s: Failed to write to %s: %s\n");

static TemplateAlgoBuilder<LongReadDedup> longReadDedupBuilder("LongReadDedup", "__INTERNAL__");

namespace {

// A new entry needs a matching branch in the constructor, whose if-chain has no final else and
// would drop the option silently. Names starting with umi_ are the exception: they are collected
// for the UMI context.
const OptionTable::Entry kLongReadDedupOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"merge", 0, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "umi tag name (default: \"\")"},
    {"umi_ecc_mode", 1, 0, nullptr},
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
    {"coord_tol", 1, 0, "alignment coordinate tolerance (default: 4)"},
    {"coord_range", 1, 0, nullptr},
    {"coord_end5_only", 0, 0, "only alignment coordinate on 5' end considered in grouping"},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Base-10 and lenient like strtol ("abc" is 0), but a value outside the
// 32-bit range would wrap the window sums: refused.
int32_t readInt(const std::string& stage, const char* opt, const char* text) {
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good value.
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN)
        throw InvalidArgument(format_error("%s: invalid %s %s", stage.c_str(), opt, text));
    return (int32_t)v;
}

// Computed in 64 bits and stopped at 0, so a window near the contig start cannot go negative: 50
// minus 100 gives 0. b must not be negative, as only the lower side is checked.
Locus longSubClamp(Locus a, int64_t b) { return (int64_t)a - b < 0 ? 0 : (Locus)((int64_t)a - b); }
Locus longAddClamp(Locus a, int64_t b) {
    int64_t s = (int64_t)a + b;
    return s > (int64_t)Interval::kContigEnd ? Interval::kContigEnd : (Locus)s;
}

} // namespace

LongReadDedup::LongReadDedup(AlgoContext& context_, int argc, char** argv) : Algo(context_, argv[0]) {
    OptionTable table(kLongReadDedupOptions);
    // A usage-only call returns here with writer still null, which is why outputFiles and close
    // test it before use.
    if (usageOnly("Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options] "
                  "output.bam\n\n",
                  &table))
        return;
    const char* n = name.c_str();
    if (context_.intervals) throw InvalidArgument(format_error("%s: interval not supported.", n));
    // Before getopt permutes argv.
    commandLine = redact_command_line(ReadWriterAlgo::makeCommandLine(context_.commandLine, argc, argv));

    // forwarded becomes part of the embedded writer's command line; umiOptions is applied at the
    // end of the constructor, and only with --umi_tag.
    std::vector<std::string> forwarded;
    std::map<std::string, std::string> umiOptions;
    int32_t coordRange = -1;
    for (;;) {
        int longindex = -1;
        int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) {
            const char* bad = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
            throw InvalidArgument(format_error("%s: invalid option %s", n, bad));
        }
        const char* arg = optarg ? optarg : "";
        if (!strcmp(opt, "bam_compression") || !strcmp(opt, "output_format") || !strcmp(opt, "cram_write_options")) {
            forwarded.push_back(std::string("--") + opt);
            forwarded.push_back(arg);
        } else if (!strcmp(opt, "merge")) {
            merging = true;
        } else if (!strcmp(opt, "readahead")) {
            readahead = readInt(name, opt, arg);
        } else if (!strcmp(opt, "readbehind")) {
            readbehind = readInt(name, opt, arg);
        } else if (!strcmp(opt, "rmdup")) {
            rmdup = true;
        } else if (!strcmp(opt, "umi_len")) {
            // Must be matched before the umi_ prefix test below, or the value would land in
            // umiOptions and umiLen would stay 0.
            umiLen = readInt(name, opt, arg);
        } else if (!strcmp(opt, "consensus") || !strncmp(opt, "umi_", 4)) {
            umiOptions[opt] = arg;
        } else if (!strcmp(opt, "cell_barcode_len")) {
            cellBarcodeLen = readInt(name, opt, arg);
        } else if (!strcmp(opt, "cell_barcode_counts")) {
            cellBarcodeCounts = arg;
        } else if (!strcmp(opt, "cell_barcode_superlist")) {
            cellBarcodeSuperlist = arg;
        } else if (!strcmp(opt, "coord_tol")) {
            grouping.coordTol = readInt(name, opt, arg);
        } else if (!strcmp(opt, "coord_range")) {
            coordRange = readInt(name, opt, arg);
        } else if (!strcmp(opt, "coord_end5_only")) {
            grouping.end5Only = true;
        } else if (!strcmp(opt, "debug")) {
            grouping.debug = readInt(name, opt, arg);
        }
    }
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", n));
    if (rest > 1 && !merging) throw InvalidArgument(format_error("%s: extra argument after output", n));
    if (!cellBarcodeCounts.empty() && (cellBarcodeLen <= 0 || umiLen <= 0))
        throw InvalidArgument(format_error("%s: cell_barcode_counts requires positive cell_barcode_len and umi_len", n));
    // The writer's argv: the stage name in the program slot, the forwarded options, then the
    // output path. The path stays last because the dump directory is taken from back() below.
    writerArgs.push_back(name);
    writerArgs.insert(writerArgs.end(), forwarded.begin(), forwarded.end());
    for (int i = optind; i < argc; ++i) writerArgs.push_back(argv[i]);

    if (coordRange < 0) {
        // The default range is ten times the tolerance, 40 for a tolerance of 4. The product is
        // tested in 64 bits first: 214748364 still passes, 214748365 would overflow int32_t and is
        // refused.
        if ((int64_t)grouping.coordTol * 10 > INT32_MAX || (int64_t)grouping.coordTol * 10 < INT32_MIN)
            throw InvalidArgument(format_error("%s: invalid %s %d", n, "coord_tol", grouping.coordTol));
        coordRange = 10 * grouping.coordTol;
    }
    grouping.coordRange = coordRange;
    modes |= 1 << kModeTraversal | 1 << kModeShardedTraversal | 1 << kModeNonTraversal;

    if (context_.mode == kModeNonTraversal) {
        // A run without reads has nothing to write: say so rather than
        // exiting 0 with no output.
        if (merging && rest == 1) throw InvalidArgument(format_error("%s: no partial files for merge", n));
        if (merging)
            throw InvalidArgument(format_error(
                "%s: --merge of partial files is not supported; join the sharded outputs with samtools cat", n));
        throw InvalidArgument(format_error("%s: Missing bam input", n));
    }
    if (merging) throw InvalidArgument(format_error("%s: --merge must not have input reference or bam files", n));
    if (!context_.readCache) throw InvalidArgument(format_error("%s: Missing bam input", n));
    // Zero or negative means unset, giving 100 ahead and 200 behind. Since each window starts
    // readahead below its step, only readbehind minus readahead is left as look-back for that
    // window, here 100.
    if (readahead <= 0) readahead = 100;
    if (readbehind <= 0) {
        if ((int64_t)readahead * 2 > INT32_MAX)
            throw InvalidArgument(format_error("%s: invalid %s %d", n, "readahead", readahead));
        readbehind = 2 * readahead;
    }

    // The strings belong to the member writerArgs and outlive this constructor, but the pointer
    // array is local. The closing null is not counted in the argc passed on.
    std::vector<char*> args;
    for (std::string& a : writerArgs) args.push_back(&a[0]);
    args.push_back(nullptr);
    writer.reset(new ReadWriterAlgo(context_, (int)writerArgs.size(), args.data()));
    writer->commandLine = commandLine;
    std::map<std::string, int32_t> libraryByName;
    buildLibraryIndex(*context_.readCache->getHeader(), grouping.rgLibrary, libraryNames, libraryByName);
    // Without --umi_tag the stage is complete here: --consensus and the other collected umi_
    // options have no effect, and the null umi sends processWindow down the plain path.
    if (!umiOptions.count("umi_tag")) return;
    fprintf(stderr, "LongReadDedup is in non-consensus mode with umi_tag\n");
    umi.reset(new UmiContext(context_.readCache->getHeader()));
    umi->stageName = name;
    std::string dir = context_.tempDir;
    if (dir.empty()) {
        const std::string out = writerArgs.back();
        const size_t slash = out.find_last_of("/\\");
        dir = slash == std::string::npos ? "." : out.substr(0, slash);
    }
    umi->dumpDir = dir;
    // These two are set before setOptions, so a parsed option comes after them. rmdup, debug and
    // umi_polish_sc are set after it, so the stage's own values win.
    umi->umi_ecc_mode = 1;
    umi->rewriteUmiTag = 1;
    umi->setOptions(umiOptions);
    umi->rmdup = rmdup ? 1 : 0;
    umi->debug = grouping.debug;
    umi->initConsensus();
    // No consensus here, so no reference window is ever needed.
    umi->umi_polish_sc = 0;
    if (!cellBarcodeSuperlist.empty() && !cellBarcodeCounts.empty() &&
        !load_barcode_superlist(cellBarcodeSuperlist.c_str(), barcodeSuperlist, cellBarcodeLen))
        throw RuntimeError(
            format_error("%s: Failed to load barcode superlist file %s\n", n, cellBarcodeSuperlist.c_str()));
}

LongReadDedup::~LongReadDedup() {}

void LongReadDedup::init() {
    Algo::init();
    writer->init();
}

void LongReadDedup::outputFiles(std::vector<std::string>& out) const {
    if (writer) writer->outputFiles(out);
    if (!cellBarcodeCounts.empty()) out.push_back(cellBarcodeCounts);
}

void LongReadDedup::close() {
    if (writer) {
        writer->close();
        writer.reset();
    }
    umi.reset();  // prints the consensus statistics at a debug level
    // Barcodes are counted only in UMI mode: without it the file is empty.
    if (!cellBarcodeCounts.empty()) writeCellBarcodeCounts(name, cellBarcodeCounts, barcodeCounts);
}

void LongReadDedup::merge(const Shard& shard, Algo::Result* result) {
    LongReadDedup::Result* r = dynamic_cast<LongReadDedup::Result*>(result);
    if (!r) {
        delete result;
        return;
    }
    // inner is detached before the delete because the Result destructor frees it, and the writer
    // would be handed a dangling pointer.
    Algo::Result* inner = r->inner;
    r->inner = nullptr;
    delete r;
    if (inner) writer->merge(shard, inner);
}

Algo::Engine* LongReadDedup::newEngine(const AlgoContext& context_) { return new Engine(context_, this); }

void LongReadDedup::deleteEngine(Algo::Engine* e) {
    Engine* engine = static_cast<Engine*>(e);
    if (engine && umi) {
        // The stage's statistics and counts are shared by all engines, so adding to them is
        // locked; deleting the engine touches neither and stays outside the lock.
        std::lock_guard<std::mutex> lock(mutex);
        if (engine->umi_) umi->stats += engine->umi_->stats;
        barcodeCounts.mergeFrom(engine->barcodes_);
    }
    delete engine;
}

// ---------------------------------------------------------------------------

LongReadDedup::Engine::Engine(const AlgoContext& context_, LongReadDedup* algo_)
    : Algo::Engine(context_, algo_), writerEngine_(algo_->writer->newEngine(context_)), scratch_(nullptr) {
    // Each engine works on a context of its own, built from the stage's; deleteEngine adds its
    // statistics back.
    if (algo_->umi) umi_.reset(new UmiContext(*algo_->umi, true));
}

LongReadDedup::Engine::~Engine() {
    for (auto& e : umiRecords_) bam1_destroy(e.first);
    delete writerEngine_;
    if (scratch_) bam1_destroy(scratch_);
}

void LongReadDedup::Engine::init() {
    Algo::Engine::init();
    writerEngine_->init();
    start = longSubClamp(start, stage()->readbehind);
    end = longAddClamp(end, stage()->readahead);
}

void LongReadDedup::Engine::exec(Locus begin, Locus end_) {
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* calcTimer = TimerStats::lookup("calc");
    LongReadDedup* s = stage();
    const Shard& shard = context->shard;
    // A following step that begins at end_ fetches from this same position, so it needs nothing
    // lower.
    start = longSubClamp(end_, s->readbehind);
    const bool lastStep = end_ >= shard.end;
    // Reads placed past the contig's end belong to its last step.
    const bool contigEnd = context->contig && end_ >= context->contig->length;
    // records_ and dups_ may still point into the previous step's reads, so their old contents
    // must not be used from here on.
    context->readCache->giveBack(reads_);
    {
        ScopedTimer t(fetchTimer);
        Locus fetchEnd = lastStep ? longAddClamp(end_, s->readahead) : end_;
        if (contigEnd) fetchEnd = Interval::kContigEnd;
        context->readCache->fetch(longSubClamp(begin, s->readbehind), fetchEnd, 0, reads_);
    }
    // Neighbouring windows meet exactly. With readahead 100 and shard start 0, step 0-1000 handles
    // 0-900 and step 1000-2000 starts at 900. The last step runs up to end_ itself, which is why
    // it alone fetches beyond end_: no later step would load those neighbours.
    const Locus lower = std::max(longSubClamp(begin, s->readahead), shard.start);
    Locus upper = lastStep ? end_ : longSubClamp(end_, s->readahead);
    if (contigEnd) upper = Interval::kContigEnd;
    ScopedTimer t(calcTimer);
    processWindow(lower, upper, reads_);
}

void LongReadDedup::Engine::processWindow(Locus lower, Locus upper, std::list<Read*>& reads) {
    static TimerStats* writeTimer = TimerStats::lookup("write");
    LongReadDedup* s = stage();
    const Locus bound = ReadWriterAlgo::writeLowerBound(context->shard, lower);
    if (umi_) {
        // Frees the records and empties the queue on every way out, including a throw from
        // grouping, sorting or writing.
        struct Drain {
            PassThroughQueue& q;
            ~Drain() {
                for (auto& e : q) bam1_destroy(e.first);
                q.clear();
            }
        } drain{umiRecords_};
        s->grouping.markDupUmi(bound, lower, upper, reads, records_, *umi_, umiRecords_, context->pool);
        if (BarcodeECCModelBase* model = umi_->barcodeModel())
            if (s->cellBarcodeLen && s->umiLen)
                tagCellBarcodes(*model, s->cellBarcodeLen, s->umiLen, umiRecords_,
                                s->cellBarcodeCounts.empty() ? nullptr : &barcodes_, s->barcodeSuperlist);
        ScopedTimer t(writeTimer);
        // Pass-through reads are queued ahead of the records from the UMI groups, so the queue has
        // to be sorted before it is written.
        parallelSort(context->pool, umiRecords_.begin(), umiRecords_.end(),
                     [](const std::pair<bam1_t*, const ReadGroup*>& a, const std::pair<bam1_t*, const ReadGroup*>& b) {
                         return bam1_compare(a.first, b.first, 2) < 0;
                     });
        for (auto& e : umiRecords_) writeRecord(e.first);
        return;
    }
    s->grouping.markDup(bound, lower, upper, reads, records_, dups_, context->pool);
    ScopedTimer t(writeTimer);
    if (!scratch_) scratch_ = bam1_init();
    for (Read* r : reads) {
        // A read of no reference length still covers its own base.
        const Locus cover = r->end > r->pos ? r->end : r->pos + 1;
        // The list is wider than the window because grouping needs neighbours. A read starting at
        // upper or later is left to the next window; writing it here as well would duplicate it in
        // the output.
        if (r->pos < bound || r->pos >= upper || cover <= lower) continue;
        r->toBam(scratch_);
        // dups_ is sorted by address, as binary_search requires. Reads excluded by the grouping
        // mask are never in it, so they are written even with rmdup.
        if (std::binary_search(dups_.begin(), dups_.end(), r)) {
            if (s->rmdup) continue;
            scratch_->core.flag |= BAM_FDUP;
        }
        writeRecord(scratch_);
    }
}

void LongReadDedup::Engine::writeRecord(bam1_t* b) {
    ReadWriterAlgo::Engine* e = static_cast<ReadWriterAlgo::Engine*>(writerEngine_);
    if (e->writeRead(b) < 0)
        throw RuntimeError(format_error("%s: Failed to write to %s: %s\n", stage()->name.c_str(),
                                        e->writer->path.c_str(), e->writer->errorText()));
}

// Reads without coordinates cannot be grouped by position, so they bypass processWindow and are
// written with no duplicate flag added, with rmdup too.
void LongReadDedup::Engine::exec_no_coor() {
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* writeTimer = TimerStats::lookup("write");
    context->readCache->giveBack(reads_);
    {
        ScopedTimer t(fetchTimer);
        context->readCache->fetchAll(0, reads_);
    }
    ScopedTimer t(writeTimer);
    if (!scratch_) scratch_ = bam1_init();
    for (Read* r : reads_) {
        r->toBam(scratch_);
        writeRecord(scratch_);
    }
    context->readCache->giveBack(reads_);
}

Algo::Result* LongReadDedup::Engine::done() {
    // Wrapped so that LongReadDedup::merge can recognise the result and unwrap it; a null result
    // stays null.
    Algo::Result* inner = writerEngine_->done();
    return inner ? new LongReadDedup::Result(inner) : nullptr;
}
