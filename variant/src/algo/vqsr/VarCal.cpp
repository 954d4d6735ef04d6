/*
 * Reads the options of the VarCal stage, opens its VCF inputs and turns their records into
 * labelled datums, shard by shard. The constructor parses the command line and seeds the
 * generator, init opens the caches, and each engine copies them for its own shard. An engine's
 * exec collects calls, indexes them by position and labels them from the resources; done hands
 * them over, merge keeps them per shard and gatherData joins them into one list. A resource can
 * only label datums that already exist, so within a step collection comes before labelling.
 */
#include "algo/vqsr/VarCal.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <strings.h>
#include <unistd.h>

#include "algo/OptionTable.h"
#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "base/Redact.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"

// The formats passed to format_error below are listed here word for word, so an edit to one
// belongs in both places.
ERROR_FORMATS("%s: %s val %s is %s\n", "%s: Invalid %s value %s\n", "%s: Missing reference",
              "%s: prior_counts %d must be bigger than number of annotations %d. Please increase prior_counts.\n");

static TemplateAlgoBuilder<VarCal> varCalBuilder("VarCal", "VarCal");

namespace {

Logger logger("VarCal");

// Rows hold the name, whether an argument follows, the short code and the help text. Only vcf has
// a short code; parseOptions gets 0 for the others and finds their names by row index. A new row
// also needs a branch in parseOptions, or using it ends in the unknown option error.
const OptionTable::Entry kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, "truth sensitivity level (default: [90,99,99.9,100])"},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", 1, 0, "random seed"},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, "Maximum of VBEM iterations (default: 150)"},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot data output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Converts one option's text and turns a failure into an InvalidArgument naming the stage, the
// option and the text. It only refers to its strings, so it must not outlive the loop turn of
// parseOptions that made it.
struct OptionReader {
    const std::string& stage;
    const char* option;
    const char* text;

    [[noreturn]] void invalid() const {
        throw InvalidArgument(format_error("%s: Invalid %s value %s\n", stage.c_str(), option, text));
    }
    [[noreturn]] void outOfRange(const std::string& range) const {
        throw InvalidArgument(format_error("%s: %s val %s is %s\n", stage.c_str(), option, text, range.c_str()));
    }
    // Without arguments the whole int range is allowed. Text that is no integer ends in the
    // invalid message, while a value outside the bounds, such as 0 for --max_gaussians with its
    // lower bound of 1, is reported together with the range.
    int32_t integer(int lo = INT_MIN, int hi = INT_MAX) const {
        int v = 0;
        const int rc = parse_int_range(text, &lo, &hi, &v);
        if (rc == EINVAL) invalid();
        if (rc == ERANGE) outOfRange(range_text<int>(lo, hi));
        return v;
    }
    double number(double lo = -DBL_MAX, double hi = DBL_MAX) const {
        double v = 0;
        // The codes 22 and 34 tested below are EINVAL and ERANGE on Linux, the same split as in
        // integer.
        const int rc = str_to_double_range(text, lo, hi, &v);
        if (rc == 22) invalid();
        if (rc == 34) outOfRange(range_text<double>(lo, hi));
        return v;
    }
};

// A seed from the system's entropy, as a sign-extended 32-bit value.
int64_t urandomSeed() {
    // Starts at zero so that bytes which cannot be read leave a defined value.
    int32_t v = 0;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&v);
    size_t got = 0;
    const int fd = open("/dev/urandom", O_RDONLY);
    if (fd >= 0) {
        while (got < sizeof v) {
            // read may deliver fewer bytes than asked for, so each turn continues after the bytes
            // already held; end of file or an error ends the loop.
            const ssize_t n = read(fd, bytes + got, sizeof v - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        ::close(fd);
    }
    // A failure is reported on stderr but does not stop the run.
    if (got < sizeof v) perror("/dev/urandom");
    return int64_t(v);
}

}  // namespace

