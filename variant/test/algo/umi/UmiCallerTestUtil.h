#ifndef QUANDREL_TEST_ALGO_UMI_UMICALLERTESTUTIL_H
#define QUANDREL_TEST_ALGO_UMI_UMICALLERTESTUTIL_H

// Error models written to model files and loaded back, groups of reads and
// the fields of consensus records, for the consensus caller tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiErrorModel.h"
#include "readdata/BAMRead.h"
#include "readdata/BamWriter.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/bam1.h"

namespace callertest {

// A base model of one amplification error rate and an indel model of the
// given (rate, extension) pairs, each saved to a model file and loaded
// from it as a run loads them.
struct Models {
    testutil::TempDir dir{"umicaller"};
    UMIModelParam param;
    std::unique_ptr<UMI_MODEL::UMIErrorModel> base, indel;

    explicit Models(double baseRate = 1e-3, std::vector<double> indelParams = {1e-4, 0.25, 2e-4, 0.2}) {
        UMI_MODEL::UMIBaseErrorModel b(param);
        b.setSingleModel(&baseRate, 1);
        b.save((dir / "base.model").c_str());
        base = UMI_MODEL::UMIErrorModel::createFromFile(param, (dir / "base.model").c_str());
        UMI_MODEL::UMIIndelErrorModel i(param);
        i.setSingleModel(indelParams.data(), 4);
        i.save((dir / "indel.model").c_str());
        indel = UMI_MODEL::UMIErrorModel::createFromFile(param, (dir / "indel.model").c_str());
    }
    const UMI_MODEL::BaseErrorModel* baseModel() const {
        return dynamic_cast<const UMI_MODEL::BaseErrorModel*>(base->getErrorModel(1, 0));
    }
    const UMI_MODEL::IndelErrorModel* indelModel() const {
        return dynamic_cast<const UMI_MODEL::IndelErrorModel*>(indel->getErrorModel(1, 0));
    }
};

// Owned reads of one group.
struct Group {
    std::vector<std::unique_ptr<BAMRead>> owned;
    ReadArray reads;

