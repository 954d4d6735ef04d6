/*
 * Realigns reads around indel sites, one shard of a contig at a time. The constructor checks
 * options, reference, known sites and interval list once; every Engine then works through its
 * shard in init() and repeated exec() calls. Each step turns loci into events, writes reads lying
 * before an event unchanged through emitReads(), and passes reads around it to cleanTarget(),
 * which scores alternative consensuses and keeps a new alignment when it lowers the mismatch total
 * enough. All output goes through mateFixer. next_ and lastEmitted_ mark how far the fetched reads
 * have been written, so steps must run in ascending order after init().
 */
#include "algo/rewrite/Realigner.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "algo/OptionTable.h"
#include "algo/rewrite/RealignDebug.h"
#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/IntervalList.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/VCFCache.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: Missing reference", "%s: Missing reference and bam input", "%s: Missing bam input",
              "%s: Invalid --max_isize_for_matefix %s, a whole number of 0 or more expected\n",
              "%s: lost track of the reads at %s:%u\n",
              "%s: Failed to read the reference %s:%d-%d for realignment\n");

static TemplateAlgoBuilder<Realigner> realignerBuilder("Realigner", "Realigner");

namespace {

// known_sites is the one entry with a short form, so the parser reports it as 'k', while long-only
// options come back as 0 plus an index into this table. The all-null row ends the table.
const OptionTable::Entry kOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known indel"},
    {"chunk_size", 1, 0, nullptr},
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"interval_list", 1, 0, "Interval list to create realign targets"},
    {"max_isize_for_matefix", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const Logger logger("Realigner");

// An exact, case-sensitive match. A null platform counts as not excluded, so reads without one
// stay candidates.
bool excludedPlatform(const char* pl) {
    return pl && (!strcmp(pl, "454") || !strcmp(pl, "LS454") || !strcmp(pl, "IONTORRENT"));
}

// The shard's margin: pairs up to the mate-fix limit plus the largest move
// of a realigned read and its target.
int64_t marginOf(int32_t maxIsize) { return (int64_t)maxIsize + 500; }

} // namespace

Realigner::Realigner(AlgoContext& context_, int argc, char** argv) : ReadWriterAlgo(context_, argv[0]) {
    commandLine = makeCommandLine(context_.commandLine, argc, argv);
    OptionTable table(kOptions);
    const char* n = name.c_str();
    // In usage mode the constructor stops here, so no option, path or input below has been
    // examined, and Engine::init() returns early in that mode too.
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.bam\n\n",
                  &table))
        return;
    std::string intervalListPath;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 'k' ? "known_sites" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument("Realigner: unknown option");
        const char* arg = optarg ? optarg : "";
        // The option may be repeated; each file is checked against the reference as it is parsed
        // and opened only after all options are known.
        if (!strcmp(opt, "known_sites")) {
            knownSitePaths.push_back(arg);
            if (!checkVcfFileContigs(context_.reference, arg, false))
                throw InvalidArgument(name + ": Contigs in vcf " + arg + " are not compatible with reference");
        } else if (!strcmp(opt, "chunk_size")) {
            // Text without leading digits gives 0, and cleanReads() takes the pooled search only
            // for a chunkSize above 0.
            chunkSize = (int32_t)strtol(arg, nullptr, 10);
        } else if (takeWriterOption(opt, arg)) {
        } else if (!strcmp(opt, "interval_list")) {
            intervalListPath = arg;
        } else if (!strcmp(opt, "max_isize_for_matefix")) {
            // A negative margin would shrink the shard and lose its last reads.
            char* end = nullptr;
            // strtol sets errno on overflow but never clears it, so a leftover value would reject
            // a good number. An empty argument is caught by end == arg, and trailing text such as
            // "12x" by *end.
            errno = 0;
            const long v = strtol(arg, &end, 10);
            // The upper limit leaves room for the margin: the largest accepted value, 2147482647,
            // plus the 500 of marginOf() is 2147483147 and still fits in 32 bits.
            if (end == arg || *end || errno || v < 0 || v > INT32_MAX - 1000)
                throw InvalidArgument(
                    format_error("%s: Invalid --max_isize_for_matefix %s, a whole number of 0 or more expected\n", n, arg));
            maxIsizeForMatefix = (int32_t)v;
        } else {
            throw InvalidArgument("Realigner: unknown option");
        }
    }
    checkCompression();
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument("Realigner: missing output file");
    if (rest > 1) throw InvalidArgument(name + ": extra argument after output");
    // The reference is tested before the reads so that one message can report both as missing.
    if (!context_.reference)
        throw InvalidArgument(context_.readCache ? format_error("%s: Missing reference", n)
                                                 : format_error("%s: Missing reference and bam input", n));
    if (!context_.readCache) throw InvalidArgument(format_error("%s: Missing bam input", n));
    outputPath = argv[optind];
    modes |= 1 << kModeShardedTraversal;
    checkCramOutput();

    if (!intervalListPath.empty()) {
        IntervalList list;
        if (!list.load(intervalListPath.c_str()))
            throw RuntimeError(name + ": Failed to load interval list " + intervalListPath);
        // Merging comes before the list is split by contig, because the engines walk each contig's
        // intervals with a single forward cursor.
        list.merge();
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        context_.reference->getContigs(contigs, index);
        if (list.checkContigs(contigs) < 1)
            throw RuntimeError(name + ": the contigs in target list don't match the reference");
        // Kept apart from the map so that a contig without intervals can be told from a run
        // without a list: the first gives hasIntervalList with a null intervals_, the second
        // leaves hasIntervalList unset.
        hasIntervalList = true;
        list.getIntervals(intervalMap);
    }

    std::vector<Contig> refContigs;
    std::map<std::string, int> refIndex;
    context_.reference->getContigs(refContigs, refIndex);
    for (const std::string& path : knownSitePaths) {
        knownSites.emplace_back(new VCFCache(path.c_str(), GenomeIndex::Param()));
        // Sites only on contigs the reference lacks would mark nothing: a
        // wrong file, not a run without known sites.
        bool common = false, any = false;
        for (const Contig& c : knownSites.back()->contigs()) {
            any = true;
            common = common || (c.name && refIndex.count(c.name));
        }
        // One shared contig name is enough to accept the file, and a VCF that lists no contigs
        // passes as well.
        if (any && !common)
            throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
    }

    // The presence of the variable decides, not its value: dbglevel=0 takes this branch too and
    // skips the --interval check.
    if (const char* dbg = getenv("dbglevel")) {
        realign::debugMask = (int)strtol(dbg, nullptr, 10);
        // The switch also lets a run restricted by --interval through.
        logger.info("dbglevel=%s: debug mask %d", dbg, realign::debugMask);
    } else if (context_.intervals) {
        throw InvalidArgument(name + ": interval is not supported");
    }

    // Condenses the read groups into two flags for eligible(). A group without a platform counts
    // as usable, so it clears allPlatformsExcluded. With one ILLUMINA and one LS454 group,
    // allPlatformsExcluded is false and somePlatformExcluded true, and each read's own group then
    // has to be checked.
    for (const ReadGroup* rg : context_.readCache->getHeader()->getReadGroups()) {
        if (!rg->pl) {
            allPlatformsExcluded = false;
        } else if (excludedPlatform(rg->pl)) {
            somePlatformExcluded = true;
        } else {
            allPlatformsExcluded = false;
        }
    }
}

