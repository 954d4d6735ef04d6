/*
 * Drives the allelic copy-number run of one tumour and normal pair, from the command line to the
 * fitted model's result files. The constructor parses and checks the options and already loads the
 * tangent normal table; init then puts its targets in reference contig order and lines up the
 * tumour's values and CNV segments with them. merge gathers the het sites found by the engines,
 * and close writes them out and runs the modelling on the tumour's sites. noReadInput, set while
 * the options are checked, switches this path: the tumour's sites are then read from a file in
 * init, and merge and the het file writing do nothing.
 */
#include "algo/cnv/TNcnv.h"

#include <getopt.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "algo/OptionTable.h"
#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/CnvTextFiles.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TNcnvEngine.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"
#include "base/Redact.h"
#include "base/StringUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/filters/ReadFilterRegistry.h"

// The messages given to format_error below are repeated here word for word, so an edit to one has
// to be made in both places.
ERROR_FORMATS("%s: invalid option", "%s: Invalid %s value %s.\n", "%s: %s value %s is out of range.\n",
              "Maximum SNP segmentation iteration has to be positive.",
              "Minimum SNP segmentation width has to be between 2 and 5.", "pThresh should be between 0 and 1.",
              "Failed to load tangent normal input file %s: %s", "%s: missing output file",
              "%s: extra argument after output", "%s: missing reference", "%s: missing interval list or bed file.",
              "%s: the interval list names no targets; give a BED or interval-list file.",
              "%s: required to specify tumor and normal sample name.", "%s: missing tangent normal input file",
              "%s: missing CNV variant call input file",
              "%s: Tumor sample is not found in the tangent norm input file. (%s, sample %s)",
              "%s: the targets of contig %s are not consecutive in %s (target %s).",
              "%s: target name %s is not unique in %s.", "Failed to load CNV variant call input file %s: %s",
              "Failed to load CNV variant call input file %s: its segments cover %d of the %d targets of %s.",
              "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.",
              "Tumor sample not found in the input BAM file.", "Normal sample not found in the input BAM file.",
              "Failed to create normal pileup output file %s: %s", "Failed to create tumor pileup output file %s: %s",
              "%s: Failed to close file %s: %s\n");

static TemplateAlgoBuilder<TNcnv> tncnvBuilder("TNcnv", "_TNcnv");

namespace {

// The second field is 1 for an option that takes an argument, and the null row ends the table.
// Names have to match the comparisons in parseOptions: an option listed here without a branch
// there would be accepted and have no effect.
const OptionTable::Entry kOptions[] = {
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"debug", 1, 0, nullptr},
    {"tan_normal", 1, 0, "Input tangent normal file for the tumor sample."},
    {"cnv", 1, 0, "Input CNV variant call result file for the tumor sample."},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 30)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_raw_reads", 1, 0, "Minimum number of reads at a locus (default: 15)"},
    {"pThresh", 1, 0,
     "p-value threshold for binomial test for heterozygous\nSNPs in the normal sample  (default: 0.05)"},
    {"no_merge_neutral", 0, 0, "Whether to merge neutral segments from the CNV result."},
    {"max_snp_iter", 1, 0, "Maximum number of iteration for SNP segmentation."},
    {"min_snp_width", 1, 0, "Mininum SNP segment width."},
    {"tumor_het", 1, 0, "Tumor pileup file."},
    {"num_copyratio_samples", 1, 0, "Number of copy ratio MCMC sampling iterations."},
    {"num_allelefraction_samples", 1, 0, "Number of allele fraction MCMC sampling iterations."},
    {"num_copyratio_burnin", 1, 0, "Number of copy ratio burn-ins to discard."},
    {"num_allelefraction_burnin", 1, 0, "Number of allele fraction burn-ins to discard."},
    {"copyratio_thresh", 1, 0, "Number of 95% credible interval widths to use for copy\nratio segment merging."},
    {"allelefraction_thresh", 1, 0,
     "Number of 95% credible interval widths to use for allele\nfraction segment merging."},
    {"segment_merging_iter", 1, 0, "Maximum number of similar segment merging iterations."},
    {"resample_after_iterations", 1, 0, "Number of iterations after which MCMC sampling is\nupdated."},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The text of an error without the catalogue's "Error: " lead, to quote it
