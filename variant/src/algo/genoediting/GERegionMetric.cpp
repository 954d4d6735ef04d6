/*
 * Turns the candidates around a target into read counts and percentages, written as tab-separated
 * files and summary counts. The caller builds the measures, hands each candidate to processVariant
 * and then calls done, which works out the totals and writes them; the mutations measure instead
 * writes its rows as they arrive, and its done just closes the files. The other measures collect
 * reads as sorted sets of name hashes per position or per size, so a read met in several
 * candidates of one set counts once and the order of the candidates does not matter.
 */
#include "algo/genoediting/GERegionMetric.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <iterator>

#include "algo/genoediting/GEGTAnnotator.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("%s: Failed to open output file %s, %s", "%s: Failed to write output file %s, %s");

// Both inputs must be sorted and free of duplicates, since std::set_union merges in one pass and
// keeps repeats; the result then has the same form. The merge goes to a separate vector because
// its output may not overlap an input.
void hashUnion(ReadHashSet& a, const ReadHashSet& b) {
    if (b.empty()) return;
    if (a.empty()) {
        a = b;
        return;
    }
    ReadHashSet out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    a.swap(out);
}

// {1, 4, 9} less {4, 7} gives {1, 9}. Both sets must be ascending, or matches are missed.
ReadHashSet hashDifference(const ReadHashSet& a, const ReadHashSet& b) {
    ReadHashSet out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

std::string hashList(const ReadHashSet& s) {
    if (s.empty()) return ".";
    std::vector<std::array<char, 5>> texts(s.size());
    for (size_t i = 0; i < s.size(); ++i) readNameHashText(s[i], texts[i].data());
    // Sorted again as text, because a text starts with the lowest six bits: 64 has zero there and
    // comes ahead of 1, although it is the larger number.
    std::sort(texts.begin(), texts.end());
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += '|';
        out.append(texts[i].data(), 5);
    }
    return out;
}

// At locus 100 a two-base deletion gets [101, 103), an insertion without reference bases [101,
// 102) and a one-base substitution [100, 101). The extra 1 for rl == 0 keeps an insertion's span
// from being empty.
void setAdjustedSpan(GeneEditEvaluator::Engine::CandidateInfo& c) {
    const Locus v = c.locus;
    const int rl = c.key.ref.length, al = c.key.alt.length;
    if (c.key.isNonRef()) {
        c.adj_start = v + 1;
        c.adj_end = v + 2;
    } else {
        c.adj_start = rl != al ? v + 1 : v;
        c.adj_end = c.adj_start + Locus(rl) + (rl == 0 ? 1 : 0);
    }
}

// ---- files ----

GEMetricFile::GEMetricFile(const std::string& stage, const std::string& path) : stage_(stage), path_(path) {
    f_ = fopen(path.c_str(), "w");
    if (!f_)
        throw RuntimeError(
            format_error("%s: Failed to open output file %s, %s", stage_.c_str(), path_.c_str(), strerror(errno)));
}

// Closes a stream left open when an exception skips close(). A failure goes unreported here, as a
// destructor must not throw.
GEMetricFile::~GEMetricFile() {
    if (f_) fclose(f_);
}

// errno is saved first because fclose may overwrite it, and f_ is cleared so that the destructor
// does not close the stream twice. EIO is reported when errno was left at 0.
void GEMetricFile::fail() {
    const int err = errno;
    if (f_) fclose(f_);
    f_ = nullptr;
    throw RuntimeError(format_error("%s: Failed to write output file %s, %s", stage_.c_str(), path_.c_str(),
                                    strerror(err ? err : EIO)));
}

void GEMetricFile::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vfprintf(f_, fmt, ap);
    va_end(ap);
    if (n < 0) fail();
}

