/*
 * Counts, per library, how often reads show each base over each reference window in each of two
 * orientations, and writes six tables from the sums at close. Construction parses the options,
 * opens the outputs and fixes the library indexes shared by the tally arrays of stage and engines.
 * Each engine step codes the reference into windows, counts reads by position, then folds those
 * counts into rows by window. Small contexts travel through flush, done and merge into 64-bit
 * tables; large ones go straight into shared 32-bit tables with recorded wraps. Close joins both
 * paths and must settle the background buffer work first.
 */
#include "algo/metrics/SequenceArtifactMetricsAlgo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "algo/metrics/ArtifactLibraryMetrics.h"
#include "base/thread_coop.h"
#include "base/ErrorFormat.h"
#include "readdata/FAHandle.h"
#include "readdata/GenomeIndex.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"

ERROR_FORMATS("%s: invalid option %c", "%s: Contigs in vcf %s are not compatible with reference",
              "%s: set true or false for argument %s", "%s: %s value %s is out of range",
              "%s: context_size should be a positive number", "%s: context_size above 5 is not supported",
              "%s: Failed to read the reference at %s:%u-%u\n", "%s: Failed to close file %s: %s\n");

static TemplateAlgoBuilder<SequenceArtifactMetricsAlgo> sequenceArtifactBuilder("SequenceArtifactMetricsAlgo",
                                                                                "Metrics");

namespace {

const char kUnknownLibrary[] = "UnknownLibrary";
const char kUnknownSample[] = "UnknownSample";
// Handed to the read fetch in exec; passes() does not test these bits itself.
const uint32_t kExcludedFlags = 0x104;  // unmapped, secondary

// An entry added here also needs a branch in OptionReader::option, which ignores a long option it
// has no branch for.
const OptionTable::Entry kSequenceArtifactMetricsAlgoOptions[] = {
    {"dbsnp", 1, 0, "Exclude regions around known polymorphisms"},
    {"min_base_qual", 1, 0, "Minimum base quality score for a base to be included\n(default: 20)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to include a read\n(default: 30)"},
    {"min_insert_size", 1, 0, "Minimum insert size to include a read (default: 60)"},
    {"max_insert_size", 1, 0, "Maximum insert size to include a read (default: 600)"},
    {"include_unpaired", 1, 0, "Include unpaired reads (default: false)"},
    {"include_duplicates", 1, 0, "Include duplicate reads (default: false)"},
    {"include_non_pf_reads", 1, 0, "Include non-PF reads (default: false)"},
    {"tandem_reads", 1, 0, "If mate pairs are being sequenced from the same strand\n(default: false)"},
    {"context_size", 1, 0, "Number of context bases to include on each side\n(default: 1)"},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s  artifact_metrics\n\n";

// A, C, G, T to 0-3; everything else (lower case included) -1.
struct BaseIndex {
    int8_t index[256];
    BaseIndex() {
        // Filling bytes with 0xff gives -1 in each entry only because the entries are one byte
        // wide.
        memset(index, -1, sizeof index);
        index['A'] = 0;
        index['C'] = 1;
        index['G'] = 2;
        index['T'] = 3;
    }
};
// Index the table through a uint8_t cast: a plain char may be negative and would read before its
// start.
const BaseIndex& baseIndex() {
    static const BaseIndex table;
    return table;
}

}  // namespace

// ---------------------------------------------------------------------------

struct SequenceArtifactMetricsAlgo::OptionReader : ReadMetricsAlgo::OptionHandler {
    // p refers to the stage's own parameters, so each option takes effect there at once and a
    // repeated option overwrites the earlier value.
    explicit OptionReader(SequenceArtifactMetricsAlgo& stage) : stage(stage), p(stage.param_) {}