// inside another.
std::string bareError(const Exception& e) {
    // sizeof counts the closing zero byte, so 8 - 1 = 7 characters are compared and erased.
    // Trailing newlines go too, since the outer message continues on the same line.
    static const char lead[] = "Error: ";
    std::string text = e.text();
    if (text.compare(0, sizeof lead - 1, lead) == 0) text.erase(0, sizeof lead - 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Closes the file when an exception leaves writeHetFiles early. On the normal path the pointer is
// released first, because a deleter could not report that fclose failed.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

// For a usage request the constructor returns before any parsing, leaving the members at their
// defaults and no table loaded. Otherwise parsing has to precede checking, as checkOptions finds
// the output argument through the optind that the option loop leaves behind.
TNcnv::TNcnv(AlgoContext& context_, int argc, char** argv) : Algo(context_, argv[0]) {
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n         --algo %s "
                  "[algo_options] output.tsv\n",
                  &table))
        return;
    parseOptions(argc, argv);
    checkOptions(argc, argv);
}

TNcnv::~TNcnv() {}

// Applies the options in command-line order, so a repeated option overrides its earlier value;
// read_flag_mask instead starts from the mask built so far. Ranges are checked here for a single
// value, while checkOptions handles what must be present.
void TNcnv::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    const char* n = name.c_str();
    // Numbers are read whole: text that is no number would otherwise count
    // as 0 (a depth floor of 0 reports every covered position).
    auto integer = [&](const char* opt, const char* arg) {
        int v = 0;
        if (!parse_whole_int(arg, &v)) throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", n, opt, arg));
        return v;
    };
    auto real = [&](const char* opt, const char* arg) {
        double v = 0;
        if (!parse_whole_double(arg, &v)) throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", n, opt, arg));
        return v;
    };
    for (;;) {
        // A long option from the table comes back as code 0 with its index in longindex. Any other
        // code, such as getopt's '?' for an unknown name, leaves opt null and is refused.
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: invalid option", n));
        // optarg is null for an option without an argument, here no_merge_neutral, and a
        // std::string must not be assigned from null.
        const char* arg = optarg ? optarg : "";
        const std::string o = opt;
        if (o == "tumor_sample") {
            tumorSample = arg;
        } else if (o == "normal_sample") {
            normalSample = arg;
        } else if (o == "debug") {
            // The level is a variable of the cnv namespace rather than a member, so it applies to
            // the whole process and not just to this object.
            cnv::tncnvDebugLevel = integer(opt, arg);
        } else if (o == "tan_normal") {
            // The table is read as soon as the option is met, so a bad path fails before later
            // options are looked at. The CNV file has to wait for init, because reading it needs
            // the ordered targets.
            loadTangentNormal(arg);
        } else if (o == "cnv") {
            cnvPath = arg;
        } else if (o == "min_map_qual") {
            minMapQual = integer(opt, arg);
        } else if (o == "min_base_qual") {
            minBaseQual = integer(opt, arg);
        } else if (o == "min_raw_reads") {
            minRawReads = integer(opt, arg);
        } else if (o == "pThresh") {
            pThresh = real(opt, arg);
            // Both ends are allowed: 0 and 1 pass, 1.01 does not.
            if (pThresh > 1 || pThresh < 0) throw InvalidArgument(format_error("pThresh should be between 0 and 1."));
        } else if (o == "no_merge_neutral") {
            noMergeNeutral = true;
        } else if (o == "max_snp_iter") {
            maxSnpIter = integer(opt, arg);
            if (maxSnpIter <= 0)
                throw InvalidArgument(format_error("Maximum SNP segmentation iteration has to be positive."));
        } else if (o == "min_snp_width") {
            minSnpWidth = integer(opt, arg);
            if (minSnpWidth < 2 || minSnpWidth > 5)
                throw InvalidArgument(format_error("Minimum SNP segmentation width has to be between 2 and 5."));
        } else if (o == "tumor_het") {
            tumorHet = arg;
        } else if (o == "num_copyratio_samples") {
            numCopyRatioSamples = integer(opt, arg);
        } else if (o == "num_allelefraction_samples") {
            numAlleleFractionSamples = integer(opt, arg);
        } else if (o == "num_copyratio_burnin") {
            numCopyRatioBurnin = integer(opt, arg);
        } else if (o == "num_allelefraction_burnin") {
            numAlleleFractionBurnin = integer(opt, arg);
        } else if (o == "copyratio_thresh") {
            copyRatioThresh = real(opt, arg);
        } else if (o == "allelefraction_thresh") {
            alleleFractionThresh = real(opt, arg);
        } else if (o == "segment_merging_iter") {
            segmentMergingIter = integer(opt, arg);
        } else if (o == "resample_after_iterations") {
            resampleAfterIterations = integer(opt, arg);
        } else if (o == "read_flag_mask") {
            // The current mask goes in and the new one comes out, so several read_flag_mask
            // options build on each other. kLockedFlagBits names the bits that have to stay set.
            readFlagMask = parseReadFlagMask(readFlagMask, arg, kLockedFlagBits);
        }
    }
}

