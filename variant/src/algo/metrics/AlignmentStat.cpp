/*
 * Sets up the alignment summary run: the constructor parses the command line into a local option
 * handler, then registers one metric factory built from the resulting adapter list. The handler
 * starts from the default adapters, and an adapter option replaces the whole list instead of
 * adding to it. Counting and reporting are left to the metrics that the factory creates.
 */
#include "algo/metrics/AlignmentStat.h"

#include "base/ErrorFormat.h"

ERROR_FORMATS("%s: invalid option %c");

static TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat", "Metrics");

static const OptionTable::Entry kAlignmentStatOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};

std::vector<std::string> AlignmentStat::defaultAdapters() {
    // Three of the six entries are the same sequence; makeKmers keeps distinct k-mers only, so the
    // repeats add no matching work.
    return {
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
    };
}

namespace {
struct Options : ReadMetricsAlgo::OptionHandler {
    explicit Options(const std::string& name) : name(name), adapters(AlignmentStat::defaultAdapters()) {}
    void option(int c, const char* opt, const char* arg) override {
        if (c != 0 || !opt) throw InvalidArgument(format_error("%s: invalid option %c", name.c_str(), c));
        // Cut at every comma, empty pieces included; the last use counts.
        adapters.clear();
        // An empty or null argument leaves no adapters at all: isAdapter then matches nothing and
        // PCT_ADAPTER stays 0.
        std::string list = arg ? arg : "";
        if (list.empty()) return;
        size_t p = 0;
        for (;;) {
            size_t comma = list.find(',', p);
            // "A,,B" gives "A", "" and "B"; pieces under 16 bases are dropped later by makeKmers.
            adapters.push_back(list.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
            if (comma == std::string::npos) break;
            p = comma + 1;
        }
    }
    const std::string& name;
    std::vector<std::string> adapters;
};
}  // namespace

AlignmentStat::AlignmentStat(AlgoContext& context_, int argc, char** argv) : ReadMetricsAlgo(context_, argv[0]) {
    Options options(name);
    // If this returns false, no factory is added.
    if (!construct(argc, argv, kAlignmentStatOptions,
                   "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                   "         --algo %s [algo_options] aln_metrics.txt\n\n",
                   options))
        return;
    // Mismatch counts take C>T and G>A like any other substitution: this is
    // not a conversion assay.
    addFactory(new MultiCategroyAlignmentSummaryMetricBuilder(options.adapters, context_.reference != nullptr,
                                                              100000, false));
}