    void option(int c, const char* opt, const char* arg) override {
        const char* name = stage.name.c_str();
        if (c != 0 || !opt) throw InvalidArgument(format_error("%s: invalid option %c", name, c));
        // An absent argument then behaves like an empty one: number() gives 0 and boolean()
        // refuses it.
        if (!arg) arg = "";
        if (!strcmp(opt, "dbsnp")) {
            if (!checkVcfFileContigs(stage.context->reference, arg, true))
                throw InvalidArgument(format_error("%s: Contigs in vcf %s are not compatible with reference", name, arg));
            p.dbsnp = arg;
            // This cache is the one each engine copies in its constructor.
            stage.dbsnp_.reset(new VCFCache(arg, GenomeIndex::Param()));
        } else if (!strcmp(opt, "min_base_qual")) {
            p.minBaseQual = number(opt, arg);
        } else if (!strcmp(opt, "min_map_qual")) {
            p.minMapQual = number(opt, arg);
        } else if (!strcmp(opt, "min_insert_size")) {
            p.minInsertSize = number(opt, arg);
        } else if (!strcmp(opt, "max_insert_size")) {
            p.maxInsertSize = number(opt, arg);
        } else if (!strcmp(opt, "context_size")) {
            p.contextSize = number(opt, arg);
        } else if (!strcmp(opt, "include_unpaired")) {
            p.includeUnpaired = boolean(opt, arg);
        } else if (!strcmp(opt, "include_duplicates")) {
            p.includeDuplicates = boolean(opt, arg);
        } else if (!strcmp(opt, "include_non_pf_reads")) {
            p.includeNonPfReads = boolean(opt, arg);
        } else if (!strcmp(opt, "tandem_reads")) {
            p.tandemReads = boolean(opt, arg);
        }
    }

    // The context size is checked once all options are read, so only the last value given counts.
    // At the upper limit of 5 a window has 11 bases, or 4^11 = 4194304 codes with eight counts
    // each.
    void beforeOpen() override {
        const char* name = stage.name.c_str();
        if (p.contextSize < 0) throw InvalidArgument(format_error("%s: context_size should be a positive number", name));
        if (p.contextSize > 5) throw InvalidArgument(format_error("%s: context_size above 5 is not supported", name));
        // The output word names six files.
        stage.prefix_.swap(stage.outputPath);
        // The prefix is not a file itself; the constructor appends a suffix to it for each table.
        stage.outputPath.clear();
    }

    // Read as strtol does ("abc" is 0, "3x" is 3); only values that would
    // wrap in 32 bits are refused.
    int32_t number(const char* opt, const char* arg) const {
        // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
        // refuse a good value.
        errno = 0;
        const long v = strtol(arg, nullptr, 10);
        // Without the limits 4294967297 would be cast to 1 where long has 64 bits; a 32-bit long
        // reports the same input through ERANGE.
        if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
            throw InvalidArgument(format_error("%s: %s value %s is out of range", stage.name.c_str(), opt, arg));
        return (int32_t)v;
    }

    // The match is exact: "True", "1" and an empty argument all throw.
    bool boolean(const char* opt, const char* arg) const {
        if (!strcmp(arg, "true")) return true;
        if (!strcmp(arg, "false")) return false;
        throw InvalidArgument(format_error("%s: set true or false for argument %s", stage.name.c_str(), opt));
    }