// Output is buffered, so a full disk may show up no earlier than this flush; call close() before
// relying on the file. A second call does nothing.
void GEMetricFile::close() {
    if (!f_) return;
    errno = 0;
    if (fflush(f_) != 0 || ferror(f_)) fail();
    FILE* f = f_;
    // Cleared before fclose, since the stream is gone afterwards even when fclose fails, and the
    // destructor must not touch it.
    f_ = nullptr;
    if (fclose(f) != 0) {
        const int err = errno;
        throw RuntimeError(format_error("%s: Failed to write output file %s, %s", stage_.c_str(), path_.c_str(),
                                        strerror(err ? err : EIO)));
    }
}

// ---- mutations and non-ref rows ----

namespace {

const char kMutationsHeader[] =
    "#CHROM\tStart\tEnd\tRef\tAlt\ttreatment_ReadHash\tcontrol_ReadHash\tregion\ttotal_reads_treatment\t"
    "edit_reads_treatment\ttotal_reads_control\tedit_reads_control\tpvalue\tdiff_len";

std::string alleleText(const Allele& a) {
    if (a.length == 0) return "-";
    return alleleString(a);
}

}  // namespace

GERegionMetric_Mutations::GERegionMetric_Mutations(const Context& c)
    : GERegionMetric(c),
      mutations_(c.stage, c.prefix + "_mutations.txt"),
      nonRef_(c.stage, c.prefix + "_non_ref.txt") {
    // Both files get their header at construction, so they exist even for a target without rows.
    // The flag column has to match the extra field that processVariant prints in debug mode.
    for (GEMetricFile* f : {&mutations_, &nonRef_}) f->printf("%s%s", kMutationsHeader, c.debug ? "\tflag\n" : "\n");
}

void GERegionMetric_Mutations::processVariant(Locus, const GeneEditEvaluator::Variant& key, const CandidateInfo& vi,
                                              const ReadHashSet* rnamehash, const ReadHashSet*, bool passing) {
    if (!passing && !ctx.debug) return;
    GEMetricFile& f = key.isNonRef() ? nonRef_ : mutations_;
    // End is printed inclusive, hence the 1 taken off: a two-base deletion with span [101, 103)
    // prints 101 and 102, and its diff_len is -2.
    f.printf("%s\t%d\t%d\t%s\t%s\t%s\t%s\t%s\t%d\t%d\t%d\t%d\t%.03f\t%d", ctx.target->contig, int(vi.adj_start),
             int(vi.adj_end) - 1, alleleText(key.ref).c_str(), alleleText(key.alt).c_str(),
             hashList(rnamehash[0]).c_str(), hashList(rnamehash[1]).c_str(), ctx.target->name.c_str(), vi.depth[0],
             vi.alt_cnt[0], vi.depth[1], vi.alt_cnt[1], vi.pvalue, key.alt.length - key.ref.length);
    if (ctx.debug)
        f.printf("\t%c\n", passing ? 'E' : 'C');
    else
        f.printf("\n");
}

void GERegionMetric_Mutations::done() {
    mutations_.close();
    nonRef_.close();
}

// ---- indel sizes ----

void GERegionMetric_IndelSize::processVariant(Locus, const GeneEditEvaluator::Variant& key, const CandidateInfo&,
                                              const ReadHashSet*, const ReadHashSet* edit, bool passing) {
    // A substitution does not change the length and is left out. The map key is signed, so a
    // three-base deletion is filed under -3 and a one-base insertion under 1.
    if (!passing || key.alt.length == key.ref.length) return;
    hashUnion(indelSupport_[key.alt.length - key.ref.length], edit[0]);
}

void GERegionMetric_IndelSize::done() {
    // A read found under two sizes enters the sum twice, which makes the shares add up to 100: 3
    // reads at -2 and 1 read at 1 give 75.00 and 25.00. With no support at all the file is not
    // created.
    size_t sum = 0;
    for (const auto& e : indelSupport_) sum += e.second.size();
    if (sum == 0) return;
    GEMetricFile f(ctx.stage, ctx.prefix + "_normalized_indel_size_ratio_treatment.txt");
    f.printf("Indel size\tNormalized ratio%%\n");
    for (const auto& e : indelSupport_) f.printf("%d\t%.02f\n", e.first, double(e.second.size()) * 100 / double(sum));
    f.close();
}

