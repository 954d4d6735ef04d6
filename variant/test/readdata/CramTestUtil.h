#ifndef TEST_READDATA_CRAMTESTUTIL_H
#define TEST_READDATA_CRAMTESTUTIL_H

// Shared helpers of the CRAM tests: the shared reference and D1 files, CRAMs
// that samtools writes from D1.bam with given options (made once per test
// binary), and records turned into SAM text by samtools through a BAM that
// our writer makes, so that every field is compared in samtools' own form.

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "BamTestUtil.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMImpl.h"
#include "readdata/FAHandle.h"

namespace cramtest {

using bamtest::TempDir;
using bamtest::run;
using testutil::readFile;
using testutil::writeFile;

inline std::string sharedRef() { return QUANDREL_SHARED_DATA "/ref/ref.fa.gz"; }
inline std::string d1Cram() { return QUANDREL_SHARED_DATA "/D1/D1.cram"; }
inline std::string d1Bam() { return QUANDREL_SHARED_DATA "/D1/D1.bam"; }

inline std::string sh(const std::string& cmd) {
    int st = 0;
    std::string out = run(cmd, &st);
    if (st != 0) throw std::runtime_error("command failed: " + cmd + "\n" + out);
    return out;
}

struct Fixtures {
    TempDir dir{"qcram"};
    std::map<std::string, std::string> made;
};
inline Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

// A CRAM that samtools writes from D1.bam (or `from`) with the given
// --output-fmt-option items, indexed by samtools. Those of D1.bam are the
// same for every test process: made once per build tree.
inline std::string samtoolsCram(const std::string& name, const std::string& options,
                                const std::string& from = d1Bam()) {
    Fixtures& f = fixtures();
    auto it = f.made.find(name);
    if (it != f.made.end()) return it->second;
    auto make = [&](const std::string& dir) {
        const std::string out = dir + "/" + name + ".cram";
        std::string cmd = "samtools view -C -T '" + sharedRef() + "' -o '" + out + "'";
        for (size_t b = 0; b < options.size();) {
            size_t e = options.find(' ', b);
            if (e == std::string::npos) e = options.size();
            if (e > b) cmd += " --output-fmt-option " + options.substr(b, e - b);
            b = e + 1;
        }
        sh(cmd + " '" + from + "' 2>&1");
        sh("samtools index '" + out + "' 2>&1");
        return out;
    };
    std::string out;
    if (from == d1Bam()) {
        std::string key = "d1-cram-" + name + "-" + options, error;
        for (char& c : key)
            if (!isalnum((unsigned char)c) && c != '-') c = '_';
        const std::string dir = testutil::peerCache(key, [&](const std::string& d) -> std::string {
            try {
                make(d);
                return "";
            } catch (const std::exception& e) {
                return e.what();
            }
        }, &error);
        if (!error.empty()) throw std::runtime_error(error);
        out = dir + "/" + name + ".cram";
    } else {
        out = make(f.dir.path);
    }
    f.made[name] = out;
    return out;
}

// samtools' SAM records (no header) of a CRAM, optionally of a region.
inline std::string samtoolsView(const std::string& cram, const std::string& region = "",
                                const std::string& extra = "") {
    return sh("samtools view " + extra + " -T '" + sharedRef() + "' '" + cram + "'" +
              (region.empty() ? "" : " '" + region + "'") + " 2>&1");
}

// samtoolsView(samtoolsCram(name, options), region, extra) of a CRAM made
// from D1.bam (no options: the shared D1.cram), kept in the peer cache: the
// test processes that compare with it read it from there.
inline std::string cachedD1View(const std::string& name, const std::string& options, const std::string& extra,
                                const std::string& region = "") {
    const std::string cram = options.empty() ? d1Cram() : samtoolsCram(name, options);
    std::string key = "d1-cram-view-" + name + "-" + options + "-" + extra + "-" + region, error;
    for (char& c : key)
        if (!isalnum((unsigned char)c) && c != '-') c = '_';
    const std::string dir = testutil::peerCache(key, [&](const std::string& d) -> std::string {
        try {
            writeFile(d + "/view.sam", samtoolsView(cram, region, extra));
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }, &error);
    if (!error.empty()) throw std::runtime_error(error);
    return readFile(dir + "/view.sam");
}

// Records from `next` (null at the end) as samtools prints them, through a
// BAM written by our writer with the given header.
inline std::string asSam(const bam_header_t* header, const std::function<bam1_t*()>& next) {
    TempDir tmp("qcramsam");
    const std::string bam = tmp / "r.bam";
    {
        BAMImpl dst(bam.c_str());
        dst.open("w1");  // read back at once: the fastest level will do
        dst.setHeader(const_cast<bam_header_t*>(header));
        if (dst.writeHeader() < 0) throw std::runtime_error("header write failed");
        dst.setHeader(nullptr);
        while (bam1_t* b = next())
            if (dst.write(b) < 0) throw std::runtime_error("record write failed");
        if (dst.close() < 0) throw std::runtime_error("close failed");
    }
    return sh("samtools view '" + bam + "' 2>&1");
}

// Every record of an open handle from its current position.
inline std::string readAllSam(BAMHandle* h) {
    bam1_t* b = nullptr;
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> guard(nullptr, bam1_destroy);
    return asSam(h->header(), [&]() -> bam1_t* {
        const int r = h->bam_read1(b);
        guard.release();
        guard.reset(b);
        if (r < 0) throw std::runtime_error(std::string("read failed: ") + h->errorText());
        return r > 0 ? b : nullptr;
    });
}

// The records of one region through the handle's index.
inline std::string fetchSam(BAMHandle* h, int tid, uint32_t begin, uint32_t end) {
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    fs->fetch(tid, begin, end);
    return asSam(h->header(), [&]() { return fs->next(); });
}

// A plain copy of the shared reference (FASTA with its .fai) in dir.
inline std::string plainRef(const TempDir& dir) {
    const std::string fa = dir / "ref.fa";
    sh("bgzip -dc '" + sharedRef() + "' > '" + fa + "' && samtools faidx '" + fa + "' 2>&1");
    return fa;
}

}  // namespace cramtest

#endif
