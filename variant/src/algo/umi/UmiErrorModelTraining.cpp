/*
 * Fits base and indel error rates to UMI groups by maximum likelihood. train_umi_error_models
 * reads tag-sorted records, cuts them into groups wherever the tag value changes, and
 * add_umi_group_to_training clusters each group into read lists that addDatum turns into datums.
 * trainRepModels and train then select datums and call optimize, which searches for the rate with
 * the highest total log likelihood; an objective object evaluates a trial rate by running
 * collectData over the datums, in parallel if a pool is given, and merging the partial sums.
 * Datums with reads hold pointers into the driver's read store, so fitting has to finish before
 * that store is destroyed.
 */
#include "algo/umi/UmiErrorModelTraining.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <typeinfo>
#include <unordered_set>

#include <boost/math/tools/minima.hpp>

#include "algo/dedup/DedupImpl.h"
#include "algo/umi/ClusterUmiReads.h"
#include "algo/umi/SubGroup.h"
#include "algo/umi/UmiConsensusColumns.h"
#include "algo/umi/UmiDatum.h"
#include "algo/umi/UmiParam.h"
#include "algo/umi/UmiReadEnds.h"
#include "algo/umi/UmiSwitches.h"
#include "algo/umi/UmiTagStream.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: a chunk entry needs a start and an end offset\n",
              "%s: record %s has no %s:Z tag (the input must be sorted by that tag, every record tagged)\n");

