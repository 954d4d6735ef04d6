/*
 * Opens the input gVCFs, checks them and folds their headers into one, settling the run's sample
 * columns, ploidies and annotation keys on the way. mergeVCFHeaders cuts the input list into
 * consecutive ranges, and openGVCFInputs builds one partial header per range, on the pool if there
 * is one. Sample columns are first numbered within their range and are translated when the partial
 * headers are joined in input order, so the result does not depend on thread timing. Only after
 * the join are mixed input types and repeated sample names looked for, since both need the whole
 * set. The gVCF-only header lines are removed before the annotation keys are collected.
 */
#include "algo/vcall/GVCFtyperHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>

#include "algo/vcall/GVCFtyper.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Redact.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"

ERROR_FORMATS("contigs in vcf %s are not compatible with the reference", "Input file %s is not a gvcf file",
              "Incompatible input file %s", "%s: Incompatible input file %s", "%s: Mixed input file types",
              "%s: Duplicate sample names");

namespace {

// With 8 threads, 1000 inputs give 64 ranges of 15 or 16 files; 10 inputs give 10 ranges of one
// file.
const size_t kRangesPerThread = 8;

// All three marks are required: the NON_REF ALT, the END INFO item and at least one line starting
// with GVCFBlock.
bool isGVCFHeader(const VCFHeader& h) {
    if (!h.findItem("ALT", "NON_REF") || !h.findItem("INFO", "END")) return false;
    for (const std::string& l : h.lines)
        if (l.compare(0, 9, "GVCFBlock") == 0) return true;
    return false;
}

// Both marks are needed: an ML FORMAT item alone does not make a model input. pos is only there to
// satisfy the call.
bool hasModelLikelihoods(const VCFHeader& h) {
    size_t pos = 0;
    return h.getValue("QuandrelModelID", pos) && h.findItem("FORMAT", "ML");
}

}  // namespace

// Looks at one record only, so a sample keeps the ploidy it had when that record has no GT. The
// table serves sites where a sample has no record; elsewhere readSampleData takes the ploidy from
// the record's GT.
void firstRecordPloidies(const VCFCache::Event& first, const std::vector<int32_t>& columns,
                         std::vector<int32_t>& ploidies) {
    const int gt = formatKeyIndex(first.format(), "GT");
    if (gt < 0) return;
    const char* s = first.samples();
    const char *sample, *end;
    for (size_t k = 0; k < columns.size() && nextSample(s, sample, end); ++k) {
        // Checked after nextSample has consumed the sample's text, so an unmapped column does not
        // shift the ones after it.
        if (columns[k] < 0 || size_t(columns[k]) >= ploidies.size()) continue;
        const char *v, *ve;
        sampleSubfield(sample, end, gt, v, ve);
        ploidies[size_t(columns[k])] = gtPloidy(v, ve);
    }
}

void openGVCFInputs(const std::vector<std::string>& paths, GVCFInputRange& range,
                    std::vector<std::unique_ptr<VCFCache>>& caches, std::vector<std::vector<int32_t>>& sampleIndex,
                    std::vector<uint8_t>& modelFlags, const std::vector<Contig>& contigs,
                    const std::map<std::string, int>& contigIndex) {
    VCFHeader header;
    std::vector<char> buffer;
    for (size_t i = range.first; i < range.last; ++i) {
        const std::string& path = paths[i];
        caches[i].reset(new VCFCache(path.c_str(), GenomeIndex::Param()));
        // Fills header, which all the checks below read. header and buffer are shared by all
        // inputs of the range, so first is used up before the next file is opened.
        const VCFCache::Event* first = caches[i]->peekFirstRecord(header, buffer);
        if (!checkHeaderContigs(*caches[i], header, contigs, contigIndex, true))
            throw InvalidArgument(format_error("contigs in vcf %s are not compatible with the reference",
                                               redact_command_line(path).c_str()));
        if (!isGVCFHeader(header))
            throw InvalidArgument(format_error("Input file %s is not a gvcf file", redact_command_line(path).c_str()));
        modelFlags[i] = hasModelLikelihoods(header);
        if (!range.header.merge(header, sampleIndex[i]))
            throw InvalidArgument(format_error("Incompatible input file %s", redact_command_line(path).c_str()));
        const std::vector<int32_t>& columns = sampleIndex[i];
        // max_element needs at least one column.
        if (columns.empty()) continue;
        const int32_t top = *std::max_element(columns.begin(), columns.end());
        // New columns start as diploid until a GT says otherwise. If the range already has 3
        // samples and this file adds columns 3 and 4, the table grows to 5.
        if (size_t(top) + 1 > range.ploidies.size()) range.ploidies.resize(size_t(top) + 1, 2);
        if (first) firstRecordPloidies(*first, columns, range.ploidies);
    }
}