VarCal::VarCal(AlgoContext& context_, int argc, char** argv) : Algo(context_, argv[0]) {
    OptionTable table(kOptions);
    // In the usage case the constructor ends here with no option parsed and no generator made,
    // which is why init has an early exit for usage mode.
    if (usageOnly("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                  "         --resource resource.vcf --resource_param resource_params \\\n"
                  "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                  "         --tranches_file tranches_file [algo_options] recal.vcf\n\n",
                  &table))
        return;
    modes = 1 << kModeTraversal;
    // Taken before parseOptions, so the recorded text shows the arguments as they came in,
    // whatever parsing does to argv.
    std::string text = context_.commandLine + " --algo";
    for (int i = 0; i < argc; ++i) text += std::string(" ") + argv[i];
    // Resource paths may carry credentials; a quote in an argument must not
    // end the header's quoted value.
    commandLine = quoted_command_line(text);
    parseOptions(argc, argv);

    // parseOptions has checked that exactly one argument is left after the options, so this index
    // is valid.
    output = argv[optind];
    context_.reference->getContigs(contigs, contigIndex);
    // Zero asks for a random seed. The drawn value is logged so that a later run can repeat this
    // one by passing it to --srand.
    if (seed == 0) {
        seed = urandomSeed();
        logger.info("--srand 0: drew the seed %ld", long(seed));
    }
    rng.reset(new JavaUtil::Random(seed));
    // Discards the first 801 draws. Another count would shift all later random numbers and so
    // change the results for a given seed.
    for (int i = 0; i < 801; ++i) rng->next(32);
}