Realigner::~Realigner() {}

void Realigner::inputFiles(std::vector<std::string>& in) const {
    in.insert(in.end(), knownSitePaths.begin(), knownSitePaths.end());
}

Algo::Engine* Realigner::newEngine(const AlgoContext& context_) { return new Engine(context_, this); }

// ---------------------------------------------------------------------------

Realigner::Engine::Engine(const AlgoContext& context_, Realigner* algo_)
    : ReadWriterAlgo::Engine(context_, algo_),
      mateFixer(&context_, writer, algo_->maxIsizeForMatefix, 200, 150000) {
    // Each engine copies the caches because setContig() and advance() move them along with that
    // engine's shard. The copies belong to the engine and are deleted in its destructor.
    for (const auto& k : algo_->knownSites) known_.push_back(new VCFCache(*k));
}

Realigner::Engine::~Engine() {
    for (VCFCache* k : known_) delete k;
}

// Resets all per-shard state, so one engine can take several shards in turn. The shard is widened
// on both sides by the margin: with a mate-fix limit of 3000, a shard of 1000000-2000000 is worked
// on as 996500-2003500, cut to the contig. Nothing of the previous shard may survive, above all
// lastEmitted_, which exec() would otherwise search for among the new reads.
void Realigner::Engine::init() {
    if (context->mode == kModeUsage) return;
    ReadWriterAlgo::Engine::init();
    Realigner* s = realigner();
    const Shard& shard = context->shard;
    const int64_t margin = marginOf(s->maxIsizeForMatefix);
    // The subtraction is done in signed 64 bits so that a shard near the contig start goes below
    // zero and is clamped there.
    windowStart_ = targetStart_ = (Locus)std::max<int64_t>(0, (int64_t)shard.start - margin);
    const Locus length = context->contig ? context->contig->length : shard.end;
    extendedEnd_ = (Locus)std::min<int64_t>(length, (int64_t)shard.end + margin);
    // A shard may end past the contig (reads placed beyond it): never narrow.
    extendedEnd_ = std::max(extendedEnd_, shard.end);
    start = windowStart_;
    end = extendedEnd_;
    lastEmitted_ = nullptr;
    context->readCache->giveBack(fetched_);
    // giveBack() hands the listed reads back, so the old iterator must not be used again.
    next_ = fetched_.end();
    events_.clear();
    for (VCFCache* k : known_) k->setContig(shard.contig);
    mateFixer.setLog((realign::debugMask & realign::kDebugMateFix) ? stderr : nullptr);
    mateFixer.reset(windowStart_);
    intervals_ = nullptr;
    intervalIndex_ = 0;
    if (s->hasIntervalList) {
        auto it = s->intervalMap.find(shard.contig);
        if (it != s->intervalMap.end()) intervals_ = &it->second;
    }
}

