/*
 * Learns from aligned reads how often a tandem repeat shows a length other than the reference one,
 * and writes the result as a model file. An engine steps through a shard, finds repeats in a
 * reference window, drops sites of known variants and counts read lengths where the reads mostly
 * agree with the reference. done hands the counts to merge, which sums them, and close fits and
 * writes the model, so it has to run after the last merge. The repeat search and the known-site
 * filter keep no state of their own and also serve the engine of HiFiHPCaller.
 */
#include "algo/vcall/hifihp/HiFiHPModeler.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "algo/OptionTable.h"
#include "algo/vcall/hifihp/StepIO.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"
#include "readdata/bam1.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: invalid option", "%s: invalid %s %s", "%s: missing output file", "%s: extra argument after output",
              "%s: max_repeat_count smaller than min_repeat_count (%d < %d)", "%s: Missing reference",
              "%s: Missing reference and bam input", "%s: Missing bam input",
              "%s: contigs in vcf %s are not compatible with the reference", "%s: Failed open detail file %s: %s",
              "%s: Failed open output file %s: %s", "%s: Failed to write detail file %s: %s",
              "%s: Failed to write output file %s: %s");

static TemplateAlgoBuilder<HiFiHPModeler> repeatModelBuilder("RepeatModel", "");

namespace {

// The second field follows getopt_long: 1 requires an argument and 2, used by phased, makes it
// optional. Only known_sites has a short code; the constructor identifies the others by their
// index in this table.
const OptionTable::Entry kHiFiHPModelerOptions[] = {
    {"detail", 1, 0, nullptr},
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 1)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 5)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"min_map_qual", 1, 0, nullptr},
    {"min_decay", 1, 0, nullptr},
    {"min_group_count", 1, 0, nullptr},
    {"phased", 2, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"repeat_extension", 1, 0, nullptr},
    {"known_sites", 1, 'k', nullptr},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

HiFiHPModeler::HiFiHPModeler(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    const char* n = name.c_str();
    modes = 1 << kModeTraversal;
    parseModelOption(&argc, &argv);
    OptionTable table(kHiFiHPModelerOptions);
    // A usage-only run stops here with empty paths and no check of the inputs. close, init and
    // outputFiles cope with that state.
    if (usageOnly("Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options]\n\n",
                  &table))
        return;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 'k' ? "known_sites" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: invalid option", n));
        const char* arg = optarg ? optarg : "";
        auto invalid = [&]() { return InvalidArgument(format_error("%s: invalid %s %s", n, opt, arg)); };
        // Numbers read as the C conversions do: text that is no number is 0.
        const long v = atol(arg);
        if (!strcmp(opt, "detail")) {
            detailPath_ = arg;
        } else if (!strcmp(opt, "max_repeat_unit_size")) {
            if (v < 1 || v > INT32_MAX) throw invalid();
            param_.maxUnit = int32_t(v);
        } else if (!strcmp(opt, "min_repeat_count") || !strcmp(opt, "max_repeat_count")) {
            // The second letter of the name tells the two options apart: 'i' in min, 'a' in max.
            if (v < 3 || v > INT32_MAX) throw invalid();
            (opt[1] == 'i' ? param_.minCount : param_.maxCount) = int32_t(v);
        } else if (!strcmp(opt, "min_map_qual")) {
            // The cast turns a negative number into a huge one, so a single comparison rejects
            // both ends: -1 becomes 4294967295.
            if (unsigned(atoi(arg)) > 255) throw invalid();
            param_.minMapQual = atoi(arg);
        } else if (!strcmp(opt, "min_decay")) {
            const double d = atof(arg);
            // Written as a negation so that NaN, which atof can return, is rejected too.
            if (!(d >= 1.0)) throw invalid();
            param_.minDecay = d;
        } else if (!strcmp(opt, "min_group_count")) {
            if (v < 0 || v > INT32_MAX) throw invalid();
            param_.minGroupCount = int32_t(v);
        } else if (!strcmp(opt, "phased")) {
            // A bare option turns phasing on, and so does any value that does not begin with 0.
            param_.phased = !optarg || optarg[0] != '0';
        } else if (!strcmp(opt, "read_flag_mask")) {
            param_.readFlagMask = parseReadFlagMask(param_.readFlagMask, arg, param_.fixedFlagBits);
        } else if (!strcmp(opt, "repeat_extension")) {
            if (unsigned(atoi(arg)) > RepeatUtils::kMaxFlank) throw invalid();
            param_.extension = atoi(arg);
        } else if (!strcmp(opt, "known_sites")) {
            knownPaths_.push_back(arg);
        } else {
            throw InvalidArgument(format_error("%s: invalid option", n));
        }
    }
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", n));
    if (rest > 1) throw InvalidArgument(format_error("%s: extra argument after output", n));
    outputPath_ = argv[optind];
    // Checked after the loop because the two limits can be given in either order, and one of them
    // may be a default.
    if (param_.maxCount < param_.minCount)
        throw InvalidArgument(format_error("%s: max_repeat_count smaller than min_repeat_count (%d < %d)", n,
                                           param_.maxCount, param_.minCount));
    if (!ctx.reference)
        throw InvalidArgument(ctx.readCache ? format_error("%s: Missing reference", n)
                                            : format_error("%s: Missing reference and bam input", n));
    if (!ctx.readCache) throw InvalidArgument(format_error("%s: Missing bam input", n));
}

