/*
 * Counts reference, alternate and other bases of a tumour, and of a normal if one is named, at
 * population SNVs, then estimates contamination from the counts. The constructor parses options
 * and checks inputs, or loads partial files in a merge run; init() opens the outputs.
 * Engine::exec() turns population records into sites and passes reads to pileup(), done() gives up
 * the collected records and merge() appends them to the algorithm's vectors. close() relies on
 * init() having opened out_: it writes the pileup tables, then either a partial file for a sharded
 * run or the estimate.
 */
#include "algo/onco/ContaminationModel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <map>

#include "algo/OptionTable.h"
#include "algo/onco/ContaminationTables.h"
#include "base/ErrorFormat.h"
#include "base/PartialOutput.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/filters/ReadFlagFilter.h"

ERROR_FORMATS("%s: Invalid %s value %s.\n", "%s: %s value %s is %s.\n",
              "%s: max_af %g has to be larger than min_af %g\n", "%s: Missing reference",
              "%s: Missing reference and bam input", "%s: Missing bam input", "Failed to write file %s: %s\n",
              "Failed to close file %s: %s\n", "%s: Failed to read the reference of %s at %u-%u\n");

static TemplateAlgoBuilder<ContaminationModel> contaminationModelBuilder("ContaminationModel", "TNhaplotyper");

namespace {

// Options whose third field is 0 are told apart by their index in this table, while vcf shares the
// code 'v' with its short form. The row with a null name ends the table.
const OptionTable::Entry kContaminationModelOptions[] = {
    {"min_base_qual", 1, 0, nullptr},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 50)"},
    {"vcf", 1, 'v', "Common population variant VCF file"},
    {"min_af", 1, 0, "Minimum population allele frequency (default: 0.01)"},
    {"max_af", 1, 0, "Maximum population allele frequency (default: 0.2)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name. If not set, tumor-only mode is used"},
    {"min_depth", 1, 0, nullptr},
    {"tumor_pileup", 1, 0, nullptr},
    {"normal_pileup", 1, 0, nullptr},
    {"tumor_segments", 1, 0, "Output minor allele frequency segmentation file"},
    {"read_flag_mask", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Unmapped, secondary, QC-failed, duplicate, supplementary and the seven
// read-status bits; the unmapped and QC-failed bits and the status bits
// cannot be let in.
constexpr uint32_t kModelDefaultMask = 0x7f0f04;
// The default mask has 0xd00 on top of this one: the secondary (0x100), duplicate (0x400) and
// supplementary (0x800) bits.
constexpr uint32_t kModelFixedMask = 0x7f0204;

// The path is registered as partial output after the open succeeds, so a path that could not be
// opened is not registered. finishFile() releases it once the file has closed without error.
FILE* openText(const std::string& algo, const std::string& path, const char* mode) {
    FILE* fp = fopen(path.c_str(), mode);
    if (!fp) throw InvalidArgument(algo + ": cannot open file " + path + ", " + strerror(errno));
    registerPartialOutput(path);
    return fp;
}

}  // namespace

ContaminationModel::ContaminationModel(AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argv[0]), readFlagMask(kModelDefaultMask) {
    OptionTable table(kContaminationModelOptions);
    // After a usage-only call nothing is parsed, so output stays empty, outputFiles() lists
    // nothing and the checks below are skipped.
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output_contamination.tsv\n\n",
                  &table))
        return;
    parseOptions(argc, argv);
    // Traversal runs, sharded or not, need samples, a VCF, a reference and reads. A non-traversal
    // run has partial files as its input and goes to the else branch.
    if (ctx.mode != kModeNonTraversal) {
        if (tumorSample.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
        if (vcfPath.empty()) throw InvalidArgument(name + ": Germline population vcf (--vcf or -v) is required.");
        // Written as a negated less-than so that equal bounds are refused as well: exec() keeps
        // frequencies strictly between the two, and equal bounds would leave no site.
        if (!(minAf < maxAf))
            throw InvalidArgument(
                format_error("%s: max_af %g has to be larger than min_af %g\n", name.c_str(), maxAf, minAf));
        if (mergeMode) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        if (!ctx.reference)
            throw InvalidArgument(ctx.readCache ? format_error("%s: Missing reference", name.c_str())
                                                : format_error("%s: Missing reference and bam input", name.c_str()));
        if (!ctx.readCache) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));
        bool tumorFound = false, normalFound = false;
        // A read group without a sample name compares as an empty string, which cannot match
        // because both names are non-empty when compared. The tumour is tested first, so giving
        // the same name for both samples leaves normalFound false and ends in the normal-sample
        // error below.
        for (const ReadGroup* rg : ctx.readCache->getHeader()->getReadGroups()) {
            const char* sm = rg->sm ? rg->sm : "";
            if (tumorSample == sm)
                tumorFound = true;
            else if (!normalSample.empty() && normalSample == sm)
                normalFound = true;
        }
        if (!tumorFound) throw InvalidArgument(name + ": Tumor sample name not found: " + tumorSample + ".");
        if (!normalSample.empty() && !normalFound)
            throw InvalidArgument(name + ": Normal sample name not found: " + normalSample + ".");
        vcf.reset(new VCFCache(vcfPath.c_str(), GenomeIndex::Param()));
        VCFHeader header;
        vcf->readHeader(header);
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        ctx.reference->getContigs(contigs, index);
        if (!checkHeaderContigs(*vcf, header, contigs, index, false))
            throw InvalidArgument(name + ": contigs in vcf " + vcfPath + " are not compatible with the reference");
        // Checked up front because exec() silently skips records without a usable AF value; a VCF
        // lacking the field would otherwise give a run with no sites instead of an error.
        if (!header.findItem("INFO", "AF"))
            throw InvalidArgument(name + ": Population VCF file  " + vcfPath + " does not contain AF INFO field.");
    } else {
        if (!mergeMode) throw InvalidArgument(name + ": --merge is missing");
        if (partials.empty()) throw InvalidArgument(name + ": No partial files to merge");
        readPartials();
    }
}