// Decides whether a read may be realigned. A read that fails is still written, only unchanged.
// Rejected are unplaced reads, those with a flag in kCleanReadMask, those with an insert size
// beyond 3000 either way, and those from excluded platforms. A read without a read group passes
// unless all platforms are excluded.
bool Realigner::Engine::eligible(const Read* r) const {
    Realigner* s = realigner();
    if (s->allPlatformsExcluded || (int32_t)r->pos == -1) return false;
    if (r->extendedFlag() & kCleanReadMask) return false;
    // Widened before abs() because the absolute value of the smallest 32-bit integer does not fit
    // in 32 bits.
    if (std::abs((int64_t)r->isize) > 3000) return false;
    return !s->somePlatformExcluded || !r->rg || !excludedPlatform(r->rg->pl);
}

// Writes reads unchanged from next_ on, up to the first one that ends past limit. It stops there
// even if a later, shorter read would fit, since skipping ahead would break the input order. With
// limit 1000, a read covering 900-1000 is written and one covering 950-1050 stays for the next
// target. kNoLimit drains the list.
void Realigner::Engine::emitReads(Locus limit) {
    const bool debug = realign::debugMask & realign::kDebugEmit;
    while (next_ != fetched_.end()) {
        Read* r = *next_;
        if (limit != kNoLimit && r->end > limit) break;
        ++next_;
        // exec() finds its place in the next fetch by this pointer, so it has to move together
        // with next_.
        lastEmitted_ = r;
        if (debug) {
            realign::formatRecordLine(line_, r->bam, r->bam->core.pos, r->bam->core.mpos, r->bam->core.isize);
            fprintf(stderr, "emit %s\n", line_.c_str());
        }
        mateFixer.addRead(mateFixer.makeItem(r->bam, false, false), true);
    }
}

// Takes the reads around one target off the list, realigns the eligible ones and writes them all.
// An invalid target takes nothing: its reads remain at next_ for a later emitReads() or target. A
// target that is too deep skips cleanReads(), but the reads already taken are still written.
void Realigner::Engine::cleanTarget(const Event& target) {
    static TimerStats* separateTimer = TimerStats::lookup("separateReadsToClean");
    static TimerStats* cleanTimer = TimerStats::lookup("cleanRead");
    static TimerStats* memTimer = TimerStats::lookup("cleanAlignedReadMem");
    if (!target.valid()) return;
    const Shard& shard = context->shard;
    // Targets in the margin are worked on but not printed, so that neighbouring shards do not both
    // list them.
    if ((realign::debugMask & realign::kDebugTargets) && (Locus)target.eventStart >= shard.start &&
        (Locus)target.eventStart < shard.end) {
        fprintf(stderr, "%s:%d", target.loc.contig, target.eventStart + 1);
        if (target.eventStop > target.eventStart) fprintf(stderr, "-%d", target.eventStop + 1);
        fputc('\n', stderr);
    }
    toClean_.clear();
    notToClean_.clear();
    bool tooDeep = false;
    {
        ScopedTimer t(separateTimer, true);
        while (next_ != fetched_.end()) {
            Read* r = *next_;
            // Reads come in position order, so the first one starting past eventStop ends the
            // search. eventStop itself is still inside: with eventStop 500, a read at 500 is taken
            // and one at 501 is not.
            if ((int64_t)r->pos > target.eventStop) break;
            ++next_;
            lastEmitted_ = r;
            // The read's end is exclusive, so one ending exactly at eventStart does not overlap
            // the target. Such reads can still be here because emitReads() stops at an earlier,
            // longer read.
            if ((int64_t)r->end <= target.eventStart) {
                notToClean_.push_back(r);
                continue;
            }
            (eligible(r) ? toClean_ : notToClean_).push_back(r);
            // Too deep to realign: written as read, the rest left for later steps.
            if (toClean_.size() + notToClean_.size() >= 20000) {
                tooDeep = true;
                break;
            }
        }
    }
    outMap_.clear();
    if (!tooDeep && !toClean_.empty()) {
        ScopedTimer t(cleanTimer, true);
        cleanReads(target, toClean_, outMap_);
    }
    // Called in every case, also when outMap_ is empty, because the loop above has already moved
    // next_ past these reads and nothing else would write them.
    outputCleanedReads(toClean_, notToClean_, outMap_);
    ScopedTimer t(memTimer, true);
    // outMap_ and altReads_ hold plain pointers to objects held by owned_, so they are emptied
    // first, and all three only after the output has been made.
    outMap_.clear();
    altReads_.clear();
    owned_.clear();
}