// Fills the members from the options, then checks what depends on several of them. The checks come
// after the loop because options may be given in any order, apart from --resource and its
// --resource_param.
void VarCal::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    const std::string& n = name;
    // True between a --resource and its --resource_param. A second --resource, a parameter without
    // a resource, or the end of the options while this is set is an error, so every path in
    // resources has its own parameter text.
    bool waiting = false;
    std::string waitingPath;
    auto needFollow = [&] { return InvalidArgument(n + ": --resource_param need follow --resource"); };
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 'v' ? "vcf" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(n + ": unknown option");
        const char* arg = optarg ? optarg : "";
        const OptionReader r{n, opt, arg};
        const std::string o = opt;
        if (o == "vcf") {
            inputVcf = arg;
            if (!checkVcfFileContigs(context->reference, arg, true))
                throw InvalidArgument(n + ": Contigs in vcf " + arg + " are not compatible with reference");
        } else if (o == "resource") {
            if (waiting) throw needFollow();
            if (!checkVcfFileContigs(context->reference, arg, false))
                throw InvalidArgument(n + ": Contigs in vcf " + arg + " are not compatible with reference");
            waiting = true;
            waitingPath = arg;
        } else if (o == "resource_param") {
            if (!waiting) throw needFollow();
            resources.emplace_back(waitingPath, arg);
            waiting = false;
        } else if (o == "annotation") {
            if (std::find(annotations.begin(), annotations.end(), arg) != annotations.end())
                throw InvalidArgument(n + ": --annotation " + arg + " duplicated");
            // The order given here is the order of the values in each datum's x. A repeated name
            // is refused above, as it would fill two positions with the same value.
            annotations.push_back(arg);
        } else if (o == "ignore_input_filters") {
            std::string s = arg;
            for (size_t p = 0;;) {
                const size_t e = s.find(',', p);
                const std::string piece = s.substr(p, e == std::string::npos ? std::string::npos : e - p);
                // "." is dropped because passesFilters accepts it anyway; an empty piece, as in
                // "a,,b", is harmless for the same reason. Repeated options add to the set.
                if (piece != ".") ignoredFilters.insert(piece);
                if (e == std::string::npos) break;
                p = e + 1;
            }
        } else if (o == "tranche") {
            tranches.push_back(r.number(0.0, 100.0));
        } else if (o == "srand") {
            char* end = nullptr;
            // strtoll sets errno only on failure, so an older value has to be cleared first. Base
            // 0 also takes hexadecimal and octal text: 0x1F is 31 and 010 is 8.
            errno = 0;
            const long long v = strtoll(arg, &end, 0);
            if (end == arg) r.invalid();
            if (errno) throw InvalidArgument(format_error("%s: %s val %s is %s\n", n.c_str(), opt, arg, "out of range"));
            seed = int64_t(v);
        } else if (o == "consistent") {
            param.consistent = 1;
        } else if (o == "var_type") {
            if (!strcasecmp(arg, "SNP"))
                varType = kVarTypeSNP;
            else if (!strcasecmp(arg, "INDEL"))
                varType = kVarTypeINDEL;
            else if (!strcasecmp(arg, "BOTH"))
                varType = kVarTypeBOTH;
            else
                r.invalid();
            varTypeText = arg;
        } else if (o == "all_poly") {
            if (str_to_bool(arg, &allPoly)) r.invalid();
        } else if (o == "aggregate_data") {
            aggregatePaths.push_back(arg);
        } else if (o == "max_gaussians") {
            // The lower bound of 1 keeps negative values free to mean "not given" in the default
            // chosen after the loop.
            param.max_gaussians = r.integer(1);
        } else if (o == "max_neg_gaussians") {
            param.max_neg_gaussians = r.integer(1);
        } else if (o == "partsize") {
            param.partsize = r.integer(1);
        } else if (o == "shrinkage") {
            param.shrinkage = r.number();
        } else if (o == "dirichlet") {
            param.dirichlet = r.number();
        } else if (o == "prior_counts") {
            param.prior_counts = r.number();
        } else if (o == "max_mq") {
            param.max_mq = r.number(0.0);
        } else if (o == "kmeans_iter") {
            param.kmeans_iter = r.integer();
        } else if (o == "max_iter") {
            param.max_iter = r.integer();
        } else if (o == "min_iter") {
            param.min_iter = r.integer();
        } else if (o == "min_training_variants") {
            param.min_training_variants = r.integer();
        } else if (o == "std_thresh") {
            param.std_thresh = r.number(0.0);
        } else if (o == "prob_tol") {
            param.prob_tol = r.number(0.0);
        } else if (o == "min_accept_lod") {
            param.min_accept_lod = r.number();
        } else if (o == "bad_lod_thresh") {
            param.bad_lod_thresh = r.number();
        } else if (o == "tranches_file") {
            tranchesFile = arg;
        } else if (o == "plot_sample_size") {
            plotSampleSize = r.integer();
        } else if (o == "plot_simu_steps") {
            plotSimuSteps = r.integer();
        } else if (o == "plot_file") {
            plotFile = arg;
        } else if (o == "target_titv") {
            targetTitv = r.number(0.0);
        } else if (o == "iter_for_marginal") {
            param.iter_for_marginal = r.integer();
        } else if (o == "iter_for_marginal_mode") {
            param.iter_for_marginal_mode = r.integer();
        } else if (o == "debug") {
            param.debug = r.integer();
        } else {
            throw InvalidArgument(n + ": unknown option");
        }
    }
    // Catches a last --resource that no parameter followed.
    if (waiting) throw needFollow();
    // Has to wait until the loop is over, since --var_type may come after the other options. INDEL
    // gets 4; SNP and BOTH get 8.
    if (param.max_gaussians < 0) param.max_gaussians = varType == kVarTypeINDEL ? 4 : 8;
    fprintf(stderr, "maxGaussians = %d\n", param.max_gaussians);
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(n + ": missing output file");
    if (rest > 1) throw InvalidArgument(n + ": extra argument after output");
    if (!context->reference) throw InvalidArgument(format_error("%s: Missing reference", n.c_str()));
    if (inputVcf.empty()) throw InvalidArgument(n + ": missing input vcf file");
    if (resources.empty()) throw InvalidArgument(n + ": missing options --resource and --resource_param");
    if (tranchesFile.empty()) throw InvalidArgument(n + ": missing option --tranches_file");
    if (annotations.empty()) throw InvalidArgument(n + ": missing option --annotation");
    // Equality is refused too: 10 annotations need a prior_counts above 10, and 10.5 is enough.
    // The message prints it cut to an integer.
    if (double(annotations.size()) >= param.prior_counts)
        throw InvalidArgument(format_error(
            "%s: prior_counts %d must be bigger than number of annotations %d. Please increase prior_counts.\n",
            n.c_str(), int(param.prior_counts), int(annotations.size())));
}