void ContaminationModel::init() {
    Algo::init();
    // Only once every check has passed, the driver's check that no output
    // names an input included, may an existing output be replaced.
    openOutputs();
}

ContaminationModel::~ContaminationModel() {
    if (out_) fclose(out_);
    if (segOut_) fclose(segOut_);
}

void ContaminationModel::parseOptions(int argc, char** argv) {
    OptionTable table(kContaminationModelOptions);
    // An upper bound of INT_MAX is passed as a null pointer, meaning no upper limit. EINVAL
    // reports text that is not a number, ERANGE a number outside the limits, and the latter
    // message includes the permitted range.
    auto intOption = [&](const char* opt, const char* arg, int lo, int hi, int& value) {
        const int rc = parse_int_range(arg, &lo, hi == INT_MAX ? nullptr : &hi, &value);
        if (rc == EINVAL) throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", name.c_str(), opt, arg));
        if (rc == ERANGE)
            throw InvalidArgument(format_error("%s: %s value %s is %s.\n", name.c_str(), opt, arg,
                                               range_text<int>(lo, hi).c_str()));
    };
    auto realOption = [&](const char* opt, const char* arg, double& value) {
        const int rc = str_to_double_range(arg, 0.0, 1.0, &value);
        if (rc == 22) throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", name.c_str(), opt, arg));
        if (rc == 34)
            throw InvalidArgument(format_error("%s: %s value %s is %s.\n", name.c_str(), opt, arg,
                                               range_text<double>(0.0, 1.0).c_str()));
    };
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // A long option with code 0 is named through its table index and 'v' is mapped to vcf by
        // hand, so -v and --vcf reach the same branch. Any other code leaves opt null and is
        // rejected.
        const char* opt = c == 'v' ? "vcf" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(name + ": unknown option");
        const char* arg = optarg ? optarg : "";
        if (!strcmp(opt, "min_base_qual")) {
            intOption(opt, arg, 0, 255, minBaseQual);
        } else if (!strcmp(opt, "min_map_qual")) {
            intOption(opt, arg, 0, 255, minMapQual);
        } else if (!strcmp(opt, "vcf")) {
            vcfPath = arg;
        } else if (!strcmp(opt, "min_af")) {
            realOption(opt, arg, minAf);
        } else if (!strcmp(opt, "max_af")) {
            realOption(opt, arg, maxAf);
        } else if (!strcmp(opt, "tumor_sample")) {
            tumorSample = arg;
        } else if (!strcmp(opt, "normal_sample")) {
            normalSample = arg;
        } else if (!strcmp(opt, "min_depth")) {
            intOption(opt, arg, 0, INT_MAX, minDepth);
        } else if (!strcmp(opt, "tumor_pileup")) {
            tumorPileup = arg;
        } else if (!strcmp(opt, "normal_pileup")) {
            normalPileup = arg;
        } else if (!strcmp(opt, "tumor_segments")) {
            tumorSegments = arg;
        } else if (!strcmp(opt, "read_flag_mask")) {
            // The mask so far is passed in together with the fixed bits, so a second
            // --read_flag_mask works on the result of the first rather than on the default.
            readFlagMask = parseReadFlagMask(readFlagMask, arg, kModelFixedMask);
        } else if (!strcmp(opt, "merge")) {
            mergeMode = true;
        } else {
            throw InvalidArgument(name + ": unknown option");
        }
    }
    // The first argument left after the options is the output and the rest are partial files. With
    // --merge, "out.tsv a b" gives output out.tsv and partials a and b; without it, the two extra
    // names are an error.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(name + ": missing output file");
    if (rest > 1 && !mergeMode) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    for (int i = optind + 1; i < argc; ++i) partials.push_back(argv[i]);
    modes |= 1 << kModeTraversal | 1 << kModeShardedTraversal | 1 << kModeNonTraversal;
}