void Realigner::Engine::printConsensus(const realign::Consensus& c) {
    fprintf(stderr, "%s\n", realign::consensusText(c).c_str());
}

// Adds consensuses built from known indels to altCons_. The first pass keeps each fetched event
// that touches at least one read; the second keeps plain insertions and deletions that lie inside
// the window and on covered bases. Needs window_ and covered filled in, both indexed from
// leftMostIndex.
void Realigner::Engine::knownConsensuses(int32_t start, int32_t end, int32_t leftMostIndex,
                                         const std::vector<Read*>& reads, const std::vector<char>& covered) {
    std::vector<const VCFCache::Event*> found, kept;
    for (VCFCache* k : known_) k->fetch((Locus)start, (Locus)end, found);
    // Removes repeats by pointer only. The same variant from two VCF files passes here twice and
    // is caught by conStrings_ below.
    std::unordered_set<const VCFCache::Event*> seen;
    for (const VCFCache::Event* ev : found) {
        for (const Read* r : reads) {
            if (ev->end >= (int64_t)r->pos && ev->pos < (int64_t)r->end) {
                if (seen.insert(ev).second) kept.push_back(ev);
                break;
            }
        }
    }
    // Taken from the size of window_ and not from end, because cleanReads() trims window_ to the
    // bases the reference returned.
    const int64_t windowEnd = leftMostIndex + (int64_t)window_.size();
    for (const VCFCache::Event* ev : kept) {
        const int64_t p = ev->pos;
        const int r = ev->refLength();
        const char* alt = ev->alt();
        const int altLen = (int)strlen(alt);
        if (!(p < end && ev->end > start)) continue;
        if (r == 1 && altLen == 1) continue;
        if (strchr(alt, ',')) continue;
        if (realign::alleleType(r, alt, altLen) != realign::kAlleleIndel) continue;
        // One side must be the single anchor base: REF A with ALT ATG is an insertion and REF ATG
        // with ALT A a deletion, while REF ATG with ALT AC is skipped. The next test requires both
        // alleles to start with that same base.
        if (!((r == 1 && altLen > 1) || (altLen == 1 && r > 1))) continue;
        if (ev->ref()[0] != alt[0]) continue;
        if (p < leftMostIndex || p + r >= windowEnd) continue;
        bool cover = false;
        // Stricter than the first pass, where touching a read was enough: at least one base of the
        // event's span must lie under a read to be cleaned.
        for (int64_t c = p; c < ev->end && c < windowEnd && !cover; ++c) cover = covered[c - leftMostIndex];
        if (!cover) continue;
        realign::Consensus con;
        realign::createConsensus(window_, leftMostIndex, (int)p, r, std::string(alt, altLen), con);
        // Candidates are compared by their sequence, so different descriptions of the same result
        // are scored once. Deleting either A of CAAT gives CAT both times.
        if (conStrings_.insert(con.str).second) altCons_.push_back(std::move(con));
    }
}