    SequenceArtifactMetricsAlgo& stage;
    Param& p;
};

SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(AlgoContext& context_, int argc, char** argv)
    : ReadMetricsAlgo(context_, argv[0]) {
    // Builds the lookup table now, before any engine asks for it.
    baseIndex();
    OptionReader reader(*this);
    // In usage-only mode nothing was opened, so outputs_ and the library arrays stay empty, which
    // close() relies on.
    if (!construct(argc, argv, kSequenceArtifactMetricsAlgoOptions, kUsage, reader)) return;
    try {
        for (int t = 0; t < kArtifactTables; t++)
            outputs_.push_back(addOutput(prefix_ + artifactSuffix((ArtifactTable)t)));
    } catch (...) {
        // A throwing constructor does not run its own class's destructor. If the third table
        // cannot be opened, the first two are closed and, where this stage created them, removed
        // here.
        discardOutputs();
        throw;
    }
    setUpLibraries();
}

// A run that ends early still has the buffers' pieces on offer.
SequenceArtifactMetricsAlgo::~SequenceArtifactMetricsAlgo() { settleReverseBuffers(); }

// Returns the index already given to this name or appends it, so read groups with the same LB
// share one tally.
int32_t SequenceArtifactMetricsAlgo::addLibrary(const std::string& library) {
    for (size_t i = 0; i < libraries_.size(); i++)
        if (libraries_[i] == library) return (int32_t)i;
    libraries_.push_back(library);
    return (int32_t)libraries_.size() - 1;
}

// Fixes the library order for the whole run. Groups 0, 1 and 2 with LB a, b and a give libraries
// {a, b} and the group map {0, 1, 0}; the unknown library is then added as index 2.
void SequenceArtifactMetricsAlgo::setUpLibraries() {
    const std::vector<const ReadGroup*>& groups = context->readCache->getHeader()->getReadGroups();
    for (const ReadGroup* g : groups) {
        const int32_t library = addLibrary(g->lb ? g->lb : kUnknownLibrary);
        if (g->index >= 0) {
            // Group indexes may have gaps or come in any order; -1 marks the holes until the
            // unknown library's index is known.
            if ((size_t)g->index >= libraryOfGroup_.size()) libraryOfGroup_.resize(g->index + 1, -1);
            libraryOfGroup_[g->index] = library;
        }
    }
    // Reads without a read group (or with one the header lacks) count under
    // the unknown library: the header's own when a group has no LB, else
    // one more, reported only when it counted something.
    const size_t before = libraries_.size();
    unknownLibrary_ = addLibrary(kUnknownLibrary);
    // addLibrary lengthens the list only if no group already brought this name, so a change in
    // size means the entry is not the header's.
    unknownLibraryAdded_ = libraries_.size() > before;
    for (int32_t& l : libraryOfGroup_)
        if (l < 0) l = unknownLibrary_;
    std::vector<std::string> samples;
    for (const ReadGroup* g : groups) {
        const std::string sample = g->sm ? g->sm : kUnknownSample;
        if (std::find(samples.begin(), samples.end(), sample) != samples.end()) continue;
        samples.push_back(sample);
        if (!sampleAlias_.empty()) sampleAlias_ += ',';
        sampleAlias_ += sample;
    }
    // Keeps close() from naming the unknown sample twice in the alias.
    hasUnknownSample_ = std::find(samples.begin(), samples.end(), kUnknownSample) != samples.end();
    // The per-library arrays get their final length here, before engines run: engines keep
    // pointers to elements of carries_ and read shared_ without a lock, so none of them may be
    // resized later.
    tallies_.resize(libraries_.size());
    sharedTallies_.resize(libraries_.size());
    carries_.reset(new TallyCarries[libraries_.size()]);
    shared_.reset(new std::atomic<uint32_t*>[libraries_.size()]);
    // Null means "table not made yet" to sharedTally, and a default-constructed atomic has no
    // dependable value before C++20.
    for (size_t i = 0; i < libraries_.size(); i++) shared_[i].store(nullptr);
}

void SequenceArtifactMetricsAlgo::inputFiles(std::vector<std::string>& in) const {
    if (!param_.dbsnp.empty()) in.push_back(param_.dbsnp);
}

Algo::Engine* SequenceArtifactMetricsAlgo::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Adds a shard's sparse rows into the dense 64-bit table and frees the result, which it owns. A
// key may occur more than once in a shard; adding handles that.
void SequenceArtifactMetricsAlgo::merge(const Shard&, Algo::Result* result) {
    Result* r = static_cast<Result*>(result);
    const ArtifactContexts cx(param_.contextSize);
    for (size_t lib = 0; lib < r->libraries.size() && lib < tallies_.size(); lib++) {
        // A library without rows must not get a table, because close() takes an empty one to mean
        // that nothing was counted.
        if (r->libraries[lib].empty()) continue;
        ZeroedArray<uint64_t>& tally = tallies_[lib];
        if (tally.empty()) tally = ZeroedArray<uint64_t>((size_t)cx.windows * kTallyWidth);
        for (const Result::Entry& e : r->libraries[lib]) {
            uint64_t* t = &tally[(size_t)e.key * kTallyWidth];
            for (int i = 0; i < 8; i++) t[i] += e.counts[i];
        }
    }
    delete r;
}

// Double-checked creation: the acquire load pairs with the release store below, so an engine that
// sees the pointer also sees the finished, zeroed table. The second load can be relaxed because
// the mutex already orders it.
uint32_t* SequenceArtifactMetricsAlgo::sharedTally(uint32_t library) {
    uint32_t* t = shared_[library].load(std::memory_order_acquire);
    if (t) return t;
    std::lock_guard<std::mutex> lock(talliesMutex_);
    t = shared_[library].load(std::memory_order_relaxed);
    if (!t) {
        sharedTallies_[library] =
            ZeroedArray<uint32_t>((size_t)ArtifactContexts(param_.contextSize).windows * kTallyWidth);
        t = sharedTallies_[library].data();
        shared_[library].store(t, std::memory_order_release);
        // The first table made shows that the run uses large contexts and close() will want the
        // buffers. The call runs under talliesMutex_, so two engines cannot both fill spare_.
        if (!reverseRows_[0].data()) offerReverseBuffers();
    }
    return t;
}

void SequenceArtifactMetricsAlgo::offerReverseBuffers() {
    const size_t n = ArtifactLibraryMetrics::gatheredReverseRows(param_.contextSize);
    thread_coop* pool = context->pool;
    // Leaving here keeps both buffers empty; the size test in close() then does not hand them
    // over.
    if (n == 0 || !pool || pool->threadCount() == 0) return;
    // Both are counted in uint32 elements, not bytes: a piece is 1048576 elements (4 MiB) and a
    // page 1024, so a full piece takes 1024 writes.
    const size_t kPiece = ((size_t)4 << 20) / sizeof(uint32_t), kPage = 4096 / sizeof(uint32_t);
    for (ZeroedArray<uint32_t>& b : reverseRows_) {
        b = ZeroedArray<uint32_t>(n);
        for (size_t at = 0; at < n; at += kPiece) {
            uint32_t* from = b.data() + at;
            uint32_t* to = b.data() + std::min(n, at + kPiece);
            // The task and spare_ share ownership of the flag, so a task that runs after spare_
            // was cleared can still read it.
            std::shared_ptr<std::atomic<bool>> claimed = std::make_shared<std::atomic<bool>>(false);
            thread_coop::Task task([from, to, claimed] {
                // Whoever turns the flag from false to true owns the piece; if
                // settleReverseBuffers came first, the task leaves the buffer alone.
                if (claimed->exchange(true)) return;
                // A write to every page maps it in; the values stay zero.
                for (volatile uint32_t* p = from; p < to; p += kPage) *p = 0;
            });
            SparePiece piece;
            if (!pool->offerSpare(task, piece.future, 64 + 4 * (size_t)pool->threadCount())) return;
            piece.claimed = std::move(claimed);
            spare_.push_back(std::move(piece));
        }
    }
}

// Must finish before the buffers are used or freed, since the tasks hold raw pointers into them
// and write zeros. Both close() and the destructor call it; the second call finds spare_ empty.
void SequenceArtifactMetricsAlgo::settleReverseBuffers() {
    // A piece some thread took may still run; one nobody took never touches
    // the buffer once claimed here.
    for (SparePiece& p : spare_)
        if (p.claimed->exchange(true) && p.future.valid()) p.future.wait();
    spare_.clear();
}

void SequenceArtifactMetricsAlgo::close() {
    if (!outputs_.empty() && output(outputs_[0])) {
        // The added unknown library shows only when reads without a read
        // group counted bases, or when the header has no library at all.
        std::vector<bool> written(libraries_.size(), true);
        std::string alias = sampleAlias_;
        if (unknownLibraryAdded_) {
            // With two header libraries and no count outside them, the added third is left out.
            // With no read groups at all it is the only library and is written even without
            // counts.
            written[unknownLibrary_] = !tallies_[unknownLibrary_].empty() ||
                                       !sharedTallies_[unknownLibrary_].empty() || libraries_.size() == 1;
            // Sample "s1" becomes "s1,UnknownSample"; an empty alias takes the name without a
            // comma.
            if (written[unknownLibrary_] && !hasUnknownSample_)
                alias += alias.empty() ? kUnknownSample : std::string(",") + kUnknownSample;
        }
        ArtifactOutput outs[kArtifactTables];
        for (int t = 0; t < kArtifactTables; t++) {
            outs[t].file = output(outputs_[t]);
            // Set once ahead of the library loop, so each file gets its command line and header
            // once, not once per library.
            outs[t].text = commandLine + "\n" + artifactHeader((ArtifactTable)t) + "\n";
        }
        settleReverseBuffers();
        for (size_t lib = 0; lib < libraries_.size(); lib++) {
            if (!written[lib]) continue;
            // A count that wrapped: the library is written from 64-bit
            // counts (and buffers of their width).
            ZeroedArray<uint32_t>& shared = sharedTallies_[lib];
            // A true count of 2^32 + 5 is stored as 5 plus one recorded wrap; widen puts the two
            // together. The 32-bit table is then dropped, which makes the choice below fall on the
            // 64-bit one.
            if (!shared.empty() && !carries_[lib].empty()) {
                tallies_[lib] = ZeroedArray<uint64_t>(shared.size());
                carries_[lib].widen(shared.data(), shared.size(), tallies_[lib].data());
                shared = ZeroedArray<uint32_t>();
            }
            // Has to come after the widening, which may just have filled tallies_. It is null for
            // a library that counted nothing but is still written.
            const uint64_t* wide = tallies_[lib].empty() ? nullptr : tallies_[lib].data();
            ArtifactLibraryMetrics metrics = !shared.empty() ? ArtifactLibraryMetrics(param_.contextSize, shared.data())
                                                             : ArtifactLibraryMetrics(param_.contextSize, wide);
            // The prepared buffers hold 32-bit values, so they go only to metrics built from a
            // 32-bit table and only when the sizes agree. Each such library reuses the same pair.
            if (!shared.empty() && metrics.reverseRowsSize() == reverseRows_[0].size())
                for (int b = 0; b < 2; b++) metrics.reverseBuffers[b] = reverseRows_[b].data();
            metrics.write(alias, libraries_[lib], outs, context->pool);
            // Frees this library's tables before the next one is built, which limits peak memory;
            // at context size 5 one 32-bit table takes 128 MiB.
            tallies_[lib] = ZeroedArray<uint64_t>();
            shared = ZeroedArray<uint32_t>();
        }
        // A failed write shows before any file is closed, so that the run
        // fails with all six still to be removed.
        for (int t = 0; t < kArtifactTables; t++) {
            FILE* f = output(outputs_[t]);
            errno = 0;
            if (fflush(f) != 0 || ferror(f)) {
                // The errno saved at the failed write comes first, as later calls may have changed
                // the global one. EIO stands in when ferror reports an old failure without any
                // code.
                const int err = outs[t].writeErrno ? outs[t].writeErrno : errno ? errno : EIO;
                throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", name.c_str(),
                                                (prefix_ + artifactSuffix((ArtifactTable)t)).c_str(), strerror(err)));
            }
        }
        for (size_t o : outputs_) closeOutput(o);
    }
    ReadMetricsAlgo::close();
}

