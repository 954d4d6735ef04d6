/*
 * Calls length variants at tandem repeats from aligned reads, one step at a time along a shard. A
 * step loads a reference window and its reads, finds the repeats there and measures how long each
 * repeat is in the reads that span it. The measured lengths become candidate alleles, reads are
 * scored against them, and the scores are combined into genotype likelihoods that decide whether a
 * variant is output. The window, reads and per-site buffers are members reused between steps, so
 * exec must fill the window before the site methods run. init and done bracket a shard and open
 * and close the optional statistics file.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "algo/vcall/hifihp/HiFiHPCaller.h"
#include "algo/vcall/hifihp/StepIO.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/MathUtils.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"

ERROR_FORMATS("%s: failed to create tmp file %s: %s", "%s: failed to write tmp file %s: %s");

HiFiHPCaller::Engine::Engine(const AlgoContext& ctx, HiFiHPCaller* a)
    : VariantCallAlgo::Engine(ctx, a), stage_(a), param_(&a->params())
{
    // Each engine gets its own copies, because init sets a contig on these caches and dropKnown
    // advances them as this engine moves along.
    for (const auto& k : a->known_) known_.emplace_back(new VCFCache(*k));
    gls_.resize(samples->size());
}

HiFiHPCaller::Engine::~Engine()
{
    if (stat_) fclose(stat_);
    // exec gives reads back only when the next step fetches, so those of the last step are still
    // held here.
    if (context->readCache) context->readCache->giveBack(reads_);
}

void HiFiHPCaller::Engine::init()
{
    VariantCallAlgo::Engine::init();
    for (auto& k : known_) k->setContig(context->shard.contig);
    // Cursors hold pointers to the reads of the previous shard and must not be carried into the
    // next one.
    cursors_.clear();
    if (stage_->statPath_.empty()) return;
    if (stat_) fclose(stat_);
    statTemp_ = tempPath + ".stat";
    stat_ = fopen(statTemp_.c_str(), "w");
    if (!stat_)
        throw InvalidArgument(format_error("%s: failed to create tmp file %s: %s", algo->name.c_str(),
                                           statTemp_.c_str(), strerror(errno)));
}

Algo::Result* HiFiHPCaller::Engine::done()
{
    if (stat_) {
        FILE* f = stat_;
        // Cleared before the close, so that a throw below does not lead the destructor to close
        // the same handle again.
        stat_ = nullptr;
        if (const int err = StepIO::close(f))
            throw RuntimeError(format_error("%s: failed to write tmp file %s: %s", algo->name.c_str(),
                                            statTemp_.c_str(), strerror(err)));
    }
    return VariantCallAlgo::Engine::done();
}

// Handles the repeats whose anchor, the base before the first copy, lies in [begin, end). Windows
// of neighbouring steps overlap, but a site belongs to one step only.
void HiFiHPCaller::Engine::exec(Locus begin, Locus end)
{
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* dbTimer = TimerStats::lookup("fetch_db");
    static TimerStats* repeatTimer = TimerStats::lookup("repeat");
    static TimerStats* calcTimer = TimerStats::lookup("calc");
    const Params& p = *param_;
    // A step looks only at reads that reach into it: the cache may free and
    // reuse the ones that end before the next step.
    start = end;
    Locus ws;
    // The pads are one unit plus a flank, and the longest repeat plus a flank. The product is
    // taken in 64 bits because it can exceed an int. maxCount only sizes the window here; it does
    // not cap the copies of a site.
    const int got = StepIO::fetchReference(*context, algo->name.c_str(), begin, end, int64_t(p.maxUnit) + p.flank,
                                           p.flank + int64_t(p.maxUnit) * p.maxCount, refWindow, ws);
    if (got == 0) return;
    const Locus we = Locus(ws + got);
    refWindow.resize(size_t(got));
    // callSite and writeStatLine turn loci into offsets by subtracting refWindowStart, so the
    // window and its start have to change together.
    refWindowStart = ws;
    refWindowEnd = we;
    const char* w = refWindow.data();
    {
        ScopedTimer t(fetchTimer);
        context->readCache->giveBack(reads_);
        context->readCache->fetch(begin, end, p.readFlagMask, reads_);
    }
    if (reads_.empty()) return;
    if (dbsnp) {
        ScopedTimer t(dbTimer);
        dbsnp->advance(begin, end);
        records_.clear();
        dbsnp->fetch(begin, end, records_);
        knownVariants.clear();
        // The pointers are copied out because dropKnown below clears and refills records_ as its
        // scratch list.
        for (const VCFCache::Event* e : records_) knownVariants.push_back(const_cast<VCFCache::Event*>(e));
    }
    {
        ScopedTimer t(repeatTimer);
        HiFiHPModeler::Params scan;
        scan.maxUnit = p.maxUnit;
        scan.minCount = p.minCount;
        // findRepeats then reports only sites with this many bases on both sides inside the
        // window, which callSite relies on when it points at the flanks.
        scan.extension = p.flank;
        HiFiHPModeler::Engine::findRepeats(w, ws, we, begin, end, scan, sites_);
        HiFiHPModeler::Engine::dropKnown(known_, begin, end, records_, sites_);
    }
    if (sites_.empty()) return;
    ScopedTimer t(calcTimer);
    const std::vector<ReadCursors::Cursor>& cursors =
        cursors_.track(*context->readCache, reads_, ws, we, ReadCursors::kWalkMask);
    countEvents(w, ws, we, cursors, p.minMapQual, events_);
    // measure takes the cursors by non-const reference, so it works on a copy and the tracked set
    // stays as it is.
    walks_ = cursors;
    for (const Site& s : sites_) {
        measure(w, ws, s, walks_, p.minMapQual, events_, site_);
        if (!supported(site_, p.ploidy)) continue;
        if (stat_) writeStatLine(s, site_);
        // The statistics line above shows lengths as measured; from here on they are whole
        // multiples of the unit. S is such a multiple already, so it can be added after folding,
        // with 0 reads if none showed it.
        fold(site_.lengths, s.unitLen);
        const int S = s.unitLen * s.count;
        addLength(site_.lengths, S, 0);
        // The list is sorted and holds at least S, so front and back exist. If both are S, no
        // alternative allele is left to call.
        if (site_.lengths.front().first == S && site_.lengths.back().first == S) continue;
        callSite(s, site_);
    }
}

void HiFiHPCaller::Engine::addLength(Lengths& lengths, int length, int reads)
{
    // Pairing the length with the smallest int makes the search stop at an existing entry of that
    // length whatever its read count, which keeps one entry per length in sorted order.
    auto it = std::lower_bound(lengths.begin(), lengths.end(), std::make_pair(length, std::numeric_limits<int>::min()));
    if (it != lengths.end() && it->first == length)
        it->second += reads;
    else
        lengths.insert(it, std::make_pair(length, reads));
}

void HiFiHPCaller::Engine::countEvents(const char* w, Locus ws, Locus we,
                                       const std::vector<ReadCursors::Cursor>& reads, int minMapQual,
                                       std::vector<int32_t>& events)
{
    // The counts must be complete over the whole window before the first site is measured, since
    // measureRepeat takes them as input.
    events.assign(size_t(we - ws), 0);
    for (const ReadCursors::Cursor& c : reads)
        if (c.read->mapq >= minMapQual) ReadCursors::countNoise(w, ws, we, c, events);
}

void HiFiHPCaller::Engine::measure(const char* w, Locus ws, const Site& site, std::vector<ReadCursors::Cursor>& walks,
                                   int minMapQual, const std::vector<int32_t>& events, SiteReads& out)
{
    out.lengths.clear();
    out.obs.clear();
    out.rejected = 0;
    const int u = site.unitLen;
    // With anchor 99, a unit of 2 and 5 copies, i is 100, S is 10 and e is 110, one past the
    // repeat.
    const Locus i = site.anchor + 1, S = Locus(u) * Locus(site.count), e = i + S;
    for (ReadCursors::Cursor& c : walks) {
        Read* r = const_cast<Read*>(c.read);
        // A read has to reach beyond the repeat on both sides; one that stops inside it cannot
        // tell the full length. Such reads are passed over without counting as rejected.
        if (r->mapq < minMapQual || !(r->pos < i && r->end > e)) continue;
        int64_t d = 0;
        int lo = 0, hi = 0;
        const bool ok = ReadCursors::measureRepeat(w, ws, i, e, u, events, c, d, lo, hi);
        if (!ok) {
            ++out.rejected;
            continue;
        }
        // d is the change against the reference: S of 10 and d of -1 give a length of 9.
        const int L = int(S + d);
        addLength(out.lengths, L, 1);
        // The repeat's first base in sequencing order.
        int at = (r->flag & 0x10) ? hi - 1 : lo;
        // With lo 40 and hi 50, a forward read uses base 40 and a reverse one (flag 0x10) base 49.
        // The clamp keeps the index inside the read, for instance when hi is 0 and the reverse
        // case gives -1.
        at = std::max(0, std::min(at, r->len - 1));
        const uint8_t* quals = r->getQuals();
        out.obs.push_back(Observation{r, lo, std::max(lo, hi), L, quals && r->len > 0 ? int(quals[at]) : 0xff});
    }
}

bool HiFiHPCaller::Engine::supported(const SiteReads& s, int ploidy)
{
    // With 19 measured and 2 rejected reads a site passes at ploidy 1 (19 >= 4) but not at ploidy
    // 2 (19 < 20). The test for empty lengths is needed because 0 >= 0 would pass.
    const size_t A = s.obs.size(), J = size_t(s.rejected);
    return !s.lengths.empty() && A >= 2 * J && (ploidy < 2 || A >= 10 * J);
}

// Rounds lengths down to whole units in place. For a unit of 2, the entries 9:1, 10:7, 11:2 and
// 13:1 become 8:1, 10:9 and 12:1.
void HiFiHPCaller::Engine::fold(Lengths& lengths, int u)
{
    if (u <= 1) return;
    // Lengths only move down and stay in order; equal targets merge.
    size_t out = 0;
    for (size_t k = 0; k < lengths.size(); ++k) {
        const int L = lengths[k].first - lengths[k].first % u;
        if (out > 0 && lengths[out - 1].first == L)
            lengths[out - 1].second += lengths[k].second;
        else
            lengths[out++] = std::make_pair(L, lengths[k].second);
    }
    lengths.resize(out);
}

void HiFiHPCaller::Engine::writeStatLine(const Site& site, const SiteReads& reads)
{
    const int u = site.unitLen;
    const Locus i = site.anchor + 1;
    const char* unit = refWindow.data() + (i - refWindowStart);
    // A unit AC at 100 with 5 reference copies, seen 7 times at length 10 and once at 12, gives
    // the tab-separated fields contig, 100, AC and 10, then " 10:7 12:1". The unit needs a
    // precision because more window bases follow it.
    bool ok = fprintf(stat_, "%s\t%u\t%.*s\t%d", context->shard.contig, unsigned(i), u, unit, u * site.count) >= 0;
    // Nothing more is written after the first failure, so errno still belongs to it when the
    // exception is built.
    for (const auto& l : reads.lengths) ok = ok && fprintf(stat_, " %d:%d", l.first, l.second) >= 0;
    ok = ok && fputc('\n', stat_) != EOF;
    if (!ok)
        throw RuntimeError(format_error("%s: failed to write tmp file %s: %s", algo->name.c_str(), statTemp_.c_str(),
                                        strerror(errno)));
}

// Fills one matrix column with the log10 score of each read for an allele of count copies. Without
// a model entry, the copy difference d is scored as a Poisson term with mean count * lambda: 10
// copies, lambda 0.01 and d of 2 give exp(-0.1) * 0.05 * 0.1, about 0.0045.
void HiFiHPCaller::Engine::scoreAllele(const RepeatUtils::Model& model, RepeatUtils::Code code, int count, int col,
                                       int cols, int u, double lambda, const std::vector<Observation>& obs,
                                       std::vector<double>& matrix)
{
    RepeatUtils::Model::Lookup lk;
    const bool found = code != 0 && model.lookup(code, count, lk);
    const double mu = count * lambda, emu = std::exp(-mu);
    for (size_t j = 0; j < obs.size(); ++j) {
        const int n = obs[j].length / u;
        double& cell = matrix[j * size_t(cols) + size_t(col)];
        if (found) {
            // Copy numbers outside the table take the value at its nearest end.
            cell = lk.values[std::min(lk.last, std::max(0, n + lk.offset))];
            continue;
        }
        const int d = std::abs(n - count);
        double t = emu;
        for (int v = d; v >= 1; --v) t *= mu / v;
        // A missing quality (0xff) would read past the table.
        const double perr = qual_error_table[std::max(0, std::min(obs[j].qual, 127))];
        cell = ((1 - perr) * std::log(t) + perr * std::log1p(-t)) * 0.4342944819032518;
        // A NaN in column 0 marks the whole read as unusable for genotype. This needs column 0 to
        // be scored first, as callSite does, or the mark would be overwritten. An allele of 0
        // copies ends here: mu is 0, so t is exactly 1 or 0 and a logarithm diverges.
        if (!std::isfinite(cell)) matrix[j * size_t(cols)] = std::numeric_limits<double>::quiet_NaN();
    }
}

// Under a genotype, a read's likelihood is the mean over the P allele copies. A diploid genotype
// with one copy each of alleles scored a and b gives log10((10^a + 10^b) / 2).
void HiFiHPCaller::Engine::genotype(const std::vector<double>& matrix, const std::vector<int>& counts,
                                    const std::vector<int>& readSample, int samples, int P, double beta,
                                    std::vector<GenotypeLikelihoods>& out)
{
    const int K = int(counts.size());
    const size_t G = size_t(GenotypeIndex::count(P, K));
    out.resize(size_t(samples));
    for (GenotypeLikelihoods& g : out) {
        g.ploidy = P;
        g.gl.assign(G, 0.0);
    }
    const double logP = log10_int(P);
    const size_t reads = readSample.size();
    // Reused: no allocation per site once warm.
    static thread_local GenotypeIndex gi;
    gi.first(P, K);
    for (size_t g = 0; g < G; ++g, gi.next()) {
        bool hom = false;
        // beta goes to genotypes made of a single allele. At ploidy 1 that is every genotype, so
        // it cancels when the best is subtracted below.
        for (int k = 0; k < K; ++k) hom = hom || gi.counts[size_t(k)] == P;
        for (GenotypeLikelihoods& s : out) s.gl[g] = hom ? beta : 0.0;
        for (size_t j = 0; j < reads; ++j) {
            const int s = readSample[j];
            const double* row = matrix.data() + j * size_t(K);
            if (s < 0 || s >= samples || std::isnan(row[0])) continue;
            double sum = -std::numeric_limits<double>::infinity();
            for (int k = 0; k < K; ++k)
                if (gi.counts[size_t(k)] > 0) sum = log10_add(sum, log10_int(gi.counts[size_t(k)]) + row[k]);
            out[size_t(s)].gl[g] += sum - logP;
        }
    }
    for (GenotypeLikelihoods& s : out) {
        const double best = *std::max_element(s.gl.begin(), s.gl.end());
        // The best genotype becomes 0 and the others are rounded to steps of 0.1: a value 1.26
        // below the best becomes -1.3.
        for (double& v : s.gl) v = std::round((v - best) * -10) * -0.1;
    }
}

// Lengths must be sorted and include S. For unit A, S of 10 and lengths 8, 10 and 11, text is the
// anchor plus AAA, ref has length 3, the alternatives 1 and 4, and counts is 10, 8, 11.
void HiFiHPCaller::Engine::buildAlleles(char anchor, const char* unit, int u, int S, const Lengths& lengths,
                                        std::string& text, Allele& ref, std::vector<Allele>& alts,
                                        std::vector<int>& counts)
{
    // Every allele is a prefix of the anchor and the unit cycle.
    const int Lmin = lengths.front().first, Lmax = lengths.back().first;
    // strchr also matches the terminating zero, hence the separate test of anchor. Lower-case
    // bases become N as well.
    text.assign(1, anchor && strchr("ACGT", anchor) ? anchor : 'N');
    for (int k = 0; k < Lmax - Lmin; ++k) text += unit[k % u];
    // The text is complete before its data pointer is taken, since a later append could move the
    // buffer.
    ref = Allele(text.data(), S - Lmin + 1);
    alts.clear();
    counts.assign(1, S / u);
    for (const auto& l : lengths) {
        if (l.first == S) continue;
        alts.push_back(Allele(text.data(), l.first - Lmin + 1));
        counts.push_back(l.first / u);
    }
}

void HiFiHPCaller::Engine::trim(Allele& ref, std::vector<Allele>& alts)
{
    // The tails past the shortest allele are the same in all of them.
    int z = ref.length;
    for (const Allele& x : alts)
        if (x.length > 0) z = std::min(z, x.length);
    // Lengths 3 and 4 become 1 and 2, so the anchor base stays in the shortest allele.
    ref.length -= z - 1;
    for (Allele& x : alts)
        if (x.length > 0) x.length -= z - 1;
}

void HiFiHPCaller::Engine::callSite(const Site& site, SiteReads& sr)
{
    const Params& p = *param_;
    const int u = site.unitLen;
    const Locus a = site.anchor, i = a + 1;
    const int S = u * site.count;
    const char* w = refWindow.data();
    const char* unit = w + (i - refWindowStart);
    Allele ref;
    buildAlleles(w[a - refWindowStart], unit, u, S, sr.lengths, refText_, ref, alts_, counts_);
    // Units and flanks the key cannot hold give 0: the fallback scores them.
    const int E = p.flank;
    const RepeatUtils::Code code = RepeatUtils::makeCode(1, unit, u, E, unit - E, unit + S);
    const int cols = int(counts_.size());
    matrix_.assign(sr.obs.size() * size_t(cols), 0.0);
    for (int k = 0; k < cols; ++k)
        scoreAllele(stage_->model_, code, counts_[size_t(k)], k, cols, u, p.lambda, sr.obs, matrix_);
    readSample_.clear();
    for (const Observation& o : sr.obs) {
        // Reads whose sample is not in the index get -1, and genotype leaves them out.
        const int s = o.read->sampleIndex();
        readSample_.push_back(s >= 0 && size_t(s) < sampleIndex->size() ? (*sampleIndex)[size_t(s)] : -1);
    }
    genotype(matrix_, counts_, readSample_, int(samples->size()), p.ploidy, p.beta, gls_);
    double qual = 0;
    if (computeQual(ref, alts_, gls_, qual, emitMode, callConf, emitConf, genotypeModel, false) <= 0) return;
    trim(ref, alts_);
    clips_.resize(sr.obs.size());
    for (size_t j = 0; j < sr.obs.size(); ++j) {
        const Observation& o = sr.obs[j];
        ReadClip& c = clips_[j];
        c = ReadClip();
        c.read = o.read;
        c.soff = o.soff;
        c.eoff = o.eoff;
        c.sloc = a;
        c.eloc = i + Locus(S);
        // ovlOff and ovlLen carry the measured length and the base quality here. Clip j,
        // observation j and matrix row j belong to the same read.
        c.ovlOff = o.length;
        c.ovlLen = o.qual;
        c.start = o.read->pos;
        c.end = o.read->end;
    }
    outputVariant(int32_t(a), ref, alts_, gls_, nullptr, &clips_, matrix_.data(), qual);
}