// Joins the partial files in command-line order. The first file sets the sample names, replacing a
// --tumor_sample value, and later files must agree with it both on the names and on whether a
// normal is present, since their records end up in the same two vectors.
void ContaminationModel::readPartials() {
    bool first = true;
    bool hasNormal = false;
    for (const std::string& path : partials) {
        contamination_tables::Partial p = contamination_tables::readPartial(name, path);
        if (first) {
            tumorSample = p.tumor;
        } else if (p.tumor != tumorSample) {
            throw InvalidArgument(name + ": " + path + " has inconsistent tumor sample name.");
        }
        if (!first && p.hasNormal != hasNormal)
            throw InvalidArgument(name + ": " + path + " has inconsistent normal sample.");
        if (p.hasNormal) {
            if (first)
                normalSample = p.normal;
            else if (p.normal != normalSample)
                throw InvalidArgument(name + ": " + path + " has inconsistent normal sample name.");
        }
        hasNormal = p.hasNormal;
        first = false;
        // Records are moved rather than copied; p is discarded at the end of this iteration, so
        // its emptied records are not read again.
        tumorRecords.insert(tumorRecords.end(), std::make_move_iterator(p.tumorRecords.begin()),
                            std::make_move_iterator(p.tumorRecords.end()));
        normalRecords.insert(normalRecords.end(), std::make_move_iterator(p.normalRecords.begin()),
                             std::make_move_iterator(p.normalRecords.end()));
    }
}

void ContaminationModel::openOutputs() {
    // A sharded run stores binary counts in the main output and returns before the segment file is
    // opened, so segOut_ stays null and outputFiles() leaves that path out too.
    if (context->mode == kModeShardedTraversal) {
        out_ = openText(name, output, "wb");
        return;
    }
    if (!tumorSegments.empty()) segOut_ = openText(name, tumorSegments, "w");
    out_ = openText(name, output, "w");
}