// ---------------------------------------------------------------------------

int64_t SequenceArtifactMetricsAlgo::Result::size() const {
    // Counts capacity, the memory really held, and not the rows in use: room for 100 rows of 36
    // bytes gives 1024 + 3600 = 4624.
    int64_t n = 1024;
    for (const auto& l : libraries) n += (int64_t)(l.capacity() * sizeof(Entry));
    return n;
}

// Rows are kept per engine up to 2^14 windows. Context size 3 has 4^7 = 16384 and just fits; size
// 4 has 4^9 = 262144 and uses the shared table.
SequenceArtifactMetricsAlgo::Engine::Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo* owner)
    : Algo::Engine(ctx, owner), stage(owner), param(owner->param()), cx(owner->param().contextSize),
      tallies(owner->libraries().size()), denseRows(cx.windows <= (1u << 14)) {
    // Each engine needs its own copy, because it moves the cache to its own contig and positions.
    if (owner->dbsnp_) dbsnp.reset(new VCFCache(*owner->dbsnp_));
}

// Still set only when done() did not hand the result over.
SequenceArtifactMetricsAlgo::Engine::~Engine() { delete pending; }

void SequenceArtifactMetricsAlgo::Engine::init() {
    Algo::Engine::init();
    // Length 0 for a shard without a contig makes exec() return before it counts anything.
    contigLength = context->contig ? context->contig->length : 0;
    if (dbsnp) dbsnp->setContig(context->shard.contig);
}