// ---- nucleotides ----

GERegionMetric_Nucleotide::GERegionMetric_Nucleotide(const Context& c)
    : GERegionMetric(c), n_(c.target->end - c.target->start) {
    for (auto& s : support_) s.resize(n_ * 5);
}

void GERegionMetric_Nucleotide::processVariant(Locus, const GeneEditEvaluator::Variant& key, const CandidateInfo& vi,
                                               const ReadHashSet* rnamehash, const ReadHashSet*, bool) {
    // This table counts the alleles that reads carry, so it uses rnamehash and not the edit sets,
    // and it takes candidates whether they pass or not. NON_REF and insertions offer no base for a
    // reference position.
    if (key.isNonRef() || key.alt.length > key.ref.length) return;
    const Locus ts = ctx.target->start, te = ctx.target->end;
    for (int s = 0; s < 2; ++s) {
        // A deletion marks the positions it covers inside the target: span [98, 102) with a target
        // starting at 100 marks 100 and 101. Without the clamp the index would fall outside
        // support_.
        if (key.alt.length < key.ref.length) {
            for (Locus p = std::max(vi.adj_start, ts); p < std::min(vi.adj_end, te); ++p)
                hashUnion(support_[s][(p - ts) * 5 + 4], rnamehash[s]);
            continue;
        }
        const char* letters = "ACGT";
        const char b = char(toupper((unsigned char)key.alt.bases[0]));
        const char* at = strchr(letters, b);
        // A substitution reaching in from before the target has no position here.
        if (!b || !at || vi.adj_start < ts || vi.adj_start >= te) continue;
        hashUnion(support_[s][(vi.adj_start - ts) * 5 + size_t(at - letters)], rnamehash[s]);
    }
}

void GERegionMetric_Nucleotide::done() {
    static const int kOrder[] = {0, 2, 1, 3, 4};  // A, G, C, T, deletion
    for (int s = 0; s < (ctx.hasControl ? 2 : 1); ++s) {
        GEMetricFile f(ctx.stage, ctx.prefix + "_nucleotide_frequency_" + (s ? "control" : "treatment") + ".txt");
        f.printf("POS\tNucleotide\tA\tG\tC\tT\t-\tA%%\tG%%\tC%%\tT%%\t-%%\n");
        for (size_t j = 0; j < n_; ++j) {
            const ReadHashSet* sets = &support_[s][j * 5];
            // Collects the reads that some candidate places at this position, so that the region's
            // other reads can be counted as reference. With 10 reads, reference A and 2 reads in
            // the G set, A gets 8 and the row shows 80.00 and 20.00.
            ReadHashSet any;
            size_t count[5];
            for (int k = 0; k < 5; ++k) {
                count[k] = sets[k].size();
                hashUnion(any, sets[k]);
            }
            const char ref = char(toupper((unsigned char)ctx.refBases[j]));
            const char* at = strchr("ACGT", ref);
            count[ref && at ? at - "ACGT" : 0] += hashDifference(ctx.inRegion[s], any).size();
            size_t total = 0;
            for (size_t c : count) total += c;
            // A position without reads divides by 1 and prints 0.00.
            const double t = total ? double(total) : 1.0;
            f.printf("%d\t%c", int(ctx.target->start + j), ref);
            for (int k : kOrder) f.printf("\t%d", int(count[k]));
            for (int k : kOrder) f.printf("\t%0.2f", double(count[k]) * 100 / t);
            f.printf("\n");
        }
        f.close();
    }
}

// ---- mutation frequencies and the summary counts ----

GERegionMetric_MutationFreq::GERegionMetric_MutationFreq(const Context& c, int32_t (*counts)[8], bool omitFiles)
    : GERegionMetric(c), n_(c.target->end - c.target->start), counts_(counts), omit_(omitFiles) {
    for (auto& s : support_) s.resize(n_ * 4);
}