    BAMRead* add(const readstest::RecSpec& s, const std::vector<std::pair<std::string, std::string>>& ztags = {}) {
        readstest::BamPtr b = readstest::makeRecord(s);
        for (const auto& t : ztags) bam1_aux_append(b.get(), t.first.c_str(), 'Z', (int)t.second.size() + 1, t.second.c_str());
        owned.emplace_back(new BAMRead(b.get(), nullptr, 0));
        reads.push_back(owned.back().get());
        return owned.back().get();
    }
    BAMRead* add(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& seq,
                 const std::vector<uint8_t>& qual = {}, int mapq = 60) {
        readstest::RecSpec s;
        s.name = name;
        s.flag = flag;
        s.pos = pos;
        s.cigar = cigar;
        s.seq = seq;
        s.qual = qual.empty() ? std::vector<uint8_t>(seq.size(), 30) : qual;
        s.mapq = mapq;
        return add(s);
    }
};

// Records handed over in a deque, freed with it.
struct Out {
    std::deque<bam1_t*> recs;
    ~Out() { clear(); }
    void clear() {
        for (bam1_t* b : recs) bam1_destroy(b);
        recs.clear();
    }
    bam1_t* operator[](size_t i) const { return recs[i]; }
    size_t size() const { return recs.size(); }
};

inline std::string basesOf(const bam1_t* b) {
    std::string s((size_t)b->core.l_qseq, ' ');
    nt16_decode(b->core.l_qseq, bam1_seq(b), &s[0]);
    return s;
}
inline std::vector<uint8_t> qualsOf(const bam1_t* b) {
    return std::vector<uint8_t>(bam1_qual(b), bam1_qual(b) + b->core.l_qseq);
}
inline std::string cigarOf(const bam1_t* b) { return cigar_array_to_string(b->core.n_cigar, bam1_cigar(b)); }
inline std::string ztag(const bam1_t* b, const char* tag) {
    const uint8_t* s = bam1_aux_get(b, tag);
    return s && *s == 'Z' ? std::string((const char*)s + 1) : std::string("-");
}

// The consensus quality of a position whose called likelihood share is p.
inline int expectedQual(double p, double e, int cap) {
    const double q = -10 * std::log10((1 - 0.75 * e) * (1 - p) + e);
    if (!(q > 0)) return 0;
    return (int)std::min<double>(cap, std::nearbyint(q));
}

// The BI or BD character of a likelihood row (null: the priors decide).
// kind +1 insertion, -1 deletion; errProb is added unless qual is 255.
inline char expectedIndelChar(const UMI_MODEL::IndelErrorModel& m, const double* row, int kind, int errQual, int cap) {
    const int n = m.maxLen, dim = m.dim;
    double p = m.prior(kind, 1);
    int k = -1;
    if (row) {
        double T = 0;
        for (int j = 0; j < dim; ++j) T += row[j];
        const int lo = kind > 0 ? n + 1 : 0, hi = kind > 0 ? dim : n;
        k = lo;
        for (int j = lo; j < hi; ++j)
            if (row[j] > row[k]) k = j;
        p = row[k] / T;
    }
    if (errQual != 255) p += std::pow(10.0, -errQual / 10.0);
    double x = std::log10(p);
    if (k >= 0 && kind > 0 && k != n + 1) x -= (k - n - 1) * std::log10(m.insExt);
    if (k >= 0 && kind < 0 && k != n - 1) x -= (n - 1 - k) * std::log10(m.delExt);
    double q = x > 0 ? 0 : -10 * x;
    int v = q >= cap ? cap : (int)std::nearbyint(q);
    v = std::max(1, std::min(cap, v));
    return (char)(33 + v);
}

// A header of the given contigs (names and lengths), for writing records.
struct Header {
    bam_header_t h{};
    Header(const std::vector<std::pair<std::string, uint32_t>>& contigs, const std::string& extra = "") {
        h.n_targets = (int32_t)contigs.size();
        h.target_name = (char**)calloc(contigs.size() + 1, sizeof(char*));
        h.target_len = (uint32_t*)calloc(contigs.size() + 1, sizeof(uint32_t));
        std::string text = "@HD\tVN:1.6\tSO:unsorted\n";
        for (size_t i = 0; i < contigs.size(); ++i) {
            h.target_name[i] = strdup(contigs[i].first.c_str());
            h.target_len[i] = contigs[i].second;
            text += "@SQ\tSN:" + contigs[i].first + "\tLN:" + std::to_string(contigs[i].second) + "\n";
        }
        text += extra;
        h.text = strdup(text.c_str());
        h.l_text = (uint32_t)text.size();
    }
    ~Header() { bam_header_clear(&h); }
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;
};

// Writes the records as they are (bins and all) to a BAM.
inline void writeBam(const std::string& path, Header& header, const std::vector<const bam1_t*>& recs) {
    BamWriter w(path, {});
    w.open(path.c_str(), &header.h, 1, 0);
    for (const bam1_t* b : recs) ASSERT_GE(w.write(const_cast<bam1_t*>(b)), 0);
    ASSERT_EQ(w.doneBam(), 0);
}

// ValidateSamFile's findings on a BAM: empty when it found nothing. The
// consensus computes no NM tag.
inline std::string validate(const std::string& bam, const std::string& ignore = "") {
    const std::string out = testutil::run("PicardCommandLine ValidateSamFile I=" + testutil::shellQuote(bam) +
                                          " MODE=VERBOSE IGNORE=MISSING_TAG_NM " + ignore + " 2>&1");
    if (out.find("No errors found") != std::string::npos) return "";
    std::string found;
    for (const std::string& l : testutil::lines(out))
        if (l.rfind("ERROR::", 0) == 0 || l.rfind("WARNING::", 0) == 0) found += l + "\n";
    return found.empty() ? out : found;
}

} // namespace callertest

#endif
