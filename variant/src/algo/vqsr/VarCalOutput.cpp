// VarCal's recalibration VCF and plot data.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <strings.h>
#include <unordered_set>

#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/VarCal.h"
#include "base/ErrorFormat.h"
#include "base/PartialOutput.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"

#ifndef QUANDREL_VERSION
#define QUANDREL_VERSION "unknown"
#endif

ERROR_FORMATS("%s: Failed to close file %s: %s\n");

// Writes one placeholder record per scored call, with the score and labels in INFO. The calls must
// arrive grouped by contig, because a contig is closed as soon as a call with another one turns
// up; recalibrate() passes them in datums order. An empty list gives a file with a header and no
// records.
void VarCal::writeRecalFile(const std::vector<Datum*>& scored) {
    GenomeIndex::Param p;
    p.format = "vcf";
    VCFWriter w(name.c_str(), p);
    w.open(output.c_str());
    registerPartialOutput(output);
    VCFHeader header;
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the negative training set of bad variants\"");
    header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the positive training set of good variants\"");
    header.addInfo("VQSLOD", "1", "Float",
                   "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                   "model\"");
    header.addInfo("culprit", "1", "String",
                   "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                   "why the variant was filtered out\"");
    const char* build = context->reference->build();
    header.setContigs(contigs, build && *build ? build : nullptr);
    header.addLine("reference", (std::string("file://") + context->reference->path()).c_str());
    char date[32];
    const time_t now = time(nullptr);
    // UTC, as the literal Z in the format promises. The quoted text takes 22 characters, so it
    // fits the buffer with its terminator.
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
    const std::string kind = "QuandrelCommandLine." + name;
    header.addItem(kind.c_str(), name.c_str(), "Version", "\"" QUANDREL_VERSION "\"", "Date", date, "CommandLine",
                   commandLine.c_str(), nullptr);
    if (w.index) w.index->setContigs(contigs);
    w.writeHeader(&header);

    int current = -1;
    // Ends the running contig and hands its index part to the file's index. It runs at each change
    // of contig and once more after the loop, since no later call closes the last one.
    auto finish = [&] {
        VCFWriter::Result r;
        w.endContig(&r);
        w.index->addContigIndex(r.ci);
        r.ci = nullptr;
    };
    std::string info;
    for (const Datum* p0 : scored) {
        const VariantDatum& d = *static_cast<const VariantDatum*>(p0);
        if (d.contig < 0) continue;  // never fetched: the walk covers the reference's contigs only
        if (d.contig != current) {
            if (current >= 0) finish();
            current = d.contig;
            w.beginContig(contigs[size_t(current)].name);
        }
        char num[64];
        // pos is 0-based, so pos + refLen is the 1-based last base: pos 99 with refLen 3 gives POS
        // 100 and END 102.
        snprintf(num, sizeof num, "END=%d", d.pos + d.refLen);
        info = num;
        if (d.bad) info += ";NEGATIVE_TRAIN_SITE";
        if (d.training) info += ";POSITIVE_TRAIN_SITE";
        snprintf(num, sizeof num, ";VQSLOD=%.4f", d.lod);
        info += num;
        info += ";culprit=";
        // The index refers to annotations in the order normalizeData() left them, not the order
        // the user gave.
        info += d.culprit < 0 ? std::string("NULL") : annotations[size_t(d.culprit)];
        VCFWriter::RecordGuard g(&w, uint32_t(d.pos), uint32_t(d.pos + d.refLen));
        g.printf("%s\t%d\t.\tN\t<VQSR>\t.\t.\t%s\n", contigs[size_t(current)].name, d.pos + 1, info.c_str());
    }
    if (current >= 0) finish();
    w.close();
    // Only after a successful close; an exception before this point leaves the output registered
    // as partial.
    releasePartialOutput(output);
}

// Fisher-Yates shuffle running forward: element i swaps with a uniformly chosen j in 0..i. It
// takes size - 1 draws from rng, even where j equals i, so the list length decides where the
// random stream stands afterwards.
void shuffleDatums(std::vector<Datum*>& list, JavaUtil::Random& rng) {
    for (size_t i = 1; i < list.size(); ++i) {
        const size_t c = i + 1;
        // With c = 4 a draw of 0.73 gives floor(2.92) = 2. The modulo keeps j in range should the
        // product ever round up to c.
        const size_t j = size_t(std::floor(rng.nextDouble() * double(c))) % c;
        if (j != i) std::swap(list[i], list[j]);
    }
}

// Picks up to plotSampleSize calls from each of three groups: unlabelled, positive and negative.
// The shuffles reorder the caller's positive and negative lists in place and draw from rng whether
// or not a plot file was asked for.
void VarCal::writePlotData(std::vector<Datum*>& positive, std::vector<Datum*>& negative, GaussianMixtureModel* good,
                           GaussianMixtureModel* bad) {
    std::vector<Datum*> others;
    for (VariantDatum& d : datums)
        if (!d.training && !d.bad && !d.outlier) others.push_back(&d);
    shuffleDatums(others, *rng);
    shuffleDatums(positive, *rng);
    shuffleDatums(negative, *rng);
    // A negative size becomes 0 here; cast directly it would turn into a huge count.
    const size_t take = size_t(std::max(plotSampleSize, 0));
    // A set, because a training call that scored badly is in both positive and negative and must
    // be sampled once.
    std::unordered_set<const Datum*> chosen;
    for (const std::vector<Datum*>* list : {&others, &positive, &negative})
        for (size_t i = 0; i < std::min(take, list->size()); ++i) chosen.insert((*list)[i]);
    std::vector<Datum*> sample;
    sample.reserve(chosen.size());
    // Collecting through datums rather than the set keeps the order independent of pointer
    // hashing, so the following shuffle gives the same sample for the same seed.
    for (VariantDatum& d : datums)
        if (chosen.count(&d)) sample.push_back(&d);
    shuffleDatums(sample, *rng);
    if (!plotFile.empty()) writePlotFile(sample, good, bad);
}

