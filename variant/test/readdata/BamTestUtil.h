#ifndef TEST_READDATA_BAMTESTUTIL_H
#define TEST_READDATA_BAMTESTUTIL_H

// Shared helpers of the BAM handle and .bai tests: temp dirs, shell runs and
// small BAMs made from SAM text by samtools.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMImpl.h"
#include "readdata/BamIndex.h"
#include "base/thread_coop.h"
#include "readdata/bam1.h"

namespace bamtest {

using testutil::TempDir;
using testutil::run;
using testutil::writeFile;
using testutil::readFile;

// SAM text -> coordinate-sorted BAM at path, indexed by samtools.
inline bool samToBam(const std::string& sam, const std::string& path, bool index = true) {
    writeFile(path + ".sam", sam);
    int st = 0;
    run("samtools sort -o '" + path + "' '" + path + ".sam' 2>&1", &st);
    if (st != 0) return false;
    if (index) run("samtools index '" + path + "' 2>&1", &st);
    return st == 0;
}

inline std::string cigarText(const bam1_t* b) {
    if (b->core.n_cigar == 0) return "*";
    std::string s;
    const uint32_t* c = bam1_cigar(b);
    for (int i = 0; i < b->core.n_cigar; ++i) {
        s += std::to_string(c[i] >> 4);
        s += "MIDNSHP=XB"[c[i] & 0xf];
    }
    return s;
}

// The first eleven SAM columns of a record.
inline std::string samCore(const bam1_t* b, const bam_header_t* h) {
    const bam1_core_t& c = b->core;
    std::string s = bam1_qname(b);
    s += "\t" + std::to_string(c.flag);
    s += "\t" + std::string(c.tid >= 0 ? h->target_name[c.tid] : "*");
    s += "\t" + std::to_string(c.pos + 1);
    s += "\t" + std::to_string(c.qual);
    s += "\t" + cigarText(b);
    if (c.mtid < 0)
        s += "\t*";
    else if (c.mtid == c.tid)
        s += "\t=";
    else
        s += "\t" + std::string(h->target_name[c.mtid]);
    s += "\t" + std::to_string(c.mpos + 1);
    s += "\t" + std::to_string(c.isize);
    s += "\t";
    if (c.l_qseq == 0) {
        s += "*";
    } else {
        const uint8_t* seq = bam1_seq(b);
        for (int i = 0; i < c.l_qseq; ++i) s += "=ACMGRSVTWYHKDBN"[bam1_seqi(seq, i)];
    }
    s += "\t";
    const uint8_t* q = bam1_qual(b);
    if (c.l_qseq == 0 || q[0] == 0xff) {
        s += "*";
    } else {
        for (int i = 0; i < c.l_qseq; ++i) s += (char)(q[i] + 33);
    }
    return s;
}

// The first eleven columns of each line of SAM text.
inline std::vector<std::string> samCoreLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '@') continue;
        size_t p = 0;
        for (int i = 0; i < 11 && p != std::string::npos; ++i) p = line.find('\t', p + 1);
        out.push_back(p == std::string::npos ? line : line.substr(0, p));
    }
    return out;
}

// Copies every record of `in` into a new BAM at `out` through our writer,
// building `out`.bai while writing when withIndex is set; edit, when given,
// may change each record first (for records samtools would not write).
inline void rewriteBam(const std::string& in, const std::string& out, bool withIndex, int level = -1,
                       const std::function<void(bam1_t*)>& edit = nullptr) {
    std::unique_ptr<BAMHandle> src(BAMHandle::create(in.c_str(), nullptr, 0));
    BAMImpl dst(out.c_str());
    std::string mode = level < 0 ? "w" : "w" + std::to_string(level);
    dst.open(mode.c_str());
    dst.setHeader(src->header());
    if (dst.writeHeader() < 0) throw std::runtime_error("header write failed");
    dst.setHeader(nullptr);
    std::unique_ptr<BamIndex> index;
    std::unique_ptr<BamIndexHelper> helper;
    if (withIndex) {
        index.reset(new BamIndex(out + ".bai", src->header()->n_targets));
        helper.reset(new BamIndexHelper(index.get(), dst.tell()));
    }
    bam1_t* b = nullptr;
    while (src->bam_read1(b) > 0) {
        if (edit) edit(b);
        dst.reserveBlock(36 + b->data_len);
        if (helper) {
            uint32_t end = (b->core.flag & BAM_FUNMAP) || b->core.n_cigar == 0
                               ? b->core.pos + 1
                               : bam1_calc_end(&b->core, bam1_cigar(b));
            if (helper->bi_add(b->core.tid, b->core.pos, end, b->core.flag, dst.tell(), bam1_qname(b)) < 0)
                throw std::runtime_error("bi_add failed");
        }
        if (dst.write(b) < 0) throw std::runtime_error("record write failed");
    }
    if (src->error()) throw std::runtime_error(src->errorText());
    bam1_destroy(b);
    if (dst.flush() < 0) throw std::runtime_error("flush failed");
    int64_t end = dst.tell();
    if (dst.close() < 0) throw std::runtime_error("close failed");
    if (helper) {
        helper->finish(((uint64_t)end & ~0xffffULL) + (28ULL << 16), 0);
        helper.reset();
        index->done();
    }
}