VarCal::~VarCal() = default;

// Empty paths are left out: the plot file is optional, and in usage mode none of the paths is set.
void VarCal::outputFiles(std::vector<std::string>& out) const {
    if (!output.empty()) out.push_back(output);
    if (!tranchesFile.empty()) out.push_back(tranchesFile);
    if (!plotFile.empty()) out.push_back(plotFile);
}

void VarCal::inputFiles(std::vector<std::string>& in) const {
    if (!inputVcf.empty()) in.push_back(inputVcf);
    for (const auto& r : resources) in.push_back(r.first);
    in.insert(in.end(), aggregatePaths.begin(), aggregatePaths.end());
}

void VarCal::init() {
    Algo::init();
    // In usage mode no options were parsed, so there are no paths to open.
    if (modes & (1 << kModeUsage)) return;
    for (const std::string& p : aggregatePaths) aggregateCaches.emplace_back(new VCFCache(p.c_str(), GenomeIndex::Param()));
    for (const auto& r : resources) {
        std::unique_ptr<TrainingDataSource> s(new TrainingDataSource);
        // Parsed before the cache is created, so a bad parameter text fails before its VCF is
        // opened.
        s->parse(r.second);
        s->cache.reset(new VCFCache(r.first.c_str(), GenomeIndex::Param()));
        sources.push_back(std::move(s));
    }
    inputCache.reset(new VCFCache(inputVcf.c_str(), GenomeIndex::Param()));
}

Algo::Engine* VarCal::newEngine(const AlgoContext& context) { return new Engine(context, this); }

// Takes ownership of the result, which is deleted on return once its datums have been moved out. A
// null or empty result adds nothing. The final order of the datums is the order of these calls.
void VarCal::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r->datums.empty()) merged_.push_back(std::move(r->datums));
}