// Opens the file once just to learn whether it can be read and to report errno, then closes it and
// lets the table reader open it again by path.
void TNcnv::loadTangentNormal(const char* path) {
    // The reader takes a file it cannot open for an empty one.
    FILE* f = fopen(path, "r");
    if (!f) throw InvalidArgument(format_error("Failed to load tangent normal input file %s: %s", path, strerror(errno)));
    fclose(f);
    tangentNormal.reset(new cnv::TargetWeightTable(cnv::readTargetWeights(path, true)));
    // Stored after the load has succeeded; init quotes this path in its errors, and inputFiles
    // lists it when it is not empty.
    tanNormalPath = path;
}

// Runs after the option loop, when optind points at the first argument that is no option. Exactly
// one such argument, the output path, must be left. The checks on the table and the reference let
// init dereference both without testing them again.
void TNcnv::checkOptions(int argc, char** argv) {
    const char* n = name.c_str();
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", n));
    if (rest > 1) throw InvalidArgument(format_error("%s: extra argument after output", n));
    outputPath = argv[optind];
    if (!context->reference) throw InvalidArgument(format_error("%s: missing reference", n));
    // The lack of a read cache is what selects the mode without read input. init, merge, close and
    // the file lists all go by this flag, so it has to be set before any of them runs.
    noReadInput = !context->readCache;
    if (cnv::tncnvDebugLevel) printParameters(stderr);
    if (!context->intervals) throw InvalidArgument(format_error("%s: missing interval list or bed file.", n));
    if (tumorSample.empty() || normalSample.empty())
        throw InvalidArgument(format_error("%s: required to specify tumor and normal sample name.", n));
    if (!tangentNormal) throw InvalidArgument(format_error("%s: missing tangent normal input file", n));
    if (cnvPath.empty()) throw InvalidArgument(format_error("%s: missing CNV variant call input file", n));
}

void TNcnv::printParameters(FILE* out) const {
    // The command line is passed through redact_command_line before it reaches the log; printing
    // context->commandLine directly would bypass that.
    fprintf(out, "cmdline = %s.\n", redact_command_line(context->commandLine).c_str());
    fprintf(out, "tumor_sample = %s.\n", tumorSample.c_str());
    fprintf(out, "normal_sample = %s.\n", normalSample.c_str());
}

// Searches from the end, so with samples A, B, A a search for A gives 2. The index is tested
// before it is decremented, which lets the unsigned counter stop at 0 and makes an empty list
// return -1.
int TNcnv::findSampleColumn(const std::vector<const char*>& samples, const std::string& sample) {
    for (size_t k = samples.size(); k-- > 0;)
        if (sample == samples[k]) return (int)k;
    return -1;
}