// Must name the same paths that openOutputs() and writePileups() open, because the check that no
// output names an input relies on this list. A normal pileup therefore counts only when a normal
// sample is set.
void ContaminationModel::outputFiles(std::vector<std::string>& out) const {
    if (output.empty()) return;
    out.push_back(output);
    // A sharded run writes the pileup tables but no segment table.
    if (!tumorSegments.empty() && context->mode != kModeShardedTraversal) out.push_back(tumorSegments);
    if (!tumorPileup.empty()) out.push_back(tumorPileup);
    if (!normalPileup.empty() && !normalSample.empty()) out.push_back(normalPileup);
}

void ContaminationModel::inputFiles(std::vector<std::string>& in) const {
    if (!vcfPath.empty() && context->mode != kModeNonTraversal) in.push_back(vcfPath);
    in.insert(in.end(), partials.begin(), partials.end());
}

// Takes ownership of the result that Engine::done() released: its records are moved into the
// algorithm's vectors and the emptied object is deleted here.
void ContaminationModel::merge(const Shard&, Algo::Result* result) {
    Result* r = static_cast<Result*>(result);
    tumorRecords.insert(tumorRecords.end(), std::make_move_iterator(r->tumor.begin()),
                        std::make_move_iterator(r->tumor.end()));
    normalRecords.insert(normalRecords.end(), std::make_move_iterator(r->normal.begin()),
                         std::make_move_iterator(r->normal.end()));
    delete r;
}

Algo::Engine* ContaminationModel::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

void ContaminationModel::finishFile(FILE*& fp, const std::string& path) {
    // The stream's error flag and errno have to be read before fclose(), which ends the stream and
    // may overwrite errno. An earlier write error thus still fails the run even if closing
    // succeeds.
    const bool bad = ferror(fp);
    const int err = errno;
    if (fclose(fp) != 0 || bad) {
        // Cleared before throwing so that the destructor does not close the same stream again. The
        // path also stays registered as partial output, since the release below is not reached.
        fp = nullptr;
        throw RuntimeError(
            format_error("Failed to close file %s: %s\n", path.c_str(), strerror(bad && err ? err : errno ? errno : EIO)));
    }
    fp = nullptr;
    releasePartialOutput(path);
}

void ContaminationModel::writePileups() {
    // After a traversal the vectors also hold sites that no read touched, and these are left out
    // of the table. Records loaded from partial files were already reduced to covered ones when
    // written.
    const bool coveredOnly = context->mode != kModeNonTraversal;
    auto write = [&](const std::string& path, const std::string& sample, const std::vector<PileupRecord>& recs) {
        FILE* fp = openText(name, path, "w");
        contamination_tables::writePileupTable(fp, sample, recs, coveredOnly);
        finishFile(fp, path);
    };
    if (!tumorPileup.empty()) write(tumorPileup, tumorSample, tumorRecords);
    if (!normalSample.empty() && !normalPileup.empty()) write(normalPileup, normalSample, normalRecords);
}