// Bit 0x200 marks a failed quality check and 0x400 a duplicate. With include_unpaired set, the
// insert size limits are skipped for paired reads as well.
bool SequenceArtifactMetricsAlgo::Engine::passes(const Read* r) const {
    if ((r->flag & 0x200) && !param.includeNonPfReads) return false;
    if ((r->flag & 0x400) && !param.includeDuplicates) return false;
    if (r->mapq < param.minMapQual) return false;
    if (!param.includeUnpaired) {
        // Unpaired reads have insert size 0 and fail the minimum.
        const int64_t insert = std::abs((int64_t)r->isize);
        if (param.maxInsertSize != 0 && insert > param.maxInsertSize) return false;
        if (insert < param.minInsertSize) return false;
    }
    return true;
}

// Counts one step over 0-based, half-open ranges. With k = 1, a step 0-100 on a contig of 1000
// reads reference 0-101 and counts positions 1 to 99; the next step starts at 100, so no position
// is counted twice.
void SequenceArtifactMetricsAlgo::Engine::exec(Locus begin, Locus stepEnd) {
    start = stepEnd;
    ReadCache* cache = context->readCache;
    if (!cache || !context->reference) return;
    // Positions closer than k to a contig end have no full context.
    const int k = cx.k;
    const Locus from = std::max<Locus>(begin, (Locus)k);
    const int64_t lo = (int64_t)from - k;
    const int64_t hi = std::min<int64_t>((int64_t)stepEnd + k, contigLength);
    // Too short for even one full window. Passing this test also guarantees from < to, so the
    // sizes below are positive.
    if (hi - lo < 2 * k + 1) return;
    const Locus to = (Locus)(hi - k);  // counted positions [from, to)
    reference.resize(hi - lo);
    const int got = context->reference->fetch(context->shard.contig, (Locus)lo, (Locus)hi, reference.data());
    // The message shows a 1-based, inclusive range: lo 99 and hi 200 print as 100-200.
    if (got != hi - lo)
        throw RuntimeError(format_error("%s: Failed to read the reference at %s:%u-%u\n", stage->name.c_str(),
                                        context->shard.contig, (unsigned)lo + 1, (unsigned)hi));

    // Window code of every position, rolled along the reference.
    const int8_t* index = baseIndex().index;
    // Keeps the last 2k + 1 bases at two bits each, which needs windows to be a power of two.
    const uint32_t mask = cx.windows - 1;
    windowAt.resize(to - from);
    uint32_t w = 0;
    int64_t lastBad = -1;
    // With k = 1, "ACGT" gives 0*16 + 1*4 + 2 = 6 once G is read, the window centred on C; T then
    // gives (6*4 + 3) & 63 = 27, the window CGT.
    for (int64_t i = 0; i < hi - lo; i++) {
        int b = index[(uint8_t)reference[i]];
        if (b < 0) {
            lastBad = i;
            b = 0;
        }
        w = ((w << 2) | (uint32_t)b) & mask;
        // An unusable base spoils each window that contains it. With k = 1 and an N at offset 5,
        // the windows ending at 5, 6 and 7 become -1, those centred on 4, 5 and 6.
        if (i >= 2 * k) windowAt[i - 2 * k] = lastBad >= i - 2 * k ? -1 : (int32_t)w;
    }
    if (dbsnp) {
        dbsnp->advance(from, to);
        events.clear();
        dbsnp->fetch(from, to, events);
        for (const VCFCache::Event* e : events) {
            // Events may reach past the step, so they are clipped before indexing. Only windows
            // centred on an event are dropped; a neighbour that has it in its context still
            // counts.
            const int64_t a = std::max<int64_t>(e->pos, from), z = std::min<int64_t>(e->end, to);
            for (int64_t p = a; p < z; p++) windowAt[p - from] = -1;
        }
    }

    cache->fetch(from, to, kExcludedFlags, reads);
    // countRead clips to [from, to), so a read that runs into the next step adds only this step's
    // bases here.
    for (const Read* r : reads)
        if (passes(r)) countRead(r, from, to);
    cache->giveBack(reads);
    // Must run before the next step rebuilds windowAt, because the step counts are stored by
    // position and only windowAt tells their window.
    foldStep();
}

