/*
 * Keeps the table of names and builders from which filters are created and their help is printed,
 * and defines static builders that fill it before main. A request by name goes through find to a
 * builder, whose create constructs the filter and parses its settings. Builders in other units
 * share the same table, so one name can be registered twice, and the replace argument settles
 * which builder stays.
 */
#include "readdata/filters/ReadFilterRegistry.h"

#include <cstdio>

#include "base/ErrorFormat.h"
#include "readdata/filters/AssignGeneReadTransform.h"
#include "readdata/filters/Clip3EndSoftclipNearHomopolymerReadTransform.h"
#include "readdata/filters/ClipPalindromeReadTransform.h"
#include "readdata/filters/CorrectBarcode.h"
#include "readdata/filters/MapQualFilter.h"
#include "readdata/filters/OverclippingFilter.h"
#include "readdata/filters/PhasedReadFilter.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/filters/ReadLengthFilter.h"
#include "readdata/filters/ReadNameFilter.h"
#include "readdata/filters/ReadTagFilter.h"
#include "readdata/filters/TrimPrimer.h"
#include "readdata/filters/UltimaReadFilter.h"

ERROR_FORMATS("Unknown ReadFilter %s\n", "%s: base quality recalibration is not available yet\n");

// The leading underscore matters, as listed looks at the first character of the category. The
// pointer is constant-initialised, so static builders in other units can pass it whatever the
// order in which units are initialised.
const char* const READ_FILTER_INTERNAL = "__INTERNAL__";

// A null category leaves the string empty, which listed treats as visible.
ReadFilterBuilder::ReadFilterBuilder(const char* name, const char* category_, bool replace) {
    if (category_) category = category_;
    // The subscript creates a null entry for a new name, so this one reference serves both a first
    // registration and a replacement.
    ReadFilterBuilder*& slot = registry()[name];
    if (replace || !slot) slot = this;
}

bool ReadFilterBuilder::listed() const { return category.empty() || category[0] != '_'; }

ReadFilterBuilder::Registry& ReadFilterBuilder::registry() {
    // Created by the first registration, whatever the order of static
    // initialisation between units.
    static Registry r;
    return r;
}

ReadFilterBuilder* ReadFilterBuilder::find(const char* name) {
    if (!name) return nullptr;
    Registry& r = registry();
    // Looked up with find because the subscript would add a null builder for an unknown name, and
    // the help listing dereferences each entry.
    auto it = r.find(name);
    return it == r.end() ? nullptr : it->second;
}

ReadFilter* ReadFilterBuilder::make(const char* filterName, const char* instanceName,
                                    const char* settings) {
    ReadFilterBuilder* b = find(filterName);
    if (!b) {
        // A null name also arrives here, and %s must not be given a null pointer.
        fprintf(stderr, "Unknown ReadFilter %s\n", filterName ? filterName : "");
        return nullptr;
    }
    // Without an instance name the filter's messages carry the name it was looked up by.
    return b->create(instanceName ? instanceName : filterName, settings);
}

void read_filter_help(int argc, char** argv) {
    if (argc <= 1) {
        fprintf(stderr, "\nAvailable read filters:\n");
        for (const auto& e : ReadFilterBuilder::registry())
            if (e.second->listed()) fprintf(stderr, "  %s\n", e.first.c_str());
        fprintf(stderr, "\nFor specific read filter help information, type\n");
        fprintf(stderr, "  driver --help read_filter read_filter_name\n");
        return;
    }
    for (int i = 1; i < argc; ++i)
        if (ReadFilterBuilder* b = ReadFilterBuilder::find(argv[i])) b->printHelp(argv[i]);
}

// The arguments are ignored, since the table is the same for each call.
void read_flag_bits_help(int argc, char** argv) { printReadFlagTable(stderr); }

namespace {

// Stands in for the recalibration-table filter in binaries without the qcal
// stages, which register the real one over it: the bare name changes
// nothing, any settings are refused.
class PendingQualCalFilter : public ReadFilter {
public:
    explicit PendingQualCalFilter(const std::string& name) : ReadFilter(name) {}
    Read* filter(Read* read) override { return read; }
    bool parse(const char* settings) override {
        // Only the pointer is tested: null settings are accepted, while an empty text counts as
        // settings and is refused.
        if (!settings) return true;
        fprintf(stderr, "%s: base quality recalibration is not available yet\n", name.c_str());
        return false;
    }
    ReadTransform* clone(FAHandle*) const override { return new PendingQualCalFilter(name); }
    static void printHelp(const char* n) {
        fprintf(stderr, "%s option:\n", n);
        fprintf(stderr,
                "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,"
                "levels=l1/l2/l3,rounding_down=true/false,keep_oq=true/false\n", n);
        fprintf(stderr, "\n  --read_filter %s,use_oq=true", n);
        fprintf(stderr, "\n");
    }
};

// Does not displace the real filter, whichever unit registers first.
TemplateReadFilterBuilder<PendingQualCalFilter> qualCalBuilder("QualCalFilter", "QualCalFilter", false);

// The builders live here rather than beside their classes so that linking any
// user of the registry from a static library brings every filter with it.
TemplateReadFilterBuilder<MapQualFilter> mapQualBuilder("MapQualFilter", READ_FILTER_INTERNAL);
// A category without a leading underscore puts the filter in the help listing; PhasedReadFilter
// below and QualCalFilter above do the same.
TemplateReadFilterBuilder<OverclippingFilter> overclippingBuilder("OverclippingFilter", "OverclippingFilter");
// The internal category only hides a filter from the listing. It is still created by name, and its
// help is still printed when it is asked for by name, because find does not look at the category.
TemplateReadFilterBuilder<AlgoFlagFilterModifier> modifierBuilder("AlgoFlagFilterModifier", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<ReadFlagFilter> flagBuilder("ReadFlagFilter", READ_FILTER_INTERNAL);
// This builder and the next three make presets of ReadFlagFilter that differ in the mask and
// values handed to its constructor. They inherit parse and printHelp, which is all the builder
// template needs besides the constructor.
TemplateReadFilterBuilder<MalformedReadFilter> malformedBuilder("MalformedReadFilter", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<WellformedReadFilter> wellformedBuilder("WellformedReadFilter", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<BadCigarReadFilter> badCigarBuilder("BadCigarReadFilter", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<GoodCigarReadFilter> goodCigarBuilder("GoodCigarReadFilter", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<ReadLengthFilter> lengthBuilder("ReadLengthFilter", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<ClipPalindromeReadTransform> palindromeBuilder("ClipPalindromeReadTransform",
                                                                         READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<Clip3EndSoftclipNearHomopolymerReadTransform> homopolymerBuilder(
    "Clip3EndSoftclipNearHomopolymerReadTransform", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<ReadTagFilter> tagBuilder("ReadTagFilter", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<ReadNameFilter> readNameBuilder("ReadNameFilter", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<UltimaReadFilter> ultimaBuilder("UltimaReadFilter", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<AssignGeneReadTransform> assignGeneBuilder("AssignGeneReadTransform", READ_FILTER_INTERNAL);
TemplateReadFilterBuilder<PhasedReadFilter> phasedBuilder("PhasedReadFilter", "PhasedReadFilter");
TemplateReadFilterBuilder<CorrectBarcodeReadTransform> barcodeBuilder("CorrectBarcodeReadTransform",
                                                                    READ_FILTER_INTERNAL);
// Without the aligner of the algo layer, which registers over it.
TemplateReadFilterBuilder<TrimPrimerReadTransform> trimPrimerBuilder("TrimPrimerReadTransform", READ_FILTER_INTERNAL,
                                                                     false);

} // namespace