HiFiHPModeler::~HiFiHPModeler() = default;

// Opens the known-site files and checks their contigs against the reference. Engines copy the
// caches from known_, so this has to come before newEngine.
void HiFiHPModeler::init()
{
    Algo::init();
    if (context->mode == kModeUsage || knownPaths_.empty()) return;
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    context->reference->getContigs(contigs, index);
    for (const std::string& path : knownPaths_) {
        known_.emplace_back(new VCFCache(path.c_str(), GenomeIndex::Param()));
        if (!known_.back()->checkContigs(contigs, index, false))
            throw InvalidArgument(format_error("%s: contigs in vcf %s are not compatible with the reference",
                                               name.c_str(), path.c_str()));
    }
}

void HiFiHPModeler::outputFiles(std::vector<std::string>& out) const
{
    if (!outputPath_.empty()) out.push_back(outputPath_);
    if (!detailPath_.empty()) out.push_back(detailPath_);
}

void HiFiHPModeler::inputFiles(std::vector<std::string>& in) const
{
    in.insert(in.end(), knownPaths_.begin(), knownPaths_.end());
}

Algo::Engine* HiFiHPModeler::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this, known_); }

void HiFiHPModeler::merge(const Shard&, Algo::Result* result)
{
    // merge owns the result from here on, so it is freed even if it has another type and is not
    // counted.
    std::unique_ptr<Algo::Result> owned(result);
    if (auto* r = dynamic_cast<Result*>(result)) {
        stat_.add(r->stat);
        unfit_ += r->unfit;
    }
}

// Writes the optional detail file first, then fits the model and writes it. A failure in the
// detail file throws before the model output is opened.
void HiFiHPModeler::close()
{
    const char* n = name.c_str();
    if (unfit_)
        fprintf(stderr, "%s: %lld repeat sites left out: unit longer than %d bases or more than %d copies\n", n,
                (long long)unfit_, int(RepeatUtils::kMaxUnit), int(RepeatUtils::kMaxCount));
    if (!detailPath_.empty()) {
        FILE* f = fopen(detailPath_.c_str(), "w");
        if (!f)
            throw RuntimeError(format_error("%s: Failed open detail file %s: %s", n, detailPath_.c_str(), strerror(errno)));
        stat_.print(f);
        const bool bad = ferror(f);
        // errno is saved before fclose, which can change it. If only the close fails, its own
        // errno is reported.
        const int err = bad ? errno : 0;
        if (fclose(f) != 0 || bad) {
            const int e = err ? err : errno;
            StepIO::removeRegular(detailPath_);
            throw RuntimeError(format_error("%s: Failed to write detail file %s: %s", n, detailPath_.c_str(), strerror(e)));
        }
    }
    // Without an output path, as after a usage-only run, there is no model to write.
    if (outputPath_.empty()) return;
    std::unique_ptr<IOHandle> h(IOHandle::open(outputPath_.c_str(), "w"));
    if (!h) throw RuntimeError(format_error("%s: Failed open output file %s: %s", n, outputPath_.c_str(), strerror(errno)));
    RepeatUtils::Model model;
    stat_.fitModel(model, uint32_t(param_.minGroupCount), param_.minDecay);
    bool ok = model.write(h.get());
    // Flushing before the close brings out delayed write errors while the handle can still
    // describe them.
    if (ok) ok = h->flush() >= 0 && h->error() == 0;
    std::string why = ok ? "" : (h->error() ? h->strerror() : strerror(errno));
    // A close error is recorded only if nothing failed earlier, so the message names the first
    // cause.
    if (h->close() != 0 && ok) {
        ok = false;
        why = h->error() ? h->strerror() : strerror(errno);
    }
    // The handle is released before the path is removed below.
    h.reset();
    if (!ok) {
        StepIO::removeRegular(outputPath_);
        throw RuntimeError(format_error("%s: Failed to write output file %s: %s", n, outputPath_.c_str(), why.c_str()));
    }
}