void dropGVCFHeaderLines(VCFHeader& header) {
    // i stays put after a removal, because the following lines move down into its place. The key
    // is everything before the first '=' from offset 9 on, and substr copies it before l can
    // become invalid. A GVCFBlock line without '=' is kept.
    for (size_t i = 0; i < header.lines.size();) {
        const std::string& l = header.lines[i];
        const size_t eq = l.compare(0, 9, "GVCFBlock") == 0 ? l.find('=', 9) : std::string::npos;
        if (eq == std::string::npos) {
            ++i;
            continue;
        }
        // Lines before i stay: they never carry this key.
        header.removeLines(l.substr(0, eq).c_str());
    }
    header.removeItem("ALT", "NON_REF");
    header.removeItem("FILTER", "LowQual");
    header.removeInfo("END");
}

void GVCFtyper::mergeVCFHeaders() {
    const char* n = name.c_str();
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    const size_t count = inputPaths.size();
    // All per-input vectors get their full size before any task starts. Tasks then write only the
    // slots of their own range, which needs no lock as long as nothing resizes these vectors.
    inputSampleIndex.assign(count, {});
    inputCaches.clear();
    inputCaches.resize(count);
    // Bytes rather than vector<bool>, whose packed bits cannot be written by several threads at
    // once.
    std::vector<uint8_t> modelFlags(count, 0);
    thread_coop* pool = context->pool;
    const bool progress = pool && count > 100;
    auto mem = [] { return max_rss_bytes() >> 20; };

    if (!pool) {
        GVCFInputRange all;
        all.last = count;
        all.header = header;
        all.ploidies = ploidies;
        openGVCFInputs(inputPaths, all, inputCaches, inputSampleIndex, modelFlags, contigs, contigIndex);
        header = std::move(all.header);
        ploidies = std::move(all.ploidies);
    } else {
        if (progress) fprintf(stderr, "Preparing input files (mem %ldMB)\n", mem());
        // Several ranges per thread: a thread slowed by the kernel or by
        // other work holds back only a small range, which the others pass.
        const size_t threads = size_t(std::max(1, pool->threadCount()));
        const size_t parts = std::max<size_t>(1, std::min(count, threads * kRangesPerThread));
        std::vector<GVCFInputRange> ranges(parts);
        std::vector<std::future<void>> tasks;
        for (size_t j = 0; j < parts; ++j) {
            GVCFInputRange& r = ranges[j];
            // Neighbouring ranges share their border, so no input is missed or taken twice: 10
            // inputs in 4 parts give [0,2), [2,5), [5,7) and [7,10). Only a run without inputs has
            // an empty range.
            r.first = count * j / parts;
            r.last = count * (j + 1) / parts;
            r.header = header;
            tasks.push_back(thread_coop::submit(pool, [&, j] {
                openGVCFInputs(inputPaths, ranges[j], inputCaches, inputSampleIndex, modelFlags, contigs,
                               contigIndex);
            }));
        }
        // Every task is waited for even after a failure, because the tasks hold references to
        // locals of this function. The failure kept is the first in range order, so the reported
        // input does not depend on which thread was quicker.
        std::exception_ptr failure;
        for (std::future<void>& t : tasks) {
            thread_coop::runQueued(pool);
            try {
                t.get();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        if (progress) fprintf(stderr, "Merging input headers (mem %ldMB)\n", mem());
        for (const GVCFInputRange& r : ranges) {
            if (r.first == r.last) continue;
            std::vector<int> columns;
            if (!header.merge(r.header, columns))
                throw InvalidArgument(
                    format_error("%s: Incompatible input file %s", n, redact_command_line(inputPaths[r.first]).c_str()));
            // Replaces range columns by final ones: if the range's columns 0 and 1 landed at 5 and
            // 6, an input holding {0, 1} now holds {5, 6}.
            for (size_t i = r.first; i < r.last; ++i)
                for (int32_t& c : inputSampleIndex[i]) c = columns[size_t(c)];
            if (!columns.empty()) {
                const int top = *std::max_element(columns.begin(), columns.end());
                if (size_t(top) + 1 > ploidies.size()) ploidies.resize(size_t(top) + 1, 2);
            }
            for (size_t k = 0; k < columns.size() && k < r.ploidies.size(); ++k) ploidies[size_t(columns[k])] = r.ploidies[k];
        }
    }
    size_t models = 0;
    for (uint8_t f : modelFlags) models += f;
    // processSite chooses between the model and the likelihood path once for the whole run, so the
    // inputs must be all of one kind.
    if (models != 0 && models != count) throw InvalidArgument(format_error("%s: Mixed input file types", n));
    param.modelInputs = count > 0 && models == count;
    if (progress) fprintf(stderr, "Input files ready (mem %ldMB)\n", mem());

    if (header.samples.size() != ploidies.size()) ploidies.resize(header.samples.size(), 2);
    std::map<std::string, int> names;
    bool repeated = false;
    // The full count per name is kept, not just the flag, so that the report below can name every
    // file holding a repeated sample, the first one included.
    for (const std::string& s : header.samples) repeated |= ++names[s] > 1;
    if (repeated) {
        if (!param.uniquifySamples) {
            for (size_t i = 0; i < count; ++i)
                for (int32_t c : inputSampleIndex[i]) {
                    const std::string& s = header.samples[size_t(c)];
                    if (names[s] > 1)
                        fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", n, s.c_str(),
                                redact_command_line(inputPaths[i]).c_str());
                }
            throw InvalidArgument(format_error("%s: Duplicate sample names", n));
        }
        header.uniquifySamples();
    }
    samples = header.samples;
    header.samples.clear();
    sampleOrder.assign(samples.size(), -1);
    sampleIndex.clear();

    // Has to come before the key collection below, or END would be taken up as an output INFO key.
    dropGVCFHeaderLines(header);

    infoKeys.clear();
    formatKeys.clear();
    for (const char* k : {"AC", "AF", "AN"}) addInfoAnnotation(k);
    std::vector<std::string> ids;
    for (const char* kind : {"INFO", "FORMAT"}) {
        auto it = header.items.find(kind);
        if (it == header.items.end()) continue;
        // The ids are copied out first, so the loop that adds annotations does not walk
        // header.items while they are being added.
        ids.clear();
        for (const VCFHeader::Item& item : it->second) ids.push_back(item.id);
        for (const std::string& id : ids)
            kind[0] == 'I' ? addInfoAnnotation(id.c_str()) : addFormatAnnotation(id.c_str());
    }
    if (!param.modelInputs) formatKeys.insert("PL");
    std::vector<std::string> rest;
    // PL and ML go straight into formatKeys and are taken out of the list, so parseAnnotations
    // sees only the other names.
    for (const std::string& a : annotationArgs) {
        if (a == "PL" || a == "ML")
            formatKeys.insert(a);
        else
            rest.push_back(a);
    }
    annotationArgs.swap(rest);
    if (!annotationArgs.empty()) parseAnnotations(annotationArgs);
}
