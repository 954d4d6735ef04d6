// Signs requests in a loop and prints the seconds taken:
//   aws_sign_bench sign N       N S3 signatures with a fixed key
//   aws_sign_bench apply N      N S3 signatures through the process-wide
//                               credentials (renewal checks included)
//   aws_sign_bench oss-sign N   the same for OSS
//   aws_sign_bench oss-apply N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/AWSAuth.h"
#include "base/AliyunAuth.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: aws_sign_bench sign|apply|oss-sign|oss-apply N\n");
        return 2;
    }
    const long n = atol(argv[2]);
    const std::string mode = argv[1];
    const bool oss = mode.compare(0, 4, "oss-") == 0;
    const AccessKey key = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    HTTPAuth* auth = nullptr;
    if (mode == "apply") auth = new AWSAuth(AwsCredentials::instance(), "s3");
    if (mode == "oss-apply") auth = new AliyunAuth(AliyunCredentials::instance(), "oss");
    auto t0 = std::chrono::steady_clock::now();
    size_t sink = 0;
    for (long i = 0; i < n; ++i) {
        HTTPRequest r;
        r.parse("https://bucket/prefix/sample.bam");
        r.headers["Range"] = "bytes=" + std::to_string(i * 65536) + "-" + std::to_string(i * 65536 + 65535);
        if (auth)
            auth->apply(r);
        else if (oss)
            AliyunAuth::sign(r, "oss", "cn-hangzhou", key, 1700000000 + i);
        else
            AWSAuth::sign(r, "s3", "us-east-1", key, 1700000000 + i);
        sink += r.headers["Authorization"].size();
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%.6f\n", s);
    return sink == 0;
}
