#ifndef TEST_READDATA_VCFWRITERTESTUTIL_H
#define TEST_READDATA_VCFWRITERTESTUTIL_H

// Shared by the writer tests: generated records, a header for them, and the
// way a stage writes shards through clones and merges their temporary files.

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"
#include "readdata/IOHandle.h"

namespace vwtest {

struct Rec {
    std::string chrom;
    uint32_t start;  // 0-based
    uint32_t end;    // exclusive
    std::string line;
};

struct ContigDef {
    const char* name;
    uint32_t length;
};

inline const std::vector<ContigDef>& contigs() {
    static const std::vector<ContigDef> c = {{"chr1", 300000}, {"chr2", 120000}, {"chr3", 60000}};
    return c;
}

inline VCFHeader makeHeader(const std::vector<std::string>& samples = {"S1"}) {
    VCFHeader h;
    for (const ContigDef& c : contigs())
        h.addItem("contig", c.name, "length", std::to_string(c.length).c_str(), nullptr);
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    h.addInfo("END", "1", "Integer", "\"End position\"");
    h.addStandardFormat("GT");
    for (const std::string& s : samples) h.addSample(s.c_str());
    return h;
}

// Sorted records: SNPs, deletions and a few long END= records.
inline std::vector<Rec> makeRecords(size_t perContig, unsigned seed = 7, int samples = 1) {
    std::mt19937 rng(seed);
    std::vector<Rec> out;
    static const char acgt[] = "ACGT";
    for (const ContigDef& c : contigs()) {
        std::vector<uint32_t> pos;
        for (size_t i = 0; i < perContig; ++i) pos.push_back(rng() % (c.length - 2000));
        std::sort(pos.begin(), pos.end());
        for (uint32_t p : pos) {
            Rec r;
            r.chrom = c.name;
            r.start = p;
            int kind = rng() % 20;
            std::string ref(1, acgt[rng() % 4]);
            std::string info = "DP=" + std::to_string(rng() % 60);
            if (kind == 0) {
                uint32_t len = 1 + rng() % 1500;
                r.end = p + len;
                info += ";END=" + std::to_string(r.end);
            } else {
                if (kind < 4)
                    for (int k = 1 + rng() % 12; k > 0; --k) ref += acgt[rng() % 4];
                r.end = p + uint32_t(ref.size());
            }
            r.line = r.chrom + "\t" + std::to_string(p + 1) + "\t.\t" + ref + "\t" +
                     (ref[0] == 'A' ? "C" : "A") + "\t" + std::to_string(rng() % 100) + "\tPASS\t" + info + "\tGT";
            for (int s = 0; s < samples; ++s) r.line += (rng() & 1) ? "\t0/1" : "\t1/1";
            r.line += "\n";
            out.push_back(r);
        }
    }
    return out;
}

inline void writeRecord(VCFWriter& w, const Rec& r) {
    w.output->write(r.line.data(), r.line.size());
    w.cache.add(r.start, r.end);
}

// Direct writing: contig by contig, each contig registered by the owner.
inline void writeDirect(VCFWriter& w, const std::vector<Rec>& recs) {
    size_t i = 0;
    while (i < recs.size()) {
        const std::string& chrom = recs[i].chrom;
        w.beginContig(chrom.c_str());
        for (; i < recs.size() && recs[i].chrom == chrom; ++i) writeRecord(w, recs[i]);
        VCFWriter::Result res;
        w.endContig(&res);
        w.index->addContigIndex(res.ci);
        res.ci = nullptr;
    }
}

// The stage's way: a clone writes each shard (window of `shard` bases of one
// contig; 0 = whole contig) to a temporary file, merged in shard order. With
// fileless, a shard without records makes no file and is merged without one.
inline void writeSharded(VCFWriter& w, const std::vector<Rec>& recs, uint32_t shard, const std::string& tmpdir,
                         bool fileless = false) {
    std::unique_ptr<VCFWriter> c(w.clone());
    const std::string ext = w.path.size() > 3 && w.path.compare(w.path.size() - 3, 3, ".gz") == 0 ? ".vcf.gz" : ".vcf";
    int n = 0;
    for (const ContigDef& cd : contigs()) {
        uint32_t step = shard ? shard : cd.length;
        for (uint32_t s = 0; s < cd.length; s += step) {
            std::string tmp = tmpdir + "/shard" + std::to_string(n++) + ext;
            bool any = false;
            for (const Rec& r : recs) any = any || (r.chrom == cd.name && r.start >= s && r.start < s + step);
            if (fileless && !any) tmp.clear();
            if (!tmp.empty()) c->open(tmp.c_str());
            c->beginContig(cd.name);
            for (const Rec& r : recs)
                if (r.chrom == cd.name && r.start >= s && r.start < s + step) writeRecord(*c, r);
            VCFWriter::Result res;
            c->endContig(&res);
            c->close();
            w.mergeTempFile(&res, tmp.c_str());
            if (!tmp.empty()) unlink(tmp.c_str());
        }
    }
}

inline std::string allText(const std::vector<Rec>& recs) {
    std::string s;
    for (const Rec& r : recs) s += r.line;
    return s;
}

}  // namespace vwtest

#endif