void GERegionMetric_MutationFreq::processVariant(Locus, const GeneEditEvaluator::Variant& key,
                                                 const CandidateInfo& vi, const ReadHashSet*, const ReadHashSet* edit,
                                                 bool passing) {
    if (!passing) return;
    const Locus ts = ctx.target->start, te = ctx.target->end;
    // kind is the offset within a position's four sets and must agree with how done() reads them.
    // NON_REF is tested first, so its allele lengths do not decide its kind.
    int kind;
    if (key.isNonRef())
        kind = 3;
    else if (key.alt.length < key.ref.length)
        kind = 2;
    else if (key.alt.length == key.ref.length)
        kind = 0;
    else
        kind = 1;
    for (int s = 0; s < 2; ++s) {
        if (kind == 2) {
            for (Locus p = std::max(vi.adj_start, ts); p < std::min(vi.adj_end, te); ++p)
                hashUnion(support_[s][(p - ts) * 4 + 2], edit[s]);
        } else if (vi.adj_start >= ts && vi.adj_start < te) {
            hashUnion(support_[s][(vi.adj_start - ts) * 4 + size_t(kind)], edit[s]);
        }
    }
}

void GERegionMetric_MutationFreq::done() {
    for (int s = 0; s < (ctx.hasControl ? 2 : 1); ++s) {
        const ReadHashSet& in = ctx.inRegion[s];
        if (!omit_) {
            GEMetricFile f(ctx.stage, ctx.prefix + "_mutations_frequency_" + (s ? "control" : "treatment") + ".txt");
            f.printf("POS\tSubstitutions\tInsertions\tDeletions\tIndels\tModified\tSubstitutions%%\tInsertions%%\t"
                     "Deletions%%\tIndels%%\tModified%%\n");
            for (size_t j = 0; j < n_; ++j) {
                const ReadHashSet* sets = &support_[s][j * 4];
                // Copied because hashUnion changes its first argument. The union is needed in
                // place of a sum: insertions {1, 2} and deletions {2, 3} make 3 indel reads, not
                // 4.
                ReadHashSet indels = sets[1];
                hashUnion(indels, sets[2]);
                ReadHashSet modified = sets[0];
                hashUnion(modified, indels);
                // The size of the union of both sets, so a modified read that is not in the
                // region's set still counts in the denominator.
                const size_t total = modified.size() + hashDifference(in, modified).size();
                const double t = total ? double(total) : 1.0;
                const size_t v[5] = {sets[0].size(), sets[1].size(), sets[2].size(), indels.size(), modified.size()};
                f.printf("%d", int(ctx.target->start + j));
                for (size_t x : v) f.printf("\t%d", int(x));
                for (size_t x : v) f.printf("\t%0.2f", double(x) * 100 / t);
                f.printf("\n");
            }
            f.close();
        }
        // Merging over the positions makes a read under a ten-base deletion count once for the
        // target. This runs even when the files are omitted, because the summary needs the counts.
        ReadHashSet r[4];
        for (size_t j = 0; j < n_; ++j)
            for (int k = 0; k < 4; ++k) hashUnion(r[k], support_[s][j * 4 + size_t(k)]);
        ReadHashSet indels = r[1];
        hashUnion(indels, r[2]);
        ReadHashSet without = r[0];
        hashUnion(without, indels);
        ReadHashSet with = r[3];
        hashUnion(with, without);
        // Deletions go to c[2] and insertions to c[3], the reverse of their order in support_.
        // c[6] leaves out reads whose sole support is NON_REF, and c[7] includes them.
        int32_t* c = counts_[s];
        c[0] = int32_t(with.size() + hashDifference(in, with).size());
        c[1] = int32_t(r[0].size());
        c[2] = int32_t(r[2].size());
        c[3] = int32_t(r[1].size());
        c[4] = int32_t(indels.size());
        c[5] = int32_t(r[3].size());
        c[6] = int32_t(without.size());
        c[7] = int32_t(with.size());
    }
}