void SequenceArtifactMetricsAlgo::Engine::countRead(const Read* r, Locus from, Locus to) {
    if (r->len <= 0) return;
    const uint8_t* quals = r->getQuals();
    // Without base qualities no base reaches a quality minimum.
    const bool noQuals = !quals || quals[0] == 0xff;
    if (noQuals && param.minBaseQual > 0) return;
    // A shard's uint32 tallies never exceed the bases counted since the
    // last flush.
    if (sinceFlush + (uint64_t)r->len > UINT32_MAX) {
        foldStep();
        flush();
    }
    sinceFlush += (uint64_t)r->len;

    const uint32_t library = (uint32_t)stage->libraryOf(r->rg);
    Tally& t = tallies[library];
    if (!t.inStep) {
        t.inStep = true;
        stepLibraries.push_back(library);
        // The array only grows and needs no clearing here, since foldStep zeroes each row it finds
        // filled.
        if (t.step.size() < windowAt.size() * 8) t.step.resize(windowAt.size() * 8, 0);
    }
    uint32_t* step = t.step.data();
    // Picks one of the two neighbouring counts kept for each base.
    const int side = proOrientation(r->flag, param.tandemReads) ? 0 : 1;
    const int8_t* index = baseIndex().index;
    const int32_t* windows = windowAt.data();
    const char* bases = r->getBases();
    const int minQual = param.minBaseQual;
    Read::AlignIter it;
    r->initAlignIter(it, from, to, Read::SNP);
    while (r->nextAlignIter(it)) {
        size_t at = it.rbeg - from;
        for (int q = it.qbeg; q < it.qend; q++, at++) {
            // A base exactly at the minimum counts: quality 20 passes a minimum of 20.
            if (!noQuals && quals[q] < minQual) continue;
            const int b = index[(uint8_t)bases[q]];
            if (b < 0 || windows[at] < 0) continue;
            // Eight counts per position, two per base: offset 3, base G (2) and side 1 land in
            // slot 24 + 4 + 1 = 29.
            step[at * 8 + b * 2 + side]++;
        }
    }
}