// Works in two passes: the first notes the row where each contig's run begins, the second walks
// the contigs and copies each run. Rows on chr2, chr2, chr1 with contigs chr1, chr2 give rows 2,
// 0, 1, so targets keep their table order within a contig. The result holds the table's own
// pointers and must not outlive the targets they point to.
std::vector<const IntervalList::Target*> TNcnv::orderTargets(const std::vector<const IntervalList::Target*>& table,
                                                             const std::vector<Contig>& contigs,
                                                             const std::string& stage, const std::string& path) {
    std::map<std::string, size_t> firstRow;
    for (size_t i = 0; i < table.size(); ++i) {
        // A row on the same contig as the one before it continues a run; only the start of a run
        // is entered in firstRow.
        if (i > 0 && strcmp(table[i]->contig, table[i - 1]->contig) == 0) continue;
        // A later run of a contig would be left out of the model unseen.
        if (!firstRow.emplace(table[i]->contig, i).second)
            throw InvalidArgument(format_error("%s: the targets of contig %s are not consecutive in %s (target %s).",
                                               stage.c_str(), table[i]->contig, path.c_str(), table[i]->name.c_str()));
    }
    std::vector<const IntervalList::Target*> ordered;
    // A contig without targets is skipped, and targets on a contig missing from this list are
    // never reached, which drops them from the result.
    for (const Contig& c : contigs) {
        auto it = firstRow.find(c.name);
        if (it == firstRow.end()) continue;
        for (size_t i = it->second; i < table.size() && strcmp(table[i]->contig, c.name) == 0; ++i)
            ordered.push_back(table[i]);
    }
    return ordered;
}

// The steps build on each other: the tumour column is found, names are checked for duplicates,
// targets are ordered, the table is aligned to that order, and only then are the values and
// segments read. Failures throw InvalidArgument here, before the traversal has spent time on
// reads.
void TNcnv::init() {
    Algo::init();
    const char* n = name.c_str();
    cnv::TargetWeightMatrix& table = *tangentNormal->matrix;
    const int column = findSampleColumn(table.sampleNames, tumorSample);
    if (column < 0)
        throw InvalidArgument(format_error("%s: Tumor sample is not found in the tangent norm input file. (%s, sample %s)",
                                           n, tanNormalPath.c_str(), tumorSample.c_str()));
    // Rows are aligned by name: a second row of a name would be read as zeros.
    std::unordered_set<std::string> names;
    for (const IntervalList::Target* t : table.targets)
        if (!names.insert(t->name).second)
            throw InvalidArgument(
                format_error("%s: target name %s is not unique in %s.", n, t->name.c_str(), tanNormalPath.c_str()));
    // Only named targets say where to count: a region list would count nowhere.
    if (!context->intervals->getTargets(contigTargets))
        throw InvalidArgument(format_error("%s: the interval list names no targets; give a BED or interval-list file.", n));
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    orderedTargets = orderTargets(table.targets, contigs, name, tanNormalPath);
    table.alignRows(orderedTargets);
    // Has to follow alignRows: entry i then belongs to orderedTargets[i], which is the pairing
    // readResultFile is given on the next lines.
    tumorValues = table.getColumn(column);
    try {
        cnvSegments = cnv::Segments::readResultFile(tumorSample, cnvPath.c_str(), orderedTargets, tumorValues.data());
    } catch (const Exception& e) {
        // Wraps the reader's message so that the user sees which file failed; bareError strips its
        // lead so that "Error: " does not turn up in the middle of the line.
        throw InvalidArgument(format_error("Failed to load CNV variant call input file %s: %s", cnvPath.c_str(),
                                           bareError(e).c_str()));
    }
    // The end of the last segment is taken as the number of targets covered. If it is 990 while
    // 1000 targets are ordered, the file belongs to another target list or is cut short, and the
    // run stops. A file without segments counts as 0.
    const int covered = cnvSegments->segments.empty() ? 0 : cnvSegments->segments.back()->end;
    if (covered != (int)orderedTargets.size())
        throw InvalidArgument(
            format_error("Failed to load CNV variant call input file %s: its segments cover %d of the %d targets of %s.",
                         cnvPath.c_str(), covered, (int)orderedTargets.size(), tanNormalPath.c_str()));
    // Without reads the tumour's sites must come from the pileup file. The return also keeps
    // setUpSamples from running, which would dereference the null read cache.
    if (noReadInput) {
        if (tumorHet.empty())
            throw InvalidArgument(
                format_error("Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."));
        tumorHetSites = cnv::readHetSites(tumorHet.c_str());
        return;
    }
    setUpSamples();
}