HiFiHPModeler::Engine::Engine(const AlgoContext& ctx, HiFiHPModeler* algo,
                              const std::vector<std::unique_ptr<VCFCache>>& known)
    : Algo::Engine(ctx, algo), param_(&algo->params())
{
    for (const auto& k : known) known_.emplace_back(new VCFCache(*k));
}

HiFiHPModeler::Engine::~Engine()
{
    if (context->readCache) context->readCache->giveBack(reads_);
}

void HiFiHPModeler::Engine::init()
{
    Algo::Engine::init();
    for (auto& k : known_) k->setContig(context->shard.contig);
    cursors_.clear();
}

Algo::Result* HiFiHPModeler::Engine::done()
{
    auto* r = new HiFiHPModeler::Result;
    r->stat.add(stat);
    r->unfit = unfit;
    // Reset so that a further shard on this engine does not report the same sites to merge again.
    unfit = 0;
    return r;
}

void HiFiHPModeler::Engine::exec(Locus begin, Locus end)
{
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* repeatTimer = TimerStats::lookup("repeat");
    static TimerStats* statTimer = TimerStats::lookup("stat");
    const Params& p = *param_;
    // Set ahead of the early returns, so a step without reference, reads or sites still moves
    // start to end.
    start = end;
    Locus ws;
    // The pads leave room for the longest repeat and its flank. Both options can be as large as
    // INT32_MAX, and their product, about 4.6e18, still fits in 64 bits.
    const int got = StepIO::fetchReference(*context, algo->name.c_str(), begin, end, int64_t(p.maxUnit) + p.extension,
                                           int64_t(p.maxUnit) * p.maxCount + p.extension, window_, ws);
    if (got == 0) return;
    const Locus we = Locus(ws + got);
    {
        ScopedTimer t(fetchTimer);
        // reads_ still holds the reads of the previous step, which go back before the list is
        // filled again.
        context->readCache->giveBack(reads_);
        context->readCache->fetch(begin, end, p.readFlagMask, reads_);
    }
    if (reads_.empty()) return;
    {
        ScopedTimer t(repeatTimer);
        findRepeats(window_.data(), ws, we, begin, end, p, sites_);
        dropKnown(known_, begin, end, records_, sites_);
        // The options allow longer units and more copies than the model supports. Such sites are
        // counted for the message in close and then removed, so collect sees only sites within
        // both limits.
        auto fits = [](const Site& s) { return s.unitLen <= RepeatUtils::kMaxUnit && s.count <= RepeatUtils::kMaxCount; };
        for (const Site& s : sites_) unfit += !fits(s);
        sites_.erase(std::remove_if(sites_.begin(), sites_.end(), [&](const Site& s) { return !fits(s); }),
                     sites_.end());
    }
    if (sites_.empty()) return;
    ScopedTimer t(statTimer);
    const std::vector<Cursor>& cursors = cursors_.track(*context->readCache, reads_, ws, we, ReadCursors::kWalkMask);
    collect(window_.data(), ws, we, cursors, sites_, 1, p, noise_, walks_, stat);
    // The second haplotype adds to the same statistics. Unphased runs need one pass, since
    // selected then ignores the haplotype number.
    if (p.phased) collect(window_.data(), ws, we, cursors, sites_, 2, p, noise_, walks_, stat);
}