void ContaminationModel::close() {
    if (!out_) return;
    // Has to come first: the sharded branch swaps the record vectors away and the other branch
    // passes them through the depth filter, while the pileup tables should show the counts as
    // gathered.
    writePileups();
    if (context->mode == kModeShardedTraversal) {
        contamination_tables::Partial p;
        p.tumor = tumorSample;
        p.hasNormal = !normalSample.empty();
        p.normal = normalSample;
        p.tumorRecords.swap(tumorRecords);
        p.normalRecords.swap(normalRecords);
        // Flushing here brings out write errors still hidden in the stdio buffer, so they are
        // reported as a failed write. The stream is closed and nulled before the throw to keep the
        // destructor from closing it twice.
        if (!contamination_tables::writePartial(out_, p) || fflush(out_) != 0) {
            const int err = errno ? errno : EIO;
            fclose(out_);
            out_ = nullptr;
            throw RuntimeError(format_error("Failed to write file %s: %s\n", output.c_str(), strerror(err)));
        }
        finishFile(out_, output);
        return;
    }
    filterContaminationRecordsByDepth(tumorRecords, minDepth, meanDepthFactor, medianDepthFactor);
    filterContaminationRecordsByDepth(normalRecords, minDepth, meanDepthFactor, medianDepthFactor);
    Contamination tumor(tumorRecords);
    // Fitting is skipped for an empty record set, here and for the normal below.
    if (!tumor.records.empty()) tumor.fit();
    std::unique_ptr<Contamination> normal;
    const Contamination* measuring = &tumor;
    // With a normal, the contamination is computed on the normal's object with the tumour passed
    // in, and measuring points there. In tumour-only mode the tumour plays both parts.
    if (!normalSample.empty()) {
        normal.reset(new Contamination(normalRecords));
        if (!normal->records.empty()) normal->fit();
        normal->computeContamination(tumor);
        measuring = normal.get();
    } else {
        tumor.computeContamination(tumor);
    }
    // Without tumour records and without a normal there is nothing to estimate from, so the table
    // gets a contamination of 0 with an error of 1.
    if (tumor.records.empty() && normalSample.empty())
        contamination_tables::writeContaminationTable(out_, tumorSample, 0, 1);
    else
        contamination_tables::writeContaminationTable(out_, tumorSample, measuring->contamination, measuring->error);
    // Segments come from the tumour's own fit even when a normal supplied the contamination value.
    if (segOut_) {
        contamination_tables::writeSegmentTable(segOut_, tumorSample, tumor);
        finishFile(segOut_, tumorSegments);
    }
    finishFile(out_, output);
}

// ---------------------------------------------------------------------------

ContaminationModel::Engine::Engine(const AlgoContext& ctx, ContaminationModel* algo_) : Algo::Engine(ctx, algo_) {
    samples_ = algo_->normalSample.empty() ? 1 : 2;
    if (ctx.readCache) {
        for (const ReadGroup* rg : ctx.readCache->getHeader()->getReadGroups()) {
            if (rg->index < 0) continue;
            // Indices may arrive in any order or with gaps, so the table grows on demand and fills
            // new slots with -1, the mark for reads to ignore. If the first group has index 3,
            // slots 0 to 2 start as -1.
            if ((size_t)rg->index >= sampleOfGroup_.size()) sampleOfGroup_.resize(rg->index + 1, -1);
            const char* sm = rg->sm ? rg->sm : "";
            sampleOfGroup_[rg->index] = algo_->tumorSample == sm ? 0 : samples_ == 2 && algo_->normalSample == sm ? 1 : -1;
        }
    }
    // The engine gets its own VCFCache built from the algorithm's, since init() and exec() set its
    // contig and advance it.
    if (algo_->vcf) vcf_.reset(new VCFCache(*algo_->vcf));
}

ContaminationModel::Engine::~Engine() {}

void ContaminationModel::Engine::init() {
    Algo::Engine::init();
    if (vcf_) vcf_->setContig(context->shard.contig);
    if (!result_) result_.reset(new Result);
}

// Gives up ownership of the result, so the following init() has to create a new one. An empty
// result is returned if none exists, which spares merge() a null pointer.
Algo::Result* ContaminationModel::Engine::done() {
    if (!result_) result_.reset(new Result);
    return result_.release();
}