// Looks for a consensus that explains the reads better than the reference does, and fills out with
// the reads it changes. It fetches a reference window around target and reads, collects candidates
// from known sites and from reads with a single gap, scores them against all reads that mismatch,
// and applies the best one if the gain is large enough. On each early return out stays empty, and
// the caller then writes the reads as they were.
void Realigner::Engine::cleanReads(const Event& target, std::vector<Read*>& readsToClean, OutputMap& out) {
    static TimerStats* checkTimer = TimerStats::lookup("cleanReads_check");
    static TimerStats* rangeTimer = TimerStats::lookup("cleanReads_getRange");
    static TimerStats* coverTimer = TimerStats::lookup("cleanReads_getCoveredByRead");
    static TimerStats* refTimer = TimerStats::lookup("cleanReads_fetchRef");
    static TimerStats* knownTimer = TimerStats::lookup("cleanReads_generateAltConByKnown");
    static TimerStats* byReadTimer = TimerStats::lookup("cleanReads_generateAltConByRead");
    static TimerStats* serialTimer = TimerStats::lookup("cleanReads_findBestCon");
    static TimerStats* coopTimer = TimerStats::lookup("cleanReads_findBestConCoop");
    Realigner* s = realigner();
    const Shard& shard = context->shard;
    const bool debug = realign::debugMask & realign::kDebugClean;
    {
        ScopedTimer t(checkTimer, true);
        // Reads near a forced flush may have mates already written.
        const int32_t flushed = mateFixer.fullFlushPos();
        // With a flush at 10000 and a limit of 3000, the first read must start beyond 13000 for
        // the target to be cleaned. The front read has the lowest position, so testing it covers
        // the others. -1 means no such flush took place.
        if (flushed != -1 && !readsToClean.empty() &&
            (int64_t)flushed + s->maxIsizeForMatefix >= (int64_t)readsToClean.front()->pos)
            return;
        if (debug) {
            fprintf(stderr, "clean reads for %s:%d", shard.contig, target.eventStart + 1);
            if (target.eventStop > target.eventStart) fprintf(stderr, "-%d", target.eventStop + 1);
            fputc('\n', stderr);
            for (const Read* r : readsToClean) realign::printRecordLine(stderr, r->bam);
            fputs("-----\n", stderr);
        }
        if (readsToClean.empty()) return;
    }
    int64_t start, end;
    {
        ScopedTimer t(rangeTimer, true);
        int head, tail;
        readsToClean.front()->getSoftClips(head, tail);
        // The reads are in position order, so the left edge comes from the front read, whereas the
        // right edge needs the loop below: a later read may end before an earlier one.
        start = std::min<int64_t>(target.eventStart, std::max<int64_t>(0, (int64_t)readsToClean.front()->pos - head));
        end = target.eventStop;
        for (const Read* r : readsToClean) {
            r->getSoftClips(head, tail);
            end = std::max<int64_t>(end, (int64_t)r->end + tail);
        }
    }
    // Leaves 30 bases of reference on each side. For start 100 and end 250 the window runs from 70
    // to 280; for start 10 it begins at 0.
    const int32_t leftMostIndex = (int32_t)std::max<int64_t>(0, start - 30);
    const int64_t windowEnd = end + 30;
    // One flag per window position, set where a read spans it from pos to end. Deleted bases
    // inside a read count as covered, soft clips do not.
    std::vector<char> covered(windowEnd - leftMostIndex, 0);
    {
        ScopedTimer t(coverTimer, true);
        for (const Read* r : readsToClean)
            for (int64_t c = r->pos; c < (int64_t)r->end && c < windowEnd; ++c) covered[c - leftMostIndex] = 1;
    }
    {
        ScopedTimer t(refTimer, true);
        window_.assign(windowEnd - leftMostIndex, 0);
        const int got = context->reference->fetch(shard.contig, (Locus)leftMostIndex, (Locus)windowEnd, &window_[0]);
        // A reference that cannot be read is an error, not a target left alone.
        if (got < 0)
            throw RuntimeError(format_error("%s: Failed to read the reference %s:%d-%d for realignment\n",
                                            s->name.c_str(), shard.contig, leftMostIndex + 1, (int)windowEnd));
        if (got < 1) return;
        // A shorter result trims window_, so the code from here on takes its bounds from
        // window_.size() and not from windowEnd.
        window_.resize(got);
        if (debug) fprintf(stderr, "leftMostIndex=%d ref=%s\n", leftMostIndex + 1, window_.c_str());
    }
    // altCons_ and conStrings_ still hold the previous target's candidates. A string left in the
    // set would keep a candidate of this target from being tried.
    altCons_.clear();
    conStrings_.clear();
    altReads_.clear();
    owned_.clear();
    {
        ScopedTimer t(knownTimer, true);
        knownConsensuses((int32_t)start, (int32_t)end, leftMostIndex, readsToClean, covered);
        if (debug) {
            fputs("altConsenses from knownIndels:\n", stderr);
            for (const realign::Consensus& c : altCons_) printConsensus(c);
        }
    }
    int64_t totalRawMismatchSum = 0;
    std::vector<Read*> refReads;
    {
        ScopedTimer t(byReadTimer, true);
        std::vector<uint32_t> aligned;
        // Splits the reads in two. Those without a CIGAR or with a mismatch score of 0 have
        // nothing to gain and go to refReads, which only the debug output uses. Each of the others
        // gets an AlignedRead, counts towards the total and, if it has exactly one gap, proposes a
        // consensus.
        for (Read* r : readsToClean) {
            if (r->ncigar == 0) {
                refReads.push_back(r);
                continue;
            }
            int head, tail;
            r->getSoftClips(head, tail);
            const int32_t score = realign::mismatchQualSumAt(*r, window_, leftMostIndex, head, tail, 0, INT32_MAX);
            if (score == 0) {
                refReads.push_back(r);
                continue;
            }
            owned_.emplace_back(new realign::AlignedRead(r, head, tail));
            realign::AlignedRead* ar = owned_.back().get();
            int alignedElements = 0;
            for (int i = 0; i < r->ncigar; ++i) {
                const int op = r->cigar[i] & 0xf;
                // The low four bits of a BAM CIGAR element hold the operation. Two aligned blocks
                // mean one gap between them, as in 50M2D48M; 100M gives 1 and 30M1I40M2D29M gives
                // 3, and neither proposes a consensus.
                alignedElements += op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
            }
            if (alignedElements == 2) {
                ar->initCigar();
                realign::leftAlignIndel(ar->cigar, window_.data(), (int)window_.size(), ar->bases(),
                                        (int)r->pos - leftMostIndex, head, aligned);
                // Shifting left can carry a deletion to the very front, where it no longer
                // separates any read bases, so it is dropped.
                if (!aligned.empty() && (aligned.front() & 0xf) == BAM_CDEL) aligned.erase(aligned.begin());
                ar->cigar.swap(aligned);
            }
            altReads_.push_back(ar);
            ar->mismatchScore = score;
            // Duplicates are realigned like other reads but add nothing to the total that the best
            // consensus has to beat.
            if (!ar->duplicate()) totalRawMismatchSum += score;
            ar->alignedScore = realign::alignedMismatchQualSum(*r, window_, leftMostIndex);
            if (alignedElements == 2) {
                realign::Consensus con;
                // Known sites were added first, so a read that shows a known indel finds its
                // string already present and adds no second candidate.
                if (realign::createConsensusFromRead(window_, leftMostIndex, *ar, con) &&
                    conStrings_.insert(con.str).second) {
                    if (debug) {
                        fputs("generate consensus by read:\n", stderr);
                        realign::printAlignedRead(stderr, *ar);
                        printConsensus(con);
                    }
                    altCons_.push_back(std::move(con));
                }
            }
        }
        if (debug) {
            fprintf(stderr, "From reads totalRawMismatchSum=%lu\n", (unsigned long)totalRawMismatchSum);
            fputs("altConsenses:\n", stderr);
            for (const realign::Consensus& c : altCons_) printConsensus(c);
            fputs("refReads:\n", stderr);
            for (const Read* r : refReads) realign::printRecordLine(stderr, r->bam);
            fputs("altReads:\n", stderr);
            for (const realign::AlignedRead* ar : altReads_) realign::printAlignedRead(stderr, *ar);
        }
    }
    realign::Consensus* best = nullptr;
    thread_coop* pool = context->pool;
    const int64_t comparisons = (int64_t)altCons_.size() * (int64_t)altReads_.size();
    // The pool is used only when the work exceeds one chunk and there are at least two consensuses
    // to share out. With chunkSize 1000, 4 consensuses and 300 reads make 1200 comparisons and go
    // to the pool; a single consensus stays serial whatever the number of reads. Either way
    // readIdx_ and positions_ are filled as parallel arrays for applyConsensus().
    if (s->chunkSize > 0 && pool && pool->threadCount() > 0 && s->chunkSize < comparisons && altCons_.size() >= 2) {
        ScopedTimer t(coopTimer, true);
        best = realign::findBestConCoop(pool, window_, leftMostIndex, altReads_, altCons_, readIdx_, positions_,
                                        s->chunkSize);
    } else {
        ScopedTimer t(serialTimer, true);
        best = realign::findBestCon(window_, leftMostIndex, altReads_, altCons_, readIdx_, positions_);
    }
    // A tenth of the drop in summed mismatch quality. Going from 180 to 120 gives 6 and passes the
    // threshold of 5 below; going from 180 to 140 gives 4 and leaves the reads alone. Without a
    // best consensus the value is -1, below the threshold.
    const double improvement = best ? (double)(totalRawMismatchSum - best->mismatchSum) / 10 : -1;
    if (debug) {
        fputs("bestConsensus:", stderr);
        if (best) fputs(realign::consensusText(*best).c_str(), stderr);
        fputs("\nreadIdx", stderr);
        for (size_t k = 0; k < readIdx_.size(); ++k) fprintf(stderr, ":%d-%d", readIdx_[k], positions_[k]);
        fprintf(stderr, "\nrealign improve:%d*0.001\n", (int)std::lround(improvement * 1000));
    }
    if (best && improvement >= 5) applyConsensus(*best, leftMostIndex, out);
}