void VarCal::writePlotFile(std::vector<Datum*>& sample, GaussianMixtureModel* good, GaussianMixtureModel* bad) {
    const size_t n = annotations.size();
    std::vector<std::string> names(annotations);
    // prepareAnnotations() replaced MQ by its logit in this case, and undoing the normalization
    // does not undo that.
    if (param.max_mq > 0)
        for (std::string& s : names)
            if (!strcasecmp(s.c_str(), "MQ")) s = "logit_MQ";
    const int t = plotSimuSteps;
    std::vector<double> lo(n, HUGE_VAL), hi(n, -HUGE_VAL);
    // The ranges are taken while x is still normalized, because the grid built from them goes to
    // the models in those units.
    for (const Datum* d : sample)
        for (size_t j = 0; j < n; ++j) {
            lo[j] = std::min(lo[j], d->x[j]);
            hi[j] = std::max(hi[j], d->x[j]);
        }
    auto toOwnUnits = [&](Datum& d) {
        for (size_t j = 0; j < n; ++j) d.x[j] = d.x[j] * sigmas[j] + means[j];
    };
    // This overwrites x in the stored calls themselves, so no model may evaluate them afterwards.
    for (Datum* d : sample) toOwnUnits(*d);
    // No surface without a sample to span or with fewer than one step.
    const size_t side = sample.empty() || t < 1 ? 0 : size_t(t) + 1;
    std::vector<VariantDatum> grid(side * side);
    std::vector<Datum*> gridPtrs;
    for (VariantDatum& g : grid) {
        g.resize(int(n));
        gridPtrs.push_back(&g);
    }
    FILE* f = fopen(plotFile.c_str(), "w");
    if (!f) throw InvalidArgument("cannot open file " + plotFile + ", " + strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> owner(f, fclose);
    const char* vt = varTypeText.c_str();
    for (size_t fi = 0; n >= 2 && fi < n; ++fi)
        for (size_t si = fi + 1; si < n; ++si) {
            const double df = (hi[fi] - lo[fi]) / double(t), ds = (hi[si] - lo[si]) / double(t);
            // The grid is reused for each pair and still holds the last pair's converted values,
            // so every node is reset. Annotations outside the pair are marked null. With t = 10
            // there are 11 x 11 nodes, from lo to hi inclusive.
            for (size_t a = 0; a < side; ++a)
                for (size_t b = 0; b < side; ++b) {
                    VariantDatum& g = grid[a * side + b];
                    g.prior = 0;
                    std::fill(g.x.begin(), g.x.end(), 0.0);
                    g.isNull.assign(n, true);
                    g.isNull[fi] = g.isNull[si] = false;
                    g.x[fi] = double(a) * df + lo[fi];
                    g.x[si] = double(b) * ds + lo[si];
                }
            if (!gridPtrs.empty()) {
                // Same order and flags as recalibrate() uses for the calls, so lod on the surface
                // is comparable with theirs.
                good->evaluateData(gridPtrs, false);
                bad->evaluateData(gridPtrs, true);
            }
            for (VariantDatum& g : grid) toOwnUnits(g);
            fprintf(f, "#%s_vqsr_data_%d_%d\n%s,%s,outcome,training,known\n", vt, int(fi), int(si),
                    names[fi].c_str(), names[si].c_str());
            for (const Datum* p : sample) {
                const VariantDatum& d = *static_cast<const VariantDatum*>(p);
                // Unlabelled calls get no row, yet they have already widened lo and hi.
                if (!d.training && !d.bad) continue;
                const int outcome = d.lod >= param.bad_lod_thresh || std::isnan(d.lod) ? 1 : -1;
                fprintf(f, "%.4f,%.4f,%d,%d,%d\n", d.x[fi], d.x[si], outcome, d.bad ? -1 : 1, d.known ? 1 : -1);
            }
            fprintf(f, "#%s_vqsr_simu_%d_%d\n%s,%s,lod\n", vt, int(fi), int(si), names[fi].c_str(),
                    names[si].c_str());
            for (const VariantDatum& g : grid) {
                // Clamped to [-4, 4], with NaN drawn at the upper end.
                const double v = std::isnan(g.lod) ? 4.0 : g.lod < -4 ? -4.0 : std::min(g.lod, 4.0);
                fprintf(f, "%.4f,%.4f,%.4f\n", g.x[fi], g.x[si], v);
            }
        }
    const bool failed = ferror(f) != 0;
    // Saved before fclose can overwrite errno.
    const int err = errno;
    // The guard lets go first, so the file is closed once and the result of fclose can be checked.
    owner.release();
    if (fclose(f) != 0 || failed)
        throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", name.c_str(), plotFile.c_str(),
                                        strerror(failed ? err : errno)));
    releasePartialOutput(plotFile);
}