void ContaminationModel::Engine::exec(Locus begin, Locus end_) {
    static TimerStats* fetchRefTimer = TimerStats::lookup("fetch_ref");
    static TimerStats* fetchVcfTimer = TimerStats::lookup("fetch_vcf");
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* pileupTimer = TimerStats::lookup("build_pileup");
    ContaminationModel* s = stage();
    // Moving start on lets the driver free the reads behind this step;
    // otherwise a shard's reads all stay loaded until its end.
    start = end_;
    if (!context->readCache || !context->reference || !vcf_) return;
    const char* contig = context->shard.contig;
    Locus stepEnd = end_;
    {
        ScopedTimer t(fetchRefTimer);
        // One base is requested on both sides of the step, except to the left of position 0, where
        // begin - 1 would fall off the contig.
        const Locus from = begin > 0 ? begin - 1 : 0;
        ref_.resize(size_t(end_ + 1 - from));
        const int got = context->reference->fetch(contig, from, end_ + 1, ref_.data());
        if (got < 0)
            throw RuntimeError(format_error("%s: Failed to read the reference of %s at %u-%u\n", s->name.c_str(),
                                            contig, from, end_ + 1));
        if (got == 0) return;
        // A short fetch marks the end of the contig and shortens the step. For begin 1000 and end
        // 2000, from is 999 and 1002 bases are requested; if 501 arrive, the step ends at 999 +
        // 501 = 1500.
        stepEnd = std::min<Locus>(end_, from + Locus(got));
    }
    if (stepEnd <= begin) return;
    // Reads first: a step without reads needs no population records.
    {
        ScopedTimer t(fetchTimer);
        context->readCache->fetch(begin, stepEnd, s->readFlagMask, fetched_);
    }
    if (fetched_.empty()) return;
    std::vector<const VCFCache::Event*> events;
    {
        ScopedTimer t(fetchVcfTimer);
        vcf_->advance(begin, stepEnd);
        vcf_->fetch(begin, stepEnd, events);
    }
    sites_.clear();
    for (size_t i = 0; i < events.size(); ++i) {
        const VCFCache::Event& ev = *events[i];
        // A position with more than one record is dropped altogether, as its counts could not be
        // assigned to one alternate allele. With events at 100, 100 and 105 only 105 goes on.
        // Testing neighbours before the other filters lets an indel record also rule out an SNV at
        // its position.
        if ((i > 0 && events[i - 1]->pos == ev.pos) || (i + 1 < events.size() && events[i + 1]->pos == ev.pos)) continue;
        // The half-open range gives a site on the boundary between two steps to the later one, so
        // it is not recorded twice.
        if (Locus(ev.pos) < begin || Locus(ev.pos) >= stepEnd) continue;
        // The distance between the ALT and QUAL offsets, less the separating tab, is the length of
        // ALT: offsets 20 and 22 give 1. A list such as "A,C" has length 3 and is dropped along
        // with indels.
        if (ev.refLength() != 1 || ev.oqual - ev.oalt - 1 != 1) continue;
        // The INFO key AF itself: keys that merely end in AF (MAF, NFE_AF)
        // carry other frequencies.
        bool found = false;
        double af = 0;
        for (VcfFieldIterator it(ev, -1); it.index >= 0; it.next()) {
            if (it.keyLength == 2 && !strncmp(it.key, "AF", 2)) {
                // Copied because the value is delimited by a length, while strtod() needs a
                // terminated string. A missing value such as "." converts nothing, leaves found
                // false and drops the site.
                std::string v(it.value, size_t(it.valueLength));
                char* e = nullptr;
                af = strtod(v.c_str(), &e);
                found = e != v.c_str();
                break;
            }
        }
        // Both limits are exclusive: with the defaults 0.05 passes and 0.2 does not. The negated
        // form also drops a NaN, for which both comparisons are false.
        if (!found || !(af > s->minAf && af < s->maxAf)) continue;
        sites_.push_back({Locus(ev.pos), ev.ref()[0], ev.alt()[0], af, {nullptr, nullptr}});
    }
    if (sites_.empty()) {
        context->readCache->giveBack(fetched_);
        return;
    }
    // pileup() does a binary search on the sites and then walks them forward, so they must be in
    // ascending order. Sorting also has to precede the record setup, which pairs sites and records
    // by index.
    std::sort(sites_.begin(), sites_.end(), [](const Site& a, const Site& b) { return a.pos < b.pos; });
    // Sized in full before pointers to its elements are stored in the sites; growing it later
    // could leave them dangling. Records are interleaved by sample: with two samples, site 2 has
    // its tumour record at 4 and its normal record at 5.
    stepRecords_.assign(sites_.size() * samples_, PileupRecord());
    for (size_t i = 0; i < sites_.size(); ++i) {
        for (int k = 0; k < samples_; ++k) {
            PileupRecord& r = stepRecords_[i * samples_ + k];
            r.contig = contig;
            r.position = sites_[i].pos;
            r.allele_frequency = sites_[i].af;
            sites_[i].rec[k] = &r;
        }
    }
    {
        ScopedTimer t(pileupTimer);
        for (Read* r : fetched_) {
            // Reads without a usable read group, or from a sample that is neither tumour nor
            // normal, are left uncounted.
            if (!r->rg || r->rg->index < 0 || (size_t)r->rg->index >= sampleOfGroup_.size()) continue;
            const int sample = sampleOfGroup_[r->rg->index];
            if (sample < 0) continue;
            pileup(*r, sample, begin, stepEnd);
        }
    }
    context->readCache->giveBack(fetched_);
    // Sites go into the result even without any counts, so in a run with a normal both vectors
    // receive the same positions in the same order. Uncovered ones are left out when tables or
    // partial files are written.
    for (size_t i = 0; i < sites_.size(); ++i) {
        result_->tumor.push_back(std::move(stepRecords_[i * samples_]));
        if (samples_ == 2) result_->normal.push_back(std::move(stepRecords_[i * samples_ + 1]));
    }
}