// Moves the reads onto the chosen consensus, all or none up to the column check: if one read
// cannot be updated, or the mismatching columns do not improve, it returns with out untouched. The
// changes up to then sit in the AlignedRead objects, which are used for output only if they are in
// out.
void Realigner::Engine::applyConsensus(realign::Consensus& best, int32_t leftMostIndex, OutputMap& out) {
    static TimerStats* realignTimer = TimerStats::lookup("cleanReads_realignReads");
    ScopedTimer t(realignTimer, true);
    const bool debug = realign::debugMask & realign::kDebugClean;
    std::vector<uint32_t> cigar;
    // In a repeat the same indel can be placed at several positions; this settles on the leftmost.
    // It must precede updateRead(), which is given the consensus to work from.
    realign::leftAlignIndel(best.cigar, window_.data(), (int)window_.size(), best.str.data(), best.positionOnReference,
                            best.positionOnReference, cigar);
    best.cigar.swap(cigar);
    if (debug) fprintf(stderr, "left aligned bestConsensus:%s\nupdated reads:\n", realign::consensusText(best).c_str());
    // For each k, readIdx_[k] selects the read in altReads_ and positions_[k] is the position the
    // search recorded for it.
    for (size_t k = 0; k < readIdx_.size(); ++k)
        if (!realign::updateRead(best, leftMostIndex, *altReads_[readIdx_[k]], positions_[k])) return;
    if (!realign::reducesMismatchColumns(altReads_, window_, leftMostIndex, debug ? stderr : nullptr)) return;
    for (size_t k = 0; k < readIdx_.size(); ++k) {
        realign::AlignedRead* ar = altReads_[readIdx_[k]];
        // A refusal here concerns this read alone: it is left out of the map and written
        // unchanged, while the others go on.
        if (!ar->finalizeUpdate(200)) continue;
        ar->mappingQuality = realign::realignedMappingQuality(ar->read->mapq);
        ar->computeNM(window_, leftMostIndex);
        // Keyed by the original read, which is how outputCleanedReads() finds the replacement. The
        // map does not own the AlignedRead; owned_ does.
        out[ar->read] = ar;
        if (debug) realign::printAlignedRead(stderr, *ar);
    }
}

