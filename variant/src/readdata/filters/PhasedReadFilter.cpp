/*
 * Sends each read through a phaser built from a phased VCF, the chosen haplotypes or tag, and a
 * reference if there is one. The calls must come in order: parse opens the VCF and records the
 * options, init checks its contigs against the input and builds the phaser, and only then can
 * filter run. A clone builds its own phaser and so needs no init.
 */
#include "readdata/filters/PhasedReadFilter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <algorithm>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/VCFCache.h"
#include "readdata/filters/ReadPhaser.h"

ERROR_FORMATS("%s: wrong format for phase_select=tag:TAG (default : HP)\n", "%s: Invalid phase_select %s\n",
              "%s: Invalid phase %d\n", "%s: missing option phased_vcf\n",
              "%s: contigs in phased vcf are not compatible with the bam/cram input\n");

// The constructor and destructor are defined in this unit because unique_ptr needs the complete
// phaser and cache types to delete them, and the header only declares those.
PhasedReadFilter::PhasedReadFilter(const std::string& name) : ReadFilter(name) {}

PhasedReadFilter::~PhasedReadFilter() {
    // The phaser reads through the cache and the reference: it goes first.
    phaser_.reset();
}

bool PhasedReadFilter::parse(const char* text) {
    const char* nm = name.c_str();
    // Zero means that no haplotype is selected, the case in which reads are tagged. The reset
    // keeps the bits of an earlier parse from being ORed into this one.
    phaseSelect = 0;
    hapTag = "HP";
    bool ok = true;
    std::map<std::string, std::string> kv;
    if (text) split_to_map(text, ",", "=", kv);
    for (const auto& e : kv) {
        const std::string& k = e.first;
        const std::string& v = e.second;
        if (k == "phased_vcf") {
            vcf_.reset(new VCFCache(v.c_str(), GenomeIndex::Param()));
        } else if (k == "phase_select") {
            if (v.compare(0, 3, "tag") == 0) {
                if (v == "tag") continue;
                // Six characters are "tag:" and a two-character tag name, so tag:XY gives XY.
                if (v.size() == 6 && v[3] == ':') {
                    hapTag = v.substr(4, 2);
                } else {
                    fprintf(stderr, "%s: wrong format for phase_select=tag:TAG (default : HP)\n", nm);
                    ok = false;
                }
                continue;
            }
            const char* p = v.c_str();
            // Walks the numbers joined by '+': "1+2" sets bits 1 and 2, which makes phaseSelect 6.
            // A trailing '+' is refused, since the next round finds no number after it.
            for (;;) {
                char* end = nullptr;
                // strtol sets errno but does not clear it, so an ERANGE left from earlier would
                // reject a good number.
                errno = 0;
                long h = strtol(p, &end, 0);
                if (end == p || (*end != '+' && *end)) {
                    fprintf(stderr, "%s: Invalid phase_select %s\n", nm, v.c_str());
                    ok = false;
                    break;
                }
                if (h < 0 || h > 31 || errno == ERANGE) {
                    // Clamped because the message prints an int while strtol yields a long.
                    fprintf(stderr, "%s: Invalid phase %d\n", nm, (int)std::max<long>(std::min<long>(h, 0x7fffffff), -0x7fffffff));
                    ok = false;
                    break;
                }
                phaseSelect |= 1 << h;
                if (!*end) break;
                p = end + 1;
            }
        } else if (k == "dbg") {
            dbg = true;
        } else {
            readfilter::unknownOption(name, k);
            ok = false;
        }
    }
    if (!vcf_) {
        fprintf(stderr, "%s: missing option phased_vcf\n", nm);
        return false;
    }
    return ok;
}

bool PhasedReadFilter::init(const ReadFileHeader* header, FAHandle* reference, thread_coop*) {
    std::vector<Contig> contigs;
    // Without a header the list stays empty, so no contig is shared below and init fails.
    if (header) contigs = header->getContigs();
    std::map<std::string, int> index;
    for (size_t i = 0; i < contigs.size(); ++i) index.emplace(contigs[i].name, (int)i);
    bool fits = vcf_->checkContigs(contigs, index, false);
    // A VCF that shares no contig with the input phases nothing.
    bool shared = false;
    for (const Contig& c : vcf_->contigs())
        if (index.count(c.name)) shared = true;
    if (!fits || !shared) {
        fprintf(stderr, "%s: contigs in phased vcf are not compatible with the bam/cram input\n", name.c_str());
        return false;
    }
    if (reference) reference_.reset(new FAHandle(*reference));
    return makePhaser();
}

// The phaser receives raw pointers to the reference and the cache, so both members must be in
// place before this call and must not be replaced while the phaser is in use.
bool PhasedReadFilter::makePhaser() {
    phaser_.reset(ReadPhaser::create(phaseSelect, hapTag.c_str(), reference_.get(), vcf_.get(), dbg));
    return phaser_ != nullptr;
}

Read* PhasedReadFilter::filter(Read* read) { return phaser_->phaseRead(read); }

// Dereferences vcf_, so the source must have been parsed with success. The contigs are not checked
// again here.
ReadTransform* PhasedReadFilter::clone(FAHandle* reference) const {
    // Held by a unique_ptr until it is complete, so an exception on the way frees the half-built
    // copy.
    std::unique_ptr<PhasedReadFilter> c(new PhasedReadFilter(name));
    c->phaseSelect = phaseSelect;
    c->hapTag = hapTag;
    c->dbg = dbg;
    if (reference) c->reference_.reset(new FAHandle(*reference));
    c->vcf_.reset(new VCFCache(*vcf_));
    c->makePhaser();
    return c.release();
}

void PhasedReadFilter::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,phased_vcf=STRING,phase_select=INT\n", n);
    fprintf(stderr, "\n");
}