// Adds one read to the records of the sites it spans. The cheap overlap test comes first, so that
// a read with no site in reach skips clipping and the alignment walk.
void ContaminationModel::Engine::pileup(const Read& r, int sample, Locus begin, Locus end_) {
    const ContaminationModel* s = static_cast<const ContaminationModel*>(algo);
    const Locus lo = std::max(r.pos, begin), hi = std::min(r.end, end_);
    auto first = std::lower_bound(sites_.begin(), sites_.end(), lo, [](const Site& a, Locus p) { return a.pos < p; });
    if (first == sites_.end() || first->pos >= hi) return;
    int64_t wb = begin, we = end_;
    r.fragmentClip(wb, we, 100);
    // Clipping can leave nothing of the window, in which case the read adds no counts in this
    // step.
    if (wb >= we) return;
    const char* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    const bool lowMapq = r.mapq < s->minMapQual;
    Read::AlignIter it;
    r.initAlignIter(it, Locus(wb), Locus(we), Read::SNP | Read::DEL);
    auto site = first;
    while (r.nextAlignIter(it)) {
        while (site != sites_.end() && site->pos < it.rbeg) ++site;
        if (site == sites_.end()) break;
        for (auto x = site; x != sites_.end() && x->pos < it.rend; ++x) {
            PileupRecord& rec = *x->rec[sample];
            // Low mapping quality and deletions are recorded as filtered instead of being ignored.
            // This must precede the offset calculation, since a deletion has no read base at the
            // site.
            if (lowMapq || it.type == Read::DEL) {
                ++rec.filtered_count;
                continue;
            }
            // Turns a reference position into an index into the read: with qbeg 30, rbeg 1000 and
            // a site at 1012 the base is number 42.
            const int off = it.qbeg + int(x->pos - it.rbeg);
            // A base below the quality limit is counted nowhere, not even as filtered, and the
            // same holds for an N that matches neither allele.
            if (quals && quals[off] < s->minBaseQual) continue;
            const char b = bases[off];
            if (b == x->ref)
                ++rec.ref_count;
            else if (b == x->alt)
                ++rec.alt_count;
            else if (b != 'N')
                ++rec.other_alt_count;
        }
    }
}
