#include "algo/umi/UmiParam.h"

#include <cmath>

#include "readdata/IntervalList.h"

void UMIParam::prepare() {
    pre_error_prob = std::pow(10.0, -pre_umi_error_rate / 10.0);
    post_error_prob = std::pow(10.0, -post_umi_error_rate / 10.0);
    pre_error_keep = 1 - 0.75 * pre_error_prob;
    ins_error_prob = std::pow(10.0, -ins_error_qual / 10.0);
    del_error_prob = std::pow(10.0, -del_error_qual / 10.0);
    if (training_intervals) {
        training_intervals->pad(region_padding);
        training_intervals->merge();
    }
}
