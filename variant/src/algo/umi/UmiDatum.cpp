#include "algo/umi/UmiDatum.h"

#include <algorithm>
#include <memory>

#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiErrorModel.h"
#include "algo/umi/UmiObservations.h"

#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace UMI_MODEL {

DatumWithReads::DatumWithReads(const UMIModelParam* p, const std::vector<BAMRead*>& rs, const std::string& weightTag)
    : param(p) {
    reads.assign(rs.begin(), rs.end());
    reads.setWeightTag(weightTag);
    const uint16_t f = reads.empty() || !reads[0] ? 0 : reads[0]->flag;
    flag = (f & BAM_FREAD1) ? 1 : (f & BAM_FREAD2) ? 2 : 0;
}

void DatumWithReads::prepare() {
    if (consensusLen > 0) return;
    clips.resize(reads.size());
    start = 4294967295LL;
    end = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const BAMRead* r = reads[i];
        int head = 0, tail = 0;
        r->getSoftClips(head, tail);
        clips[i] = {head, tail};
        start = std::min<int64_t>(start, (int64_t)(uint32_t)r->pos - head);
        end = std::max<int64_t>(end, (int64_t)(uint32_t)r->end + tail);
    }
    std::vector<ColumnCount> cols;
    insertions.clear();
    chosen.clear();
    cigar.clear();
    reads.countColumns(clips, start, end, cols, insertions);
    call_consensus_ops(reads, cols, insertions, start, end, rawCigar, chosen);
    build_consensus_cigar(rawCigar, chosen, start, end, cigar);
    int32_t len = 0;
    for (uint32_t w : cigar) {
        const int op = (int)(w & 0xf);
        if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            len += (int32_t)(w >> 4);
    }
    consensusLen = len;
    if (param && param->max_rep_unit_len > 0)
        mark_reads_common_repeating(reads, clips, start, end, consensusLen, rawCigar, cigar, repMask,
                                    param->rep_len_thresh, param->max_rep_unit_len);
}

void collect_datum_counts(const UMIBaseErrorModel* base, const UMIIndelErrorModel* indel, int minBaseQual,
                          const DatumWithReads& item, const std::vector<BAMRead*>& reads, const SoftClipList& clips,
                          LocusAlleleCount& target) {
    if (base) {
        std::unique_ptr<RepAwareErrorModel> ctx(base->newRepAwareModel(
            base->getErrorModel((int)reads.size(), item.flag), item.repMask, item.consensusLen));
        if (ctx)
            collect_base_error_data(*ctx, minBaseQual, reads, nullptr, clips, item.start, item.end, item.consensusLen,
                                    item.rawCigar, item.cigar, item.chosen, nullptr, nullptr, &target, false);
    }
    if (indel) {
        std::unique_ptr<RepAwareErrorModel> ctx(indel->newRepAwareModel(
            indel->getErrorModel((int)reads.size(), item.flag), item.repMask, item.consensusLen));
        if (ctx)
            collect_indel_error_data(*ctx, reads, nullptr, clips, item.start, item.end, item.consensusLen,
                                     item.rawCigar, item.cigar, item.chosen, nullptr, nullptr, &target, nullptr,
                                     nullptr, nullptr, nullptr, true);
    }
}

} // namespace UMI_MODEL