// Makes one item for every read in both lists, using the new record where out has one, then sorts
// them and hands them to mateFixer.
void Realigner::Engine::outputCleanedReads(std::vector<Read*>& readsToClean, std::vector<Read*>& readsNotToClean,
                                           const OutputMap& out) {
    static TimerStats* outputTimer = TimerStats::lookup("outputCleanedReads");
    ScopedTimer t(outputTimer, true);
    items_.clear();
    for (Read* r : readsNotToClean) items_.push_back(mateFixer.makeItem(r->bam, false, false));
    for (Read* r : readsToClean) {
        auto it = out.find(r);
        if (it == out.end())
            items_.push_back(mateFixer.makeItem(r->bam, false, false));
        else
            items_.push_back(mateFixer.makeItem(it->second->getBam(true), true, true));
    }
    if (realign::debugMask & realign::kDebugClean) {
        fputs("readsNotToClean:\n", stderr);
        for (const Read* r : readsNotToClean) realign::printRecordLine(stderr, r->bam);
        fputs("readsToClean:\n", stderr);
        // The items of readsToClean follow those of readsNotToClean, so they begin at that list's
        // size. This holds only before the sort below.
        for (size_t i = readsNotToClean.size(); i < items_.size(); ++i) realign::printRecordLine(stderr, items_[i]->record);
        fputs("-----\n", stderr);
    }
    // The two lists were split from one ordered run and realigned reads may have moved, so order
    // has to be restored. The stable sort keeps items that compare equal in the order they were
    // added.
    std::stable_sort(items_.begin(), items_.end(), RealignMateFixer::ItemLess());
    const bool debug = realign::debugMask & realign::kDebugEmit;
    for (RealignMateFixer::Item* item : items_) {
        if (debug) {
            realign::formatRecordLine(line_, item->record, item->pos, item->mpos, item->isize);
            fprintf(stderr, "emit %s\n", line_.c_str());
        }
        mateFixer.addRead(item, false);
    }
    items_.clear();
}

