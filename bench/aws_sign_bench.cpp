// Signs requests in a loop and prints the seconds taken:
//   aws_sign_bench sign N   N signatures with a fixed key
//   aws_sign_bench apply N  N signatures through the process-wide credentials
//                           (renewal checks included)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/AWSAuth.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: aws_sign_bench sign|apply N\n");
        return 2;
    }
    const long n = atol(argv[2]);
    const AccessKey key = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    AWSAuth* auth = nullptr;
    if (strcmp(argv[1], "apply") == 0) auth = new AWSAuth(AwsCredentials::instance(), "s3");
    auto t0 = std::chrono::steady_clock::now();
    size_t sink = 0;
    for (long i = 0; i < n; ++i) {
        HTTPRequest r;
        r.parse("https://bucket/prefix/sample.bam");
        r.headers["Range"] = "bytes=" + std::to_string(i * 65536) + "-" + std::to_string(i * 65536 + 65535);
        if (auth)
            auth->apply(r);
        else
            AWSAuth::sign(r, "s3", "us-east-1", key, 1700000000 + i);
        sink += r.headers["Authorization"].size();
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%.6f\n", s);
    return sink == 0;
}