// Turns counts by position into counts by window; positions with the same window add up in one
// row. Only libraries seen in this step are visited, and their step arrays are zero again
// afterwards.
void SequenceArtifactMetricsAlgo::Engine::foldStep() {
    for (uint32_t library : stepLibraries) {
        Tally& t = tallies[library];
        t.inStep = false;
        uint32_t* step = t.step.data();
        const size_t n = windowAt.size();
        if (!denseRows) {
            // Looked up once per engine and library; later folds use the kept pointers and skip
            // the stage's atomic load.
            if (!t.shared) {
                t.shared = stage->sharedTally(library);
                t.carries = &stage->carries(library);
            }
            uint32_t* shared = t.shared;
            TallyCarries& carries = *t.carries;
            // Rows of neighbouring positions lie far apart: fetch a few positions ahead.
            const size_t kAhead = 8;
            for (size_t at = 0; at < n; at++) {
                if (at + kAhead < n && windowAt[at + kAhead] >= 0)
                    __builtin_prefetch(shared + (size_t)windowAt[at + kAhead] * kTallyWidth, 1);
                uint32_t* c = step + at * 8;
                // A base's two orientations side by side: one add. Which
                // bases were seen (mostly the reference base alone) is a
                // mask walked by its set bits, not a branch per base, which
                // would miss at random.
                uint64_t pair[4];
                // Copying through memcpy reads two uint32 counts as one uint64 without breaking
                // the aliasing rules.
                memcpy(pair, c, sizeof pair);
                unsigned seen = (pair[0] != 0) | (pair[1] != 0) << 1 | (pair[2] != 0) << 2 | (pair[3] != 0) << 3;
                if (!seen) continue;
                // The window cannot be -1 here, as countRead adds nothing at such positions.
                const size_t row = (size_t)windowAt[at] * kTallyWidth;
                // seen &= seen - 1 drops the lowest set bit: with A and G seen the mask goes 5, 4,
                // 0 and b takes the values 0 and 2.
                for (; seen; seen &= seen - 1) {
                    const int b = __builtin_ctz(seen);
                    // The halves match the slots on a little-endian machine: counts 5 and 2 load
                    // as 2 * 2^32 + 5, so the low half is side 0 and the high half side 1.
                    addSharedPair(shared, row + 2 * b, (uint32_t)pair[b], (uint32_t)(pair[b] >> 32), carries);
                }
                memset(c, 0, 8 * sizeof(uint32_t));
            }
            continue;
        }
        // Made at the first fold for a library, so an engine spends no row memory on libraries it
        // never meets. Context size 3 needs 16384 * 8 * 4 bytes, or 512 KiB.
        if (t.rows.empty()) {
            t.rows = ZeroedArray<uint32_t>((size_t)cx.windows * kTallyWidth);
            t.touched = ZeroedArray<uint8_t>(cx.windows);
        }
        for (size_t at = 0; at < n; at++) {
            uint32_t* c = step + at * 8;
            if (!(c[0] | c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7])) continue;
            const uint32_t w = (uint32_t)windowAt[at];
            uint32_t* into = &t.rows[(size_t)w * kTallyWidth];
            for (int i = 0; i < 8; i++) into[i] += c[i];
            memset(c, 0, 8 * sizeof(uint32_t));
            // The flag keeps touchedKeys free of duplicates; otherwise flush would emit a second,
            // already zeroed row for the key.
            if (!t.touched[w]) {
                t.touched[w] = 1;
                t.touchedKeys.push_back(w);
            }
        }
    }
    stepLibraries.clear();
}