using testutil::Pool;

// The awk program that varies the flags of D1 for variedFlagsBam.
inline const char* variedFlagsAwk() {
    return
        "function bit(f, b) { return int(f / b) % 2 }\n"
        "BEGIN { OFS = \"\\t\" }\n"
        "/^@/ { print; next }\n"
        "{ f = $2; i++\n"
        "  if (i % 11 == 0 && !bit(f, 1024)) f += 1024\n"
        "  if (i % 13 == 0 && !bit(f, 512)) f += 512\n"
        "  if (i % 17 == 0) { for (b = 1; b <= 128; b *= 2) if (b != 4 && b != 16 && bit(f, b)) f -= b }\n"
        "  else if (i % 19 == 0 && bit(f, 1) && !bit(f, 4) && !bit(f, 8)) f += 8\n"
        "  if (i % 23 == 0 && !bit(f, 256) && !bit(f, 2048)) f += 256\n"
        "  $2 = f; print }\n";
}

// D1 with flags that D1 itself never has, so that a flag filter has
// something to remove whichever bit it tests: every 11th record marked a
// duplicate, every 13th failing QC, every 17th unpaired, every 19th other
// mapped read with its mate unmapped, every 23rd secondary. Coordinate
// order is kept; samtools writes and indexes the BAM at path.
inline bool variedFlagsBam(const std::string& path) {
    const std::string d1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
    writeFile(path + ".awk", variedFlagsAwk());
    int st = 0;
    std::string out = run("samtools view -h '" + d1 + "' | awk -f '" + path + ".awk' | samtools view --no-PG -b -o '" +
                              path + "' - 2>&1 && samtools index '" + path + "' 2>&1",
                          &st);
    EXPECT_EQ(st, 0) << out;
    return st == 0;
}

// variedFlagsBam made once per build tree in the peer cache (keyed by the
// awk program) and copied, with its index, to path.
inline bool cachedVariedFlagsBam(const std::string& path) {
    std::string error;
    const std::string dir = testutil::peerCache(
        "varied-flags-" + std::to_string(std::hash<std::string>()(variedFlagsAwk())),
        [](const std::string& d) -> std::string { return variedFlagsBam(d + "/flags.bam") ? "" : "samtools failed"; },
        &error);
    EXPECT_EQ(error, "");
    if (!error.empty()) return false;
    int st = 0;
    const std::string out =
        run("cp '" + dir + "/flags.bam' '" + path + "' && cp '" + dir + "/flags.bam.bai' '" + path + ".bai' 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    return st == 0;
}

// Read counts of a table of D1 regions through a given index, as samtools
// sees them; a samtools failure fails the test rather than yielding text
// that the other side of a comparison might share.
inline std::string regionCounts(const std::string& bam, const std::string& bai) {
    static const char* regions[] = {"chr20_10M", "chr20_10M:1500000-1501000", "chr20_10M:1600000-2400000",
                                    "chr20_34M", "ecoli_MG1655:2000000-2100000", "ecoli_MG1655", "*"};
    std::string out;
    for (const char* r : regions)
        out += std::string(r) + "=" + testutil::peer("samtools view -c -X '" + bam + "' '" + bai + "' '" + r + "'");
    return out;
}

}  // namespace bamtest

#endif