// Handles one step: advances the known sites, finds targets, fetches the reads again from the
// window start, skips those already written, then alternates between emitting and cleaning along
// the events. The last event may be held over for the next step, and the window start then moves
// up as far as pending work allows.
void Realigner::Engine::exec(Locus stepStart, Locus stepEnd) {
    static TimerStats* vcfTimer = TimerStats::lookup("vcfadvance");
    static TimerStats* targetTimer = TimerStats::lookup("execCreateTarget");
    static TimerStats* fetchTimer = TimerStats::lookup("readfetch");
    static TimerStats* alignTimer = TimerStats::lookup("execTargetAlign");
    Realigner* s = realigner();
    const Shard& shard = context->shard;
    // The shard's final step is stretched over the right margin. init() keeps extendedEnd_ at or
    // above shard.end, so an earlier step can never be mistaken for the last.
    const Locus e = stepEnd >= shard.end ? extendedEnd_ : stepEnd;
    const bool last = e == extendedEnd_;
    {
        ScopedTimer t(vcfTimer, true);
        // Starts at windowStart_ and not at stepStart, because an event held over from an earlier
        // step may be cleaned now and needs its known sites.
        for (VCFCache* k : known_) k->advance(windowStart_, e);
    }
    {
        ScopedTimer t(targetTimer, true);
        realign::TargetCreator::Inputs in;
        in.contig = shard.contig;
        in.known = &known_;
        in.reads = context->readCache;
        in.readMask = s->targetReadMask;
        in.hasIntervalList = s->hasIntervalList;
        in.intervals = intervals_;
        in.shardStart = shard.start;
        in.shardEnd = shard.end;
        targets_.createTargets(in, targetStart_, e, intervalIndex_, events_);
        // Advances separately from windowStart_, which lags behind for pending reads and mates;
        // otherwise loci already examined would be turned into events again.
        targetStart_ = std::max(targetStart_, e);
    }
    const Locus fetchStart = std::max(windowStart_, lastEmitted_ ? lastEmitted_->pos : 0);
    if (realign::debugMask & realign::kDebugSteps)
        fprintf(stderr, "s = %d e = %d s_ = %d \n", (int)stepStart, (int)e, (int)fetchStart);
    {
        ScopedTimer t(fetchTimer, true);
        context->readCache->giveBack(fetched_);
        // The contig's last step also takes the reads placed past its end.
        const bool contigEnd = context->contig && e >= context->contig->length;
        context->readCache->fetch(fetchStart, contigEnd ? Interval::kContigEnd : e, 0, fetched_);
        next_ = fetched_.begin();
        if (lastEmitted_) {
            // Each fetch starts at the last emitted read, so it is in the list.
            auto it = std::find(fetched_.begin(), fetched_.end(), lastEmitted_);
            // The search compares pointers, so it relies on the cache returning the same Read
            // object for a record in successive fetches. Without this position reads would be
            // written twice or lost, hence the error.
            if (it == fetched_.end())
                throw RuntimeError(format_error("%s: lost track of the reads at %s:%u\n", s->name.c_str(),
                                                shard.contig, lastEmitted_->pos + 1));
            next_ = std::next(it);
        }
    }
    {
        ScopedTimer t(alignTimer, true);
        // How far reads may be written before an event: the larger of its indel start and its
        // locus start. A negative eventStart means there is no indel span, and the locus start is
        // used.
        auto bound = [](const Event& ev) -> Locus {
            return (Locus)(ev.eventStart >= 0 && ev.eventStart > ev.loc.start ? ev.eventStart : ev.loc.start);
        };
        if (events_.empty()) {
            emitReads(e);
        } else {
            // The last event is set aside because loci of the next step may still extend it; the
            // ones before it are complete and are cleaned at once.
            Event taken = std::move(events_.back());
            events_.pop_back();
            for (const Event& ev : events_) {
                emitReads(bound(ev));
                cleanTarget(ev);
            }
            events_.clear();
            emitReads(bound(taken));
            // The event is complete when its evidence ends within this step. With e at 5000, a
            // farestPos of 4990 is cleaned now, while 5040 goes back into events_ for
            // createTargets() to merge with. The shard's last step has no successor, so nothing is
            // held there.
            if (last || taken.farestPos <= 0 || (int64_t)e >= taken.farestPos) {
                cleanTarget(taken);
                emitReads(e);
            } else {
                // Read before the move, which leaves taken unusable. Only a valid event needs its
                // reads held back; for another the reads are written up to the end of the step.
                const bool valid = taken.valid();
                events_.push_back(std::move(taken));
                if (!valid) emitReads(e);
            }
        }
        // Everything still in the list is written whatever its end, and only then is mateFixer
        // flushed, so that it has received all the reads of the shard.
        if (last) {
            emitReads(kNoLimit);
            mateFixer.flushAtShardEnd();
        }
    }
    // From here the next window start is worked out as the lowest position still needed. With e at
    // 5000, a held event at 4980, the last written read at 4950 and lastMateFixLoc() at 4900, it
    // becomes 4900.
    Locus c = e;
    if (!events_.empty()) {
        const Event& ev = events_.back();
        if (ev.eventStart >= 0) {
            const int32_t m = std::max(ev.eventStart, ev.loc.start);
            if (m > 0 && ev.valid()) c = (Locus)m;
        }
    }
    // The next fetch must return the last written read again, so the window may not start beyond
    // its position. The outer max keeps the window from moving backwards.
    if (lastEmitted_) c = std::max(windowStart_, std::min(c, lastEmitted_->pos));
    windowStart_ = std::max(windowStart_, std::min(mateFixer.lastMateFixLoc(), c));
    start = windowStart_;
    // A comparison and not a bit test, so every mask at or above this value prints the line. The
    // shifts by 20 turn bytes into mebibytes.
    if (realign::debugMask >= realign::kDebugMemory) {
        fprintf(stderr,
                "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu curr_mem=%d "
                "peak_mem=%d ",
                (int)stepStart, lastEmitted_ ? (int)lastEmitted_->pos : -1, (int)mateFixer.lastMateFixLoc(),
                (int)windowStart_, (unsigned long)fetched_.size(), (int)(current_rss_bytes() >> 20),
                (int)(max_rss_bytes() >> 20));
        if (!events_.empty())
            fprintf(stderr, "remaining ev : %d-%d\n", events_.back().eventStart + 1, events_.back().farestPos);
        else
            fputc('\n', stderr);
    }
    // The reads go back between steps, but lastEmitted_ is kept and its position read in the next
    // step, which is one more reason for the cap on c above.
    context->readCache->giveBack(fetched_);
    next_ = fetched_.end();
}