// Checks that both samples occur in the merged header and then maps read groups to sides, so that
// a read's sample can be told from its group index without comparing names.
void TNcnv::setUpSamples() {
    const ReadFileHeader* header = context->readCache->getHeader();
    bool tumorSeen = false, normalSeen = false;
    for (const char* s : header->getSamples()) {
        tumorSeen = tumorSeen || tumorSample == s;
        normalSeen = normalSeen || normalSample == s;
        if (tumorSeen && normalSeen) break;
    }
    if (!tumorSeen) throw InvalidArgument(format_error("Tumor sample not found in the input BAM file."));
    if (!normalSeen) throw InvalidArgument(format_error("Normal sample not found in the input BAM file."));
    const std::vector<const ReadGroup*>& groups = header->getReadGroups();
    // Starts as 0, neither sample, for all groups. Those skipped below keep that value.
    readGroupSide.assign(groups.size(), 0);
    for (const ReadGroup* rg : groups) {
        // A group without a sample name cannot be assigned, and an index outside the vector would
        // write past its end.
        if (!rg->sm || rg->index < 0 || (size_t)rg->index >= groups.size()) continue;
        // A name equal to both counts as the normal.
        readGroupSide[rg->index] = normalSample == rg->sm ? 1 : tumorSample == rg->sm ? 2 : 0;
    }
}

// Uses find rather than operator[], so a contig without targets yields null and adds no empty
// entry. The pointer leads into contigTargets and holds as long as that entry is in place.
const TNcnv::TargetVector* TNcnv::findContigTargets(const char* contig) const {
    auto it = contigTargets.find(contig);
    return it == contigTargets.end() ? nullptr : &it->second;
}

Algo::Engine* TNcnv::newEngine(const AlgoContext& context_) { return new Engine(context_, this); }

// Takes ownership of the result at once, so it is freed on the early return and also if an insert
// throws.
void TNcnv::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Algo::Result> owned(result);
    if (noReadInput) return;
    // The cast is unchecked and relies on the results coming from this class's own engines. Sites
    // are appended in the order of the merge calls, and that order is kept in the het files and in
    // the model's input.
    Result* r = static_cast<Result*>(result);
    normalHetSites.insert(normalHetSites.end(), r->normalSites.begin(), r->normalSites.end());
    tumorHetSites.insert(tumorHetSites.end(), r->tumorSites.begin(), r->tumorSites.end());
}

// Writes the normal's list and then the tumour's with the same loop; index k picks the path, the
// error text and the list together, so the three arrays must keep the same order.
void TNcnv::writeHetFiles() {
    const std::string paths[2] = {normalHetPath(), tumorHetPath()};
    const char* const createFormats[2] = {"Failed to create normal pileup output file %s: %s",
                                          "Failed to create tumor pileup output file %s: %s"};
    const std::vector<cnv::HetSite>* lists[2] = {&normalHetSites, &tumorHetSites};
    for (int k = 0; k < 2; ++k) {
        std::unique_ptr<FILE, FileCloser> f(fopen(paths[k].c_str(), "w"));
        if (!f) throw InvalidArgument(format_error(createFormats[k], paths[k].c_str(), strerror(errno)));
        // Both files stay registered until both are complete: a run that
        // fails on the second leaves neither.
        registerPartialOutput(paths[k]);
        // Just the normal file gets the column line; the tumour file starts directly with its
        // first site.
        if (k == 0) fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", f.get());
        for (const cnv::HetSite& s : *lists[k])
            fprintf(f.get(), "%s\t%u\t%d\t%d\n", s.contig.c_str(), (unsigned)s.pos + 1, s.refCount, s.altCount);
        // ferror stays set after any failed write, so one test after the loop covers all of them.
        // errno may have changed since that write, hence EIO as the fallback. The file is closed
        // through release, which keeps the deleter from closing it a second time.
        bool bad = ferror(f.get());
        int err = bad ? EIO : 0;
        // The flush of the last buffer usually fails as the writes did and
        // says why.
        if (fclose(f.release()) != 0) {
            bad = true;
            err = errno;
        }
        if (bad)
            throw RuntimeError(
                format_error("%s: Failed to close file %s: %s\n", name.c_str(), paths[k].c_str(), strerror(err)));
    }
    // Reached when both files have been closed without an error. Releasing a path inside the loop
    // would leave the normal file behind if the tumour file then failed.
    for (const std::string& p : paths) releasePartialOutput(p);
}

// The het files are complete before the modelling begins, so they do not depend on its outcome.
void TNcnv::close() {
    if (!noReadInput) writeHetFiles();
    if (cnv::tncnvDebugLevel)
        fprintf(stderr, "Normal het sites: %zu. Tumor het sites: %zu.\n", normalHetSites.size(), tumorHetSites.size());
    modelAllelicCopyNumber();
}