namespace UMI_MODEL {

namespace {

// The bounds and precision of every rate search.
constexpr double kMinRate = 1e-7;
// Besides bounding the search, this value marks a failed base fit: UMIBaseErrorModel::optimize
// compares its result with it for exact equality.
constexpr double kMaxRate = 0.1;
// Boost limits the requested bits to half the digits of the type, so for double the search works
// with 26.
constexpr int kBits = 32;

// Per-thread rows of one datum's evaluation, kept between calls.
struct Scratch {
    // Capacity of lik is tracked in likCap and only grows. Replacing the buffer loses its old
    // content, which does no harm because likelihoods refills the first n cells before handing it
    // out.
    AlignedDoubles lik;
    size_t likCap = 0;
    std::vector<int32_t> counts;
    double* likelihoods(size_t n) {
        if (n > likCap) {
            lik = alloc_doubles(n, false);
            likCap = n;
        }
        // Starts from 1, the neutral value of a product, so a row that no read touches stays at 1
        // in every state.
        std::fill(lik.get(), lik.get() + n, 1.0);
        return lik.get();
    }
    int32_t* zeroCounts(size_t n) {
        counts.assign(n, 0);
        return counts.data();
    }
};

// The returned buffers belong to the calling thread and are overwritten by its next evaluation, so
// a collectData call must reduce them to sums before it returns.
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// The datum with reads that model can evaluate, its context, and the
// positions it observes (inside repeats only for a repeat model); null when
// the datum has nothing for model. Datums are prepared when added, so
// concurrent evaluations only read them.
const DatumWithReads* evaluationFrame(const UMIErrorModel& m, const ErrorModel* model, const Datum* datum,
                                      RepAwareErrorModel*& ctx, int64_t& positions) {
    // Datums of another kind, such as DatumDummy, fail this cast and give null; the indel model
    // therefore handles its dummies before calling here.
    const DatumWithReads* d = dynamic_cast<const DatumWithReads*>(datum);
    if (!d || d->consensusLen <= 0) return nullptr;
    // One wrapper per thread: an evaluation visits every datum.
    thread_local RepAwareErrorModel wrapper;
    if (!m.fillWindowModel(wrapper, model, d->repMask, d->consensusLen)) return nullptr;
    // ctx points at this thread's wrapper and is valid until the next evaluationFrame call on the
    // same thread. ctx and positions are set only on success, so callers must test the returned
    // datum first.
    ctx = &wrapper;
    positions = d->consensusLen;
    if (m.isRepModel) {
        positions = 0;
        for (unsigned char b : d->repMask) positions += b != 0;
    }
    return d;
}

// The histograms exist only in the pass with a negative counter. All items of one evaluation come
// from newAccumItem with the same counter, so both sides are normally present or absent together,
// and absent ones are skipped.
void addHistogram(std::unique_ptr<IndelHistogram>& into, const std::unique_ptr<IndelHistogram>& from) {
    if (!into || !from) return;
    for (const auto& e : *from) (*into)[e.first] += e.second;
}

int64_t histogramSum(const IndelHistogram* h) {
    int64_t s = 0;
    if (h)
        for (const auto& e : *h) s += e.second;
    return s;
}

// Brent's minimum over [kMinRate, kMaxRate]; the first evaluation is at the
// upper end.
template <class F>
double brentMinimum(F& f) {
    // Boost takes the iteration limit by reference and writes back the number used, hence the
    // local variable. A negative setting would become a huge unsigned value, in effect no limit.
    boost::uintmax_t iterations = (boost::uintmax_t)(int64_t)UmiSwitches::get().errorModelIter;
    return boost::math::tools::brent_find_minima(f, kMinRate, kMaxRate, kBits, iterations).first;
}

// Datums are built by one thread at a time: the model's data are not shared.
DatumWithReads* newPreparedDatum(const UMIModelParam& param, const std::vector<BAMRead*>& reads) {
    // The smart pointer frees the datum if prepare throws; the caller takes ownership of the
    // released pointer.
    std::unique_ptr<DatumWithReads> d(new DatumWithReads(&param, reads));
    d->prepare();
    return d.release();
}

}  // namespace

// Both sides must be of the same kind: the reference cast throws std::bad_cast for any other item.
void BaseAccumItem::merge(const AccumItem& other) {
    const BaseAccumItem& o = dynamic_cast<const BaseAccumItem&>(other);
    logLik += o.logLik;
    spare += o.spare;
    nObs += o.nObs;
    nSub += o.nSub;
    spareCount += o.spareCount;
}

void IndelAccumItem::merge(const AccumItem& other) {
    const IndelAccumItem& o = dynamic_cast<const IndelAccumItem&>(other);
    logLik += o.logLik;
    nObs += o.nObs;
    spareCount += o.spareCount;
    addHistogram(ins, o.ins);
    addHistogram(del, o.del);
    addHistogram(repIns, o.repIns);
    addHistogram(repDel, o.repDel);
}

// Cuts the datums into consecutive runs of roughly 1000 reads, judged by the size of the first
// datum alone. With a first size of 3, per is 999 / 3 + 1 = 334, so 700 datums give [0,334),
// [334,668) and [668,700). A first size of 1000 or more gives one datum per run, and a size below
// 1 is taken as 1 to avoid dividing by zero. The cut does not depend on the number of threads.
std::vector<std::pair<int, int>> cost_runs(const std::vector<const Datum*>& data) {
    std::vector<std::pair<int, int>> runs;
    if (data.empty()) return runs;
    const int first = std::max(1, data[0]->size());
    const int per = 999 / first + 1;
    const int n = (int)data.size();
    for (int b = 0; b < n; b += per) runs.emplace_back(b, std::min(b + per, n));
    return runs;
}

// Runs concurrently for different ranges. The model and the datums are shared and must not be
// changed here; item belongs to this range alone, so no lock is needed.
void ErrorOptimizeFunc::accumulate(const ErrorModel* model, int begin, int end, AccumItem* item) const {
    for (int j = begin; j < end; ++j) owner->collectData(model, (*data)[j], item);
}

// Evaluates one parameter set: builds a trial model, sums every run into its own item, then merges
// the items. With no data it returns a fresh item without building a model.
std::unique_ptr<AccumItem> ErrorOptimizeFunc::cost(const double* params, int n) {
    std::unique_ptr<AccumItem> total(owner->newAccumItem(counter));
    if (data->empty()) return total;
    (void)n;
    std::unique_ptr<ErrorModel> model(owner->newErrorModel(params));
    const std::vector<std::pair<int, int>> runs = cost_runs(*data);
    std::vector<std::unique_ptr<AccumItem>> items(runs.size());
    for (auto& it : items) it.reset(owner->newAccumItem(counter));
    // Without a pool, or with one that has no threads, the same runs are worked through on the
    // calling thread and fill the same items.
    if (pool && pool->threadCount() > 0) {
        std::vector<std::future<void>> futures;
        futures.reserve(runs.size());
        for (size_t t = 0; t < runs.size(); ++t) {
            AccumItem* item = items[t].get();
            const ErrorModel* m = model.get();
            const int b = runs[t].first, e = runs[t].second;
            futures.push_back(thread_coop::submit(pool, [this, m, b, e, item] { accumulate(m, b, e, item); }));
        }
        // The tasks hold raw pointers to the model and the items owned by this call, so all of
        // them must have ended before it goes on.
        wait_for_tasks(pool, futures);
    } else {
        for (size_t t = 0; t < runs.size(); ++t) accumulate(model.get(), runs[t].first, runs[t].second, items[t].get());
    }
    // Merging in run order, not in order of completion, keeps the floating-point sum the same for
    // any thread count or schedule, so the search takes the same path each time.
    for (auto& it : items) total->merge(*it);
    return total;
}

// Brent's method minimises, so the log likelihood is returned negated. The counter merely numbers
// the evaluations in the debug output and stands still without debug.
double BaseErrorOptimizeFunc::operator()(double rate) {
    std::unique_ptr<AccumItem> item = cost(&rate, 1);
    const BaseAccumItem& a = static_cast<const BaseAccumItem&>(*item);
    if (owner->param.debug) {
        fprintf(stderr, "%d: %g %.10g obs %ld sub %ld sub rate %.10g\n", counter, rate, a.logLik, (long)a.nObs,
                (long)a.nSub, (double)a.nSub / (double)a.nObs);
        ++counter;
    }
    return -a.logLik;
}

// Expands the single searched rate into the four model parameters: insertion rate and extension,
// then deletion rate and extension. With rate 0.001, rateRatio 2 and ext 0.3 the model gets
// {0.001, 0.3, 0.002, 0.3}, so one search in one dimension settles both rates.
std::unique_ptr<AccumItem> IndelErrorOptimizeFunc::cost(const double* params, int n) {
    if (n != 1) throw RuntimeError("Assertion failed: n == 1 (indel error-model objective)");
    const double p[4] = {params[0], ext, params[0] * rateRatio, ext};
    return costAll(p, 4);
}

std::unique_ptr<AccumItem> IndelErrorOptimizeFunc::costAll(const double* params, int n) {
    // The qualified call is needed: a plain cost call would reach the override above, which
    // accepts a single parameter and would throw for these four.
    std::unique_ptr<AccumItem> item = ErrorOptimizeFunc::cost(params, n);
    const IndelAccumItem& a = static_cast<const IndelAccumItem&>(*item);
    if (owner->param.debug) {
        if (counter < 0) {
            fprintf(stderr, "obs %ld\n", (long)a.nObs);
            const std::pair<const char*, const IndelHistogram*> hists[] = {
                {"INS", a.ins.get()}, {"DEL", a.del.get()}, {"rep_INS", a.repIns.get()}, {"rep_DEL", a.repDel.get()}};
            for (const auto& h : hists)
                if (h.second)
                    for (const auto& e : *h.second) fprintf(stderr, "%s %d : %ld\n", h.first, e.first, (long)e.second);
        }
        fprintf(stderr, "%d: %f %.20f\n", counter, params[0], a.logLik);
    }
    return item;
}

double IndelErrorOptimizeFunc::operator()(double rate) {
    std::unique_ptr<AccumItem> item = cost(&rate, 1);
    return -static_cast<const IndelAccumItem&>(*item).logLik;
}

// ---------------------------------------------------------------------------
// The models' training operations. The plain class keeps no-ops, so that
// classes trained another way never fit datums.

bool UMIErrorModel::addDatum(const std::vector<BAMRead*>&) { return false; }
AccumItem* UMIErrorModel::newAccumItem(int) const { return new BaseAccumItem; }
void UMIErrorModel::collectData(const ErrorModel*, const Datum*, AccumItem*) const {}
ErrorModel* UMIErrorModel::optimize(const std::vector<const Datum*>&, thread_coop*, double&) { return nullptr; }

void UMIErrorModel::resetModels(const double* params, int n) { setSingleModel(params, n); }

// Fits the repeat categories one after another, then the general table. isRepModel, repLo and
// repHi are the channel to collectData, which reads them during each evaluation, so they must be
// set before train and stay unchanged while it runs. With max_rep_unit_len 2 the categories [1,5)
// and [5,21) are trained; values above 3 still give three. A category that yields no model gets no
// entry in repGroups.
void UMIErrorModel::trainRepModels(thread_coop* pool) {
    static const int kCategories[3][2] = {{1, 5}, {5, 21}, {21, 85}};
    if (param.max_rep_unit_len > 0) {
        const int32_t lo0 = repLo, hi0 = repHi;
        isRepModel = 1;
        const int k1 = std::min(param.max_rep_unit_len, 3);
        for (int k = 1; k <= k1; ++k) {
            repLo = kCategories[k - 1][0];
            repHi = kCategories[k - 1][1];
            fprintf(stderr, "training rep model category [%d-%d)\n", repLo, repHi);
            std::unique_ptr<ErrorModelGroup> g(new ErrorModelGroup);
            g->name = name;
            train(pool, *g);
            if (g->models.empty())
                fprintf(stderr, "Not enough data for rep model category [%d-%d)\n", repLo, repHi);
            else
                repGroups[{repLo, repHi}] = std::move(g);
        }
        repLo = lo0;
        repHi = hi0;
    }
    // Must be cleared before the general fit, or collectData would go on counting positions inside
    // repeats only.
    isRepModel = 0;
    train(pool, group);
}

void UMIErrorModel::train(thread_coop* pool, ErrorModelGroup& into) {
    const int mode = trainMode();
    const int64_t minData = minTrainDataSize();
    // Modes below 2 fit a separate model for each read flag (0 to 2) and group size (2 to 9);
    // maxGroupSize is exclusive. The row is the flag and the column the size minus 2, so flag 1
    // with size 5 goes to modelTable[1][3]. Larger groups take no part in this mode.
    if (mode < 2) {
        minGroupSize = 2;
        maxGroupSize = 10;
        into.modelTable.resize(3);
        for (auto& row : into.modelTable) row.resize(maxGroupSize - 2, nullptr);
        std::vector<const Datum*> selection;
        for (int s = 2; s < maxGroupSize; ++s) {
            for (int f = 0; f < 3; ++f) {
                selection.clear();
                for (const auto& d : data)
                    if (d->size() == s && d->readFlag() == f) selection.push_back(d.get());
                // The separate test for an empty selection matters when the minimum is zero or
                // less, since the size test alone would let it through.
                if (selection.empty() || (int64_t)selection.size() < minData) continue;
                double errRate = 1e-4;
                ErrorModel* m = optimize(selection, pool, errRate);
                if (m) {
                    // models owns the fitted model, while the table holds a plain pointer to it. A
                    // cell without enough data or with a failed fit stays null.
                    into.models.emplace_back(m);
                    into.modelTable[f][s - 2] = m;
                }
                if (param.debug)
                    fprintf(stderr, "%s: read%d group size %d training data size %ld err_rate %g%s\n", name.c_str(),
                            f, s, (long)selection.size(), errRate, m ? "" : ", failed");
            }
        }
        return;
    }
    // Other modes fit one model to all datums, whatever their flag or size, and store it as the
    // single cell of a one-row table.
    minGroupSize = 0;
    maxGroupSize = 1;
    if (data.empty() || (int64_t)data.size() < minData) return;
    std::vector<const Datum*> all;
    all.reserve(data.size());
    for (const auto& d : data) all.push_back(d.get());
    double errRate = 1e-4;
    ErrorModel* m = optimize(all, pool, errRate);
    if (m) {
        into.models.emplace_back(m);
        into.modelTable.resize(1);
        into.modelTable[0].push_back(m);
    }
    if (param.debug)
        fprintf(stderr, "%s: training data size %ld err_rate %g%s\n", name.c_str(), (long)all.size(), errRate,
                m ? "" : ", failed");
}

// --- base model ------------------------------------------------------------

bool UMIBaseErrorModel::addDatum(const std::vector<BAMRead*>& reads) {
    data.emplace_back(newPreparedDatum(param, reads));
    return true;
}

AccumItem* UMIBaseErrorModel::newAccumItem(int) const { return new BaseAccumItem; }

void UMIBaseErrorModel::resetModels(const double* params, int n) {
    const double rate = n == 1 ? params[0] : 1e-10;
    setSingleModel(&rate, 1);
}

// Adds one datum's evidence to acc: the log of the summed base likelihoods per position, the
// number of reads that differ from the likeliest base, and the number of observations. Nothing is
// added when evaluationFrame finds nothing for the model.
void UMIBaseErrorModel::collectData(const ErrorModel* model, const Datum* datum, AccumItem* acc) const {
    RepAwareErrorModel* ctx = nullptr;
    int64_t positions = 0;
    const DatumWithReads* d = evaluationFrame(*this, model, datum, ctx, positions);
    if (!d) return;
    const int len = d->consensusLen;
    Scratch& s = scratch();
    double* lik = s.likelihoods((size_t)len * 4);
    int32_t* counts = s.zeroCounts((size_t)len * 4);
    collect_base_error_data(*ctx, param.err_model_train_min_base_qual, d->reads, nullptr, d->clips, d->start, d->end,
                            len, d->rawCigar, d->cigar, d->chosen, lik, counts, nullptr, true);
    double L = 0;
    int64_t S = 0;
    for (int p = 0; p < len; ++p) {
        const int32_t* c = counts + (size_t)p * 4;
        const int64_t obs = (int64_t)c[0] + c[1] + c[2] + c[3];
        // A position seen by fewer than two reads has nothing to compare, so it adds neither
        // likelihood nor substitutions.
        if (obs < 2) continue;
        const double* l = lik + (size_t)p * 4;
        L += std::log10(l[0] + l[1] + l[2] + l[3]);
        int best = 0;
        for (int b = 1; b < 4; ++b)
            if (l[b] > l[best]) best = b;
        // Observations of any base but the likeliest count as substitutions: with counts 0, 5, 1,
        // 0 and the second base likeliest, S grows by 6 - 5 = 1. On equal likelihoods the lower
        // index wins.
        S += obs - c[best];
    }
    BaseAccumItem* a = static_cast<BaseAccumItem*>(acc);
    a->logLik += L;
    a->nSub += S;
    // One read's share is left out: 3 reads over 100 positions count as 200 observations. The
    // figure is nominal, as it does not look at the actual coverage of each position.
    a->nObs += (int64_t)(d->reads.size() - 1) * positions;
}

ErrorModel* UMIBaseErrorModel::optimize(const std::vector<const Datum*>& selection, thread_coop* pool,
                                        double& errRate) {
    BaseErrorOptimizeFunc f(this, &selection, 0, pool);
    const double best = brentMinimum(f);
    errRate = best;
    // A fit that ran to the bound found no minimum inside it.
    if (best == kMaxRate) return nullptr;
    std::unique_ptr<SimpleBaseErrorModelWithLookupTable> m(new SimpleBaseErrorModelWithLookupTable());
    m->init(0, true, best);
    return m.release();
}

// --- indel model -----------------------------------------------------------

bool UMIIndelErrorModel::addDatum(const std::vector<BAMRead*>& reads) {
    if (UmiSwitches::get().skipDatumDummy || reads.empty()) {
        data.emplace_back(newPreparedDatum(param, reads));
        return true;
    }
    const BAMRead* first = reads[0];
    const int64_t five = get_5prime_pos(first, true);
    for (const BAMRead* r : reads) {
        bool same = get_5prime_pos(r, true) == five && r->ncigar == first->ncigar &&
                    (r->ncigar == 0 || memcmp(r->cigar, first->cigar, sizeof(uint32_t) * r->ncigar) == 0);
        if (!same) {
            data.emplace_back(newPreparedDatum(param, reads));
            return true;
        }
    }
    std::unique_ptr<DatumDummy> d(new DatumDummy);
    d->n = (int32_t)reads.size();
    // The same 0, 1 and 2 that train uses as row numbers for the read flag.
    d->flag = (first->flag & BAM_FREAD1) ? 1 : (first->flag & BAM_FREAD2) ? 2 : 0;
    // Groups that agree on every indel are most of the evidence for a low
    // rate: their bases count whether or not repeat models are trained.
    if (!(first->flag & BAM_FUNMAP)) {
        const int n = first->len;
        const bool marks = param.max_rep_unit_len > 0;
        std::vector<uint8_t> readMarks;
        for (size_t i = 0; i < reads.size(); ++i) {
            const BAMRead* r = reads[i];
            d->totalLength += r->len;
            if (!marks) continue;
            readMarks.assign((size_t)n, 0);
            // Equal CIGARs give equal lengths; a shorter read marks its own bases.
            mark_tandem_repeats(r->getBases(), std::min(n, r->len), readMarks.data(), param.rep_len_thresh,
                                param.max_rep_unit_len);
            if (i == 0) {
                d->repMask.assign(readMarks.begin(), readMarks.end());
                continue;
            }
            // Merges this read's marks into the mask position by position. If both are marked the
            // smaller value stays, otherwise the marked one: 4 and 6 give 4, while 0 and 6 give 6.
            for (int k = 0; k < n; ++k) {
                unsigned char& m = d->repMask[k];
                const unsigned char o = readMarks[k];
                m = (m && o) ? std::min(m, o) : std::max(m, o);
            }
        }
        if (std::none_of(d->repMask.begin(), d->repMask.end(), [](unsigned char b) { return b != 0; }))
            d->repMask.clear();
        // Multiplying before dividing keeps the integer result exact for reads of equal length: 3
        // reads of 100 bases give 2 * 300 / 3 = 200, the same as (reads - 1) * positions for a
        // full datum. n is at least 1 because empty lists were turned away above.
        d->observationCount = (int64_t)(d->n - 1) * d->totalLength / d->n;
    }
    data.emplace_back(d.release());
    return false;
}

AccumItem* UMIIndelErrorModel::newAccumItem(int counter) const {
    std::unique_ptr<IndelAccumItem> a(new IndelAccumItem);
    // A negative counter asks for the indel length histograms, which optimize needs once before
    // the search. Later evaluations use null pointers and skip that counting.
    if (counter < 0) {
        a->ins.reset(new IndelHistogram);
        a->del.reset(new IndelHistogram);
        if (isRepModel) {
            a->repIns.reset(new IndelHistogram);
            a->repDel.reset(new IndelHistogram);
        }
    }
    return a.release();
}

void UMIIndelErrorModel::resetModels(const double* params, int n) {
    const double defaults[4] = {1e-10, 0.25, 1e-10, 0.25};
    setSingleModel(n == 4 ? params : defaults, 4);
}

void UMIIndelErrorModel::collectData(const ErrorModel* model, const Datum* datum, AccumItem* acc) const {
    IndelAccumItem* a = static_cast<IndelAccumItem*>(acc);
    // An unchecked cast: model must come from this class's newErrorModel, as it does when called
    // through ErrorOptimizeFunc::cost.
    const IndelErrorModel* im = static_cast<const IndelErrorModel*>(model);
    const double lp = im->logPrior(0, 0);
    if (const DatumDummy* dd = dynamic_cast<const DatumDummy*>(datum)) {
        if (!isRepModel) {
            a->nObs += dd->observationCount;
            // Reads that agree need no alignment walk: every base adds the same term, so 3 reads
            // of 100 bases add 300 * lp.
            a->logLik += (double)dd->totalLength * lp;
            return;
        }
        // For a repeat category, m counts the mask positions whose value lies in [repLo, repHi),
        // the upper end excluded. With [5,21) a value of 5 counts and 21 does not. An empty mask
        // adds nothing.
        int64_t m = 0;
        for (unsigned char b : dd->repMask) m += b >= repLo && b < repHi;
        a->nObs += (int64_t)(dd->n - 1) * m;
        a->logLik += (double)m * dd->n * lp;
        return;
    }
    RepAwareErrorModel* ctx = nullptr;
    int64_t positions = 0;
    const DatumWithReads* d = evaluationFrame(*this, model, datum, ctx, positions);
    if (!d) return;
    const int len = d->consensusLen;
    const int dim = model->dim;
    Scratch& s = scratch();
    // One row more than there are consensus positions, with dim states each; the loop below runs
    // to len inclusive for the same reason.
    const size_t cells = (size_t)(len + 1) * dim;
    double* rows = s.likelihoods(cells);
    int32_t* counts = s.zeroCounts(cells);
    collect_indel_error_data(*ctx, d->reads, nullptr, d->clips, d->start, d->end, len, d->rawCigar, d->cigar,
                             d->chosen, rows, counts, nullptr, a->ins.get(), a->del.get(), a->repIns.get(),
                             a->repDel.get(), true);
    double L = 0;
    for (int r = 0; r <= len; ++r) {
        const int32_t* c = counts + (size_t)r * dim;
        int64_t total = 0;
        for (int k = 0; k < dim; ++k) total += c[k];
        // Rows with at most one observation hold no comparison between reads and are left out of
        // the likelihood.
        if (total <= 1) continue;
        const double* l = rows + (size_t)r * dim;
        double sum = 0;
        for (int k = 0; k < dim; ++k) sum += l[k];
        L += std::log10(sum);
    }
    a->logLik += L;
    a->nObs += (int64_t)(d->reads.size() - 1) * positions;
}

// Works in two passes. The first evaluates the starting rate once and counts indel lengths, from
// which the deletion-to-insertion factor and the extension are derived; the second searches for
// the insertion rate with both held fixed. errRate is therefore an input as well as an output, and
// it keeps its starting value when null is returned.
ErrorModel* UMIIndelErrorModel::optimize(const std::vector<const Datum*>& selection, thread_coop* pool,
                                         double& errRate) {
    double ext = param.indel_err_ext > 0 ? param.indel_err_ext : 0.25;
    // The histogram pass: one evaluation that also counts the indel lengths.
    IndelErrorOptimizeFunc hist(this, &selection, -1, pool, 0.25, 1.0);
    const double start[4] = {errRate, 0.25, errRate, 0.25};
    std::unique_ptr<AccumItem> item = hist.costAll(start, 4);
    const IndelAccumItem& a = static_cast<const IndelAccumItem&>(*item);
    const int64_t ins = histogramSum(a.ins.get()), del = histogramSum(a.del.get());
    if (param.debug)
        fprintf(stderr, "training data size %ld obs %ld ins %ld del %ld rep_ins %ld rep_del %ld\n",
                (long)selection.size(), (long)a.nObs, (long)ins, (long)del, (long)histogramSum(a.repIns.get()),
                (long)histogramSum(a.repDel.get()));
    // Deletions get the rate of insertions scaled by their observed share.
    const double factor = (del == 0 || ins == 0) ? 1.0 : (double)del / (double)ins;
    double muIns = ext, muDel = ext;
    if (a.ins) fitGeometricRatio(*a.ins, &muIns);
    if (a.del) fitGeometricRatio(*a.del, &muDel);
    // Without a configured extension, insertions and deletions share the geometric mean of their
    // fitted values: 0.2 and 0.45 give sqrt(0.09) = 0.3. A configured positive value is kept, and
    // the fitted ones are just printed.
    if (param.indel_err_ext <= 0) ext = std::sqrt(muIns * muDel);
    fprintf(stderr, "mu_c ins = %f mu_c dl %f mu_c mean %f\n", muIns, muDel, ext);
    // Insertions anchor the search, since the deletion rate is expressed relative to theirs.
    // Without any insertion there is no fit, even if deletions were seen.
    if (a.nObs == 0 || ins == 0) return nullptr;
    IndelErrorOptimizeFunc g(this, &selection, 0, pool, ext, factor);
    const double x = brentMinimum(g);
    errRate = x;
    std::unique_ptr<IndelErrorModel> m(new IndelErrorModel());
    const double insPair[2] = {x, ext}, delPair[2] = {factor * x, ext};
    m->init(insPair, delPair, param.indel_err_cutoff, weights.empty() ? nullptr : weights.data());
    return m.release();
}

// ---------------------------------------------------------------------------
// The training driver.

void add_umi_group_to_training(const UMIParam& options, const ReadFileHeader* header,
                               const ClusterUmiReads& clustering, UMIBaseErrorModel* base,
                               UMIIndelErrorModel* indel, std::deque<std::vector<BAMRead*>>& store,
                               std::vector<BAMRead*>& group, PairedReadClusterArray& paired,
                               SingleReadClusterArray& single, int64_t& seen, int64_t& kept, int& full) {
    // Reads not moved to the store are freed on every path, exceptions included.
    struct Release {
        std::vector<BAMRead*>& group;
        // Reads entered here have passed to the store and survive the destructor. The others are
        // deleted, and the group is emptied in either case, so the caller can refill it and must
        // not use its old pointers.
        std::unordered_set<const BAMRead*> keep;
        ~Release() {
            for (BAMRead* r : group)
                if (!keep.count(r)) delete r;
            group.clear();
        }
    } release{group, {}};
    if (group.empty()) return;
    // The skipped group is freed by release and counts neither as seen nor towards a full model.
    if (options.duplex != 0 && get_umi_strand(group[0], options.umi_tag) == 2) return;
    paired.clear();
    single.clear();
    clustering.cluster(header, group, paired, single);
    std::vector<std::vector<BAMRead*>> lists;
    for (const PairedReadCluster& c : paired) {
        // The two ends of a pair cluster become separate lists, so a datum holds reads of one end
        // only.
        std::vector<BAMRead*> firsts, seconds;
        for (const auto& p : c.pairs) {
            firsts.push_back(p.first);
            seconds.push_back(p.second);
        }
        lists.push_back(std::move(firsts));
        lists.push_back(std::move(seconds));
    }
    for (const SingleReadCluster& c : single) lists.push_back(c.reads);
    for (std::vector<BAMRead*>& list : lists) {
        // Counts all clustered reads, including lists too short or unmapped for a datum, so the
        // training limits below measure reads examined, not reads used.
        seen += (int64_t)list.size();
        bool keepReads = false;
        if (list.size() >= 2 && !(list[0]->flag & BAM_FUNMAP)) {
            // The two models decide independently, and one that wants the reads is enough to keep
            // them. If the indel model made a dummy and no base datum was added, the list can be
            // freed.
            if (base && !(full & 1)) keepReads |= base->addDatum(list);
            if (indel && !(full & 2)) keepReads |= indel->addDatum(list);
        }
        if (!keepReads) continue;
        kept += (int64_t)list.size();
        // Must come before the move below, which leaves list empty.
        for (BAMRead* r : list) release.keep.insert(r);
        store.push_back(std::move(list));
    }
    // Bit 1 stands for the base model and bit 2 for the indel model. A model that is not wanted
    // counts as full at once, so the value reaches 3, the driver's signal to stop reading, as soon
    // as the wanted ones have enough.
    if (!base || seen >= base->param.err_model_train_data_size) full |= 1;
    if (!indel || seen >= indel->param.indel_err_model_train_data_size) full |= 2;
}

namespace {

// Frees the kept reads and, with them, every datum that points at them, so
// that no model is left holding freed reads.
struct TrainingStore {
    std::deque<std::vector<BAMRead*>> lists;
    std::vector<UMIErrorModel*> models;
    ~TrainingStore() {
        // Datums that point at reads are removed before the reads are deleted. Dummies stay, since
        // they hold counts and a mask but no reads. The models must outlive this object, because
        // the destructor changes their data.
        for (UMIErrorModel* m : models) {
            if (!m) continue;
            auto& d = m->data;
            d.erase(std::remove_if(d.begin(), d.end(),
                                   [](const std::unique_ptr<Datum>& x) {
                                       return dynamic_cast<const DatumWithReads*>(x.get()) != nullptr;
                                   }),
                    d.end());
        }
        for (auto& l : lists)
            for (BAMRead* r : l) delete r;
    }
};

}  // namespace

void train_umi_error_models(const UMIParam& options, const ClusterUmiReads* clustering, UMIBaseErrorModel*& base,
                            UMIIndelErrorModel*& indel, unsigned kinds,
                            const std::vector<MultiChunkFileInfo>& chunks, thread_coop* pool) {
    // Declared outside the block below so that these models are destroyed after the store, whose
    // destructor still reaches into them. Only models created here are trained; one passed in by
    // the caller is not fitted again.
    std::unique_ptr<UMIBaseErrorModel> newBase;
    std::unique_ptr<UMIIndelErrorModel> newIndel;
    if ((kinds & 1) && !base) newBase.reset(new UMIBaseErrorModel(options.model, "UMIBaseErrorModel"));
    if ((kinds & 2) && !indel) newIndel.reset(new UMIIndelErrorModel(options.model, "UMIIndelErrorModel"));
    UMIBaseErrorModel* b = newBase ? newBase.get() : base;
    UMIIndelErrorModel* d = newIndel ? newIndel.get() : indel;
    {
        TrainingStore store;
        store.models = {b, d};
        int64_t seen = 0, kept = 0;
        int full = 0;
        const std::string& tag = options.umi_tag;
        // A two-character tag without a terminating NUL, the form the BAM aux lookup takes.
        const char tagName[2] = {tag.size() > 0 ? tag[0] : '\0', tag.size() > 1 ? tag[1] : '\0'};
        PairedReadClusterArray paired;
        SingleReadClusterArray single;
        std::vector<BAMRead*> group;
        // Covers reads gathered for a group that is not finished when an exception leaves the
        // loop. Once a group has been handed over it is empty, so nothing is freed twice.
        struct GroupRelease {
            std::vector<BAMRead*>& g;
            ~GroupRelease() {
                for (BAMRead* r : g) delete r;
            }
        } groupRelease{group};
        for (const MultiChunkFileInfo& info : chunks) {
            if (full == 3) break;
            if (info.second.size() < 2)
                throw RuntimeError(format_error("%s: a chunk entry needs a start and an end offset\n",
                                                info.first.c_str()));
            std::unique_ptr<MultiChunkStream<BamTagLess>> stream(open_umi_tag_stream(info, tag, pool));
            const ReadFileHeader* header = stream->fileHeader();
            std::string current;
            bam1_t* rec = nullptr;
            struct RecRelease {
                bam1_t*& r;
                ~RecRelease() {
                    if (r) bam1_destroy(r);
                }
            } recRelease{rec};
            while (stream->next(rec) > 0) {
                const char* value = bam1_aux2Z(bam1_aux_get(rec, tagName));
                if (!value)
                    throw RuntimeError(format_error(
                        "%s: record %s has no %s:Z tag (the input must be sorted by that tag, every record tagged)\n",
                        info.first.c_str(), bam1_qname(rec), tag.c_str()));
                // A changed tag value closes the group before the current record is added. This
                // relies on the input being sorted by the tag: a value that came back later would
                // start a second, separate group.
                if (!group.empty() && current != value) {
                    add_umi_group_to_training(options, header, *clustering, b, d, store.lists, group, paired, single,
                                              seen, kept, full);
                    // The record just read is not in any group yet; recRelease frees it.
                    if (full == 3) break;
                }
                if (group.empty()) current = value;
                group.push_back(new BAMRead(rec, nullptr, 0));
            }
            // The last group has no following record to close it, so it is handed over here.
            // Groups do not continue into the next chunk.
            if (!group.empty() && full != 3)
                add_umi_group_to_training(options, header, *clustering, b, d, store.lists, group, paired, single,
                                          seen, kept, full);
            stream->close();
        }
        fprintf(stderr, "Training used %ld reads, active %ld reads\n", (long)seen, (long)kept);
        // Training runs inside this block because the datums still point at reads owned by store.
        if (newBase) {
            static TimerStats* timer = TimerStats::lookup("BaseErrorModel::train()");
            ScopedTimer t(timer);
            newBase->trainRepModels(pool);
        }
        if (newIndel) {
            static TimerStats* timer = TimerStats::lookup("IndelErrorModel::train()");
            ScopedTimer t(timer);
            newIndel->trainRepModels(pool);
        }
    }
    // Handed to the caller only after everything has succeeded; an exception before this point
    // leaves the caller's pointers unchanged.
    if (newBase) base = newBase.release();
    if (newIndel) indel = newIndel.release();
}

}  // namespace UMI_MODEL