// Scans the window from left to right and reports sites in ascending order. The scan starts at ws
// rather than begin, so a repeat that began before the step is recognised and skipped instead of
// being reported from its middle.
void HiFiHPModeler::Engine::findRepeats(const char* w, Locus ws, Locus we, Locus begin, Locus end, const Params& p,
                                        std::vector<Site>& out)
{
    out.clear();
    const int64_t M = p.minCount, U = p.maxUnit, E = p.extension;
    for (int64_t G = ws; G <= int64_t(end) && G < int64_t(we); ++G) {
        // Fewer than M bases left cannot hold even a repeat of single bases.
        if (w[G - ws] == 'N' || int64_t(we) < G + M) continue;
        // Short units are tried first, so a run of A is reported with unit A and not AA: wherever
        // AA repeats M times, A repeats at least that often and is found earlier.
        for (int64_t l = 1; l <= U && G + M * l <= int64_t(we); ++l) {
            if (G + 2 * l > int64_t(we)) continue;
            const char* unit = w + (G - ws);
            int64_t n = 1;
            // Units are a few bases: compared in line, not by a call per copy.
            auto sameUnit = [unit, l](const char* copy) {
                for (int64_t k = 0; k < l; ++k)
                    if (copy[k] != unit[k]) return false;
                return true;
            };
            while (G + (n + 1) * l <= int64_t(we) && sameUnit(unit + n * l)) ++n;
            // The test for 2 also guards the jump below: with n of 1 it would step back by one,
            // and the loop would visit the same G forever. An incomplete last copy does not count,
            // so ATATATA has 3 copies of AT.
            if (n < 2 || n < M) continue;
            // With begin 1000 and end 2000, G runs from 1001 to 2000 and the anchors from 1000 to
            // 1999, so adjoining steps neither share nor miss an anchor. The other two tests keep
            // both flanks inside the window.
            if (int64_t(begin) < G && G - E >= int64_t(ws) && G + n * l + E <= int64_t(we))
                out.push_back(Site{Locus(G - 1), int(l), int(std::min<int64_t>(n, INT32_MAX))});
            // Six single bases from 10 to 15 set G to 14, and the loop increment makes it 15. That
            // last copy may itself start another repeat, as the final A does in AAAAAACACACACAC.
            G += l * (n - 1) - 1;  // resume at the last copy
            break;
        }
    }
}

namespace {

bool selected(const Read* r, int haplotype, const HiFiHPModeler::Params& p)
{
    if (r->mapq < p.minMapQual) return false;
    if (!p.phased) return true;
    const uint8_t* hp = r->bam ? bam1_aux_get(r->bam, "HP") : nullptr;
    // A read without an HP tag counts as haplotype 0 and so matches neither pass of a phased run.
    return (hp ? bam1_aux2i(hp) : 0) == haplotype;
}

}  // namespace

// Removes sites whose anchor equals the position of a known record; a record one base off leaves
// the site in place. scratch is overwritten for each cache, so callers must not need its old
// content.
void HiFiHPModeler::Engine::dropKnown(std::vector<std::unique_ptr<VCFCache>>& known, Locus begin, Locus end,
                                      std::vector<const VCFCache::Event*>& scratch, std::vector<Site>& sites)
{
    for (auto& k : known) {
        k->advance(begin, end);
        scratch.clear();
        k->fetch(begin, end, scratch);
        for (const VCFCache::Event* e : scratch) {
            // Only records positioned inside the step can match, because the anchors of its sites
            // lie in [begin, end).
            if (Locus(e->pos) < begin || Locus(e->pos) >= end) continue;
            sites.erase(std::remove_if(sites.begin(), sites.end(),
                                       [&](const Site& s) { return s.anchor == Locus(e->pos); }),
                        sites.end());
        }
    }
}