// Segments the tumour's het sites, joins the result with the CNV segments, absorbs small segments,
// then alternates model fits with merging of similar neighbours and writes the outcome. Each stage
// consumes the one before, so the order is fixed. cnvSegments is changed in place when neutral
// segments are merged.
void TNcnv::modelAllelicCopyNumber() {
    const bool debug = cnv::tncnvDebugLevel != 0;
    if (!noMergeNeutral) cnvSegments->mergeNeutralSegments();
    cnv::AllelicFraction& af = allelicFraction;
    af.outputPath = outputPath;
    // The likelihood sums in fixed chunks on the pool: the same bytes at any
    // thread count.
    af.pool = context->pool;
    // The sites have to be in place before they are grouped by contig, and grouping and initialize
    // both come before the segmentation. The assignment copies the list, so tumorHetSites is still
    // there for later readers.
    af.inputSites = tumorHetSites;
    af.groupSitesByContig();
    af.initialize();
    if (debug) fputs("Performing SNP segmentation.\n", stderr);
    af.runSnpSegmentation(maxSnpIter);
    // A borrowed pointer: the segmentation belongs to allelicFraction, and snpSegments dangles
    // once that is replaced or destroyed.
    snpSegments = af.snpSegmentation.get();
    if (debug) {
        fprintf(stderr, "Number of SNP segments: %zu.\n", snpSegments->segments.size());
        fputs("Merging SNP and CNV segments.\n", stderr);
    }
    // Joins the breakpoints of both segmentations. The bounds of the joint segments are refreshed
    // before mergeSmallSegments works on them with minSnpWidth, 3 by default.
    std::vector<cnv::ACNVSegment> joint = cnv::mergeSnpAndCnvSegments(af, *cnvSegments);
    for (cnv::ACNVSegment& r : joint) r.refreshBounds();
    std::vector<cnv::ACNVSegment> initial = cnv::mergeSmallSegments(af, joint, minSnpWidth);
    joint.clear();
    if (debug) {
        fprintf(stderr, "Number of segments after initial merging: %zu.\n", initial.size());
        fputs("Starts merging neighboring similar segments.\n", stderr);
    }
    // Four integers follow each other here, samples and then burn-in, for the copy ratio first and
    // the allele fraction second. The compiler would not notice two of them swapped.
    auto modeller = std::make_unique<cnv::ACNVModeller>(initial, &af, numCopyRatioSamples, numCopyRatioBurnin,
                                                        numAlleleFractionSamples, numAlleleFractionBurnin);
    initial.clear();
    // The merging thresholds are counted in widths of credible intervals, so the model needs a
    // first fit before any segments can be compared.
    modeller->fit();
    // The loop reaches the model only through these callbacks for the segment count, a merging
    // pass and a refit. By default it is given a limit of 2 passes and a refit interval of 1.
    cnv::runMergingLoop(
        segmentMergingIter, resampleAfterIterations, [&] { return modeller->segmentCount(); },
        [&] { modeller->mergeSimilarSegments(copyRatioThresh, alleleFractionThresh); }, [&] { modeller->fit(); },
        debug);
    modeller->writeResults(outputPath, tumorSample);
    // Read after the merging loop, so that its refits are counted along with the first fit.
    modelFits = modeller->fits;
    if (debug) fprintf(stderr, "Model fits: %d.\n", modelFits);
}

void TNcnv::outputFiles(std::vector<std::string>& out) const {
    if (!noReadInput) {
        out.push_back(normalHetPath());
        out.push_back(tumorHetPath());
    }
    for (const char* suffix : {".seg", ".af.param", ".cr.param"}) out.push_back(outputPath + suffix);
}

// Lists just the files that the run reads: a tumor_het path given together with read input is not
// opened by init, so it is left out. Empty paths are skipped.
void TNcnv::inputFiles(std::vector<std::string>& in) const {
    if (!tanNormalPath.empty()) in.push_back(tanNormalPath);
    if (!cnvPath.empty()) in.push_back(cnvPath);
    if (noReadInput && !tumorHet.empty()) in.push_back(tumorHet);
}