void VarCal::gatherData() {
    size_t total = datums.size();
    for (const auto& v : merged_) total += v.size();
    // Reserving the full size first avoids regrowth, which would briefly need a second copy of the
    // list.
    datums.reserve(total);
    for (auto& v : merged_) {
        datums.insert(datums.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
        // Swapping with an empty temporary releases the chunk's memory at once; clear would keep
        // its capacity until the end of the loop.
        DatumChunk().swap(v);
    }
    merged_.clear();
}

// ---- engine ----

VarCal::Engine::Engine(const AlgoContext& context, VarCal* stage) : Algo::Engine(context, stage), stage_(stage) {
    // The stage's caches serve as templates: each engine moves its own copies through its shard
    // and leaves the stage's untouched.
    for (const auto& c : stage->aggregateCaches) aggregates_.emplace_back(new VCFCache(*c));
    for (const auto& s : stage->sources) sources_.emplace_back(new TrainingDataSource(*s));
    input_.reset(new VCFCache(*stage->inputCache));
}

// An engine stays on the one contig of its shard, so a position alone identifies a place and
// posIndex_ needs no contig.
void VarCal::Engine::init() {
    Algo::Engine::init();
    const char* contig = context->shard.contig;
    for (auto& c : aggregates_) c->setContig(contig);
    for (auto& s : sources_) s->cache->setContig(contig);
    input_->setContig(contig);
}

void VarCal::Engine::exec(Locus begin, Locus end) {
    static TimerStats* fetchTimer = TimerStats::lookup("fetch_db");
    start = end;
    // Datums from this index on belong to the current step; only these are added to posIndex_
    // below.
    const size_t first = datums_.size();
    {
        // Times the input calls only; the block ends before the aggregate files are read.
        ScopedTimer timer(fetchTimer);
        records_.clear();
        input_->advance(begin, end);
        input_->fetch(begin, end, records_);
        collectData(begin, end, records_, false);
    }
    // Aggregate calls become datums of their own, marked by aggre, and follow the input's calls
    // where positions are equal.
    for (auto& c : aggregates_) {
        records_.clear();
        c->advance(begin, end);
        c->fetch(begin, end, records_);
        collectData(begin, end, records_, true);
    }
    // Earlier steps hold smaller positions: sorting the new tail keeps the
    // whole index sorted, equal positions in collection order.
    const size_t tail = posIndex_.size();
    // The pair keeps the datum's index, so sorting leaves datums_ itself alone. With input calls
    // at 10 and 30 as datums 0 and 1 and an aggregate call at 20 as datum 2, the index becomes
    // (10,0), (20,2), (30,1).
    for (size_t i = first; i < datums_.size(); ++i) posIndex_.emplace_back(datums_[i].pos, uint32_t(i));
    std::stable_sort(posIndex_.begin() + long(tail), posIndex_.end(),
                     [](const std::pair<int32_t, uint32_t>& a, const std::pair<int32_t, uint32_t>& b) {
                         return a.first < b.first;
                     });
    // With no datum so far there is nothing for a resource to label.
    if (posIndex_.empty()) return;
    for (auto& s : sources_) {
        records_.clear();
        s->cache->advance(begin, end);
        s->cache->fetch(begin, end, records_);
        for (const VCFCache::Event* ev : records_) {
            // The comparison looks at positions only, so the 0 in the search pair has no effect
            // and the range covers all datums at the position. Alleles are not compared here;
            // labelDatum checks the variant type.
            auto range = std::equal_range(posIndex_.begin(), posIndex_.end(), std::make_pair(ev->pos, uint32_t(0)),
                                          [](const std::pair<int32_t, uint32_t>& a,
                                             const std::pair<int32_t, uint32_t>& b) { return a.first < b.first; });
            for (auto it = range.first; it != range.second; ++it)
                labelDatum(datums_[it->second], *s, ev->ref(), ev->alt(), ev->filter());
        }
    }
}

void VarCal::Engine::collectData(Locus start, Locus end, const std::vector<const VCFCache::Event*>& records,
                                 bool aggregate) {
    for (const VCFCache::Event* ev : records) {
        // Keeps a call in the one step that contains its position; the sorted index relies on new
        // positions never falling before the step.
        if (ev->pos < int32_t(start) || ev->pos >= int32_t(end)) continue;
        int16_t numAlts = 0;
        const int type = classifyAlleles(ev->ref(), ev->alt(), &numAlts);
        if (!type) continue;
        // A site with any length-changing allele counts as INDEL, everything else as SNP: AC to GT
        // has mask 4 and is treated as SNP.
        const int cls = type & 2 ? kVarTypeINDEL : kVarTypeSNP;
        if (!(cls & stage_->varType)) continue;
        datums_.emplace_back();
        VariantDatum& d = datums_.back();
        d.aggre = aggregate;
        // Stores the full mask rather than cls, because extractVariantDatum and labelDatum test
        // its values.
        d.varType = int8_t(type);
        d.numAlts = numAlts;
        // The datum is filled in place and removed again when its filter fails, so the indices
        // stay without gaps.
        if (!extractVariantDatum(*ev, d, stage_->annotations, stage_->contigIndex, &stage_->ignoredFilters,
                                 stage_->param.debug))
            datums_.pop_back();
    }
}

Algo::Result* VarCal::Engine::done() {
    // Until now priors are phred values, the scale on which labelDatum compares them. The
    // conversion must run once, after the last exec.
    for (VariantDatum& d : datums_) d.prior = priorToLog10Odds(d.prior);
    Result* r = new Result;
    r->datums.swap(datums_);  // spare capacity is pages never touched
    // The indices refer to datums that have just moved to the result.
    posIndex_.clear();
    return r;
}