// Variant for a plain read list: it builds a fresh cursor for each read on every call instead of
// using those kept by track.
void HiFiHPModeler::Engine::collect(const char* w, Locus ws, Locus we, const std::list<Read*>& reads,
                                    const std::vector<Site>& sites, int haplotype, const Params& p,
                                    std::vector<int32_t>& noise, RepeatUtils::Stat& stat)
{
    std::vector<Cursor> cursors, walks;
    for (const Read* r : reads) {
        cursors.push_back(Cursor{r, Read::AlignIter(), r->pos, r->end, r->cigar, r->ncigar});
        r->initAlignIter(cursors.back().at, ws, we, ReadCursors::kWalkMask);
    }
    collect(w, ws, we, cursors, sites, haplotype, p, noise, walks, stat);
}

// Makes two passes over the reads: the first selects them and totals their noise, the second
// measures each site against these totals. Sites with too many failed measurements or a doubtful
// reference length add nothing.
void HiFiHPModeler::Engine::collect(const char* w, Locus ws, Locus we, const std::vector<Cursor>& reads,
                                    const std::vector<Site>& sites, int haplotype, const Params& p,
                                    std::vector<int32_t>& noise, std::vector<Cursor>& walks, RepeatUtils::Stat& stat)
{
    // Starts from zero on each call, so in a phased run one haplotype's noise does not affect the
    // other.
    noise.assign(size_t(we - ws), 0);
    walks.clear();
    for (const Cursor& c : reads) {
        const Read* r = c.read;
        if (!selected(r, haplotype, p)) continue;
        // Measuring takes a cursor by non-const reference, so copies are used and the next
        // haplotype starts from the unchanged originals.
        walks.push_back(c);
        ReadCursors::countNoise(w, ws, we, c, noise);
    }
    std::map<int, int> lengths;
    for (const Site& s : sites) {
        const Locus i = s.anchor + 1;
        const int l = s.unitLen, rc = s.count;
        const Locus t = Locus(l * rc), e = i + t;
        lengths.clear();
        int good = 0, bad = 0;
        for (Cursor& c : walks) {
            const Read* r = c.read;
            // Reads that do not extend past both ends of the repeat are neither good nor bad.
            if (!(r->pos < i && r->end > e)) continue;
            int64_t sum = 0;
            int lo = 0, hi = 0;
            const bool ok = ReadCursors::measureRepeat(w, ws, i, e, l, noise, c, sum, lo, hi);
            if (!ok) {
                ++bad;
                continue;
            }
            ++good;
            // Lengths are counted in whole copies: a unit of 2 with 10 reference bases and a
            // change of -1 gives 9 / 2, which is 4.
            ++lengths[int((int64_t(t) + sum) / l)];
        }
        // Unphased reads can mix two haplotypes, and they need ten good measurements for each bad
        // one; phased reads need two. With 2 bad, that means 20 or 4.
        if (lengths.empty() || good < 2 * bad || (!p.phased && good < 10 * bad)) continue;
        if (lengths.size() == 1) {
            // If all reads agree on a length other than the reference one, the site looks like a
            // true variant and not like measurement noise.
            if (lengths.begin()->first != rc) continue;
        } else {
            // Most and second most frequent lengths, ties to the shorter.
            int m1 = -1, c1 = -1, m2 = -1, c2 = -1;
            // The map runs from short to long and replaces only on a strictly higher count. For
            // 11:5, 12:30 and 13:5 this gives m1 = 12 and m2 = 11.
            for (const auto& x : lengths) {
                if (x.second > c1) {
                    m2 = m1, c2 = c1;
                    m1 = x.first, c1 = x.second;
                } else if (x.second > c2) {
                    m2 = x.first, c2 = x.second;
                }
            }
            // The reference count must lead, the runner-up may differ by one copy at most, and the
            // lead must reach minDecay. With 30 against 5 reads, a minDecay of 4 passes because 30
            // >= 20.
            if (m1 != rc || std::abs(m1 - m2) > 1 || double(c1) < double(c2) * p.minDecay) continue;
        }
        const char* unit = w + (i - ws);
        // The flank pointers stay inside the window because findRepeats dropped sites with less
        // than p.extension bases on either side.
        RepeatUtils::Code c = RepeatUtils::makeCode(rc, unit, l, p.extension, unit - p.extension, unit + t);
        // A code of 0 means the site has no usable key, so its counts cannot be filed.
        if (c == 0) continue;
        // The whole histogram goes in, including the rare lengths, since their share is what the
        // model describes.
        stat.addCounts(c, lengths);
    }
}