// Step counts must be folded before this call, as only the shard's rows are moved. Restarting
// sinceFlush is valid because those rows return to zero here.
void SequenceArtifactMetricsAlgo::Engine::flush() {
    sinceFlush = 0;
    if (!denseRows) return;  // counted into the run's table already
    if (!pending) {
        pending = new Result;
        pending->libraries.resize(tallies.size());
    }
    for (size_t lib = 0; lib < tallies.size(); lib++) {
        Tally& t = tallies[lib];
        // A flush in mid-shard appends another run: keys are sorted within each run, and one key
        // may appear in several.
        std::vector<Result::Entry>& out = pending->libraries[lib];
        if (t.touchedKeys.empty()) continue;
        std::sort(t.touchedKeys.begin(), t.touchedKeys.end());
        out.reserve(out.size() + t.touchedKeys.size());
        for (uint32_t key : t.touchedKeys) {
            Result::Entry e;
            e.key = key;
            uint32_t* c = &t.rows[(size_t)key * kTallyWidth];
            memcpy(e.counts, c, sizeof e.counts);
            // Clearing just the touched rows and flags makes the tables ready for reuse without a
            // pass over all windows.
            memset(c, 0, sizeof e.counts);
            t.touched[key] = 0;
            out.push_back(e);
        }
        t.touchedKeys.clear();
    }
}

// Gives up ownership of the result, which merge deletes; resetting pending keeps the destructor
// away from it. For large contexts flush builds no result, so this returns null.
Algo::Result* SequenceArtifactMetricsAlgo::Engine::done() {
    flush();
    Result* r = pending;
    pending = nullptr;
    return r;
}
