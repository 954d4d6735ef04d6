// The Corvane model-apply relay over a file that grows for two seconds in
// bursts, with a stand-in applier that copies its input: wall time and the
// process's CPU time (a relay that spins shows about a CPU-second per
// second).
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "algo/vcall/corvane/CorvaneModelApply.h"

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string out = dir + "/relay.vcf", applied = dir + "/relay.applied.vcf";
    FILE* f = fopen(out.c_str(), "wb");
    Corvane::ModelApply m(out, applied, "model", "Corvane",
                          [](const std::string& in, const std::string& o, const std::string&, const std::string&,
                             thread_coop*, int) {
                              const int fd = atoi(in.c_str() + 1);
                              FILE* w = fopen(o.c_str(), "wb");
                              char buf[65536];
                              ssize_t n;
                              while ((n = read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, size_t(n), w);
                              fclose(w);
                              close(fd);
                          });
    timespec c0, c1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    const auto t0 = std::chrono::steady_clock::now();
    m.start(nullptr);
    std::string line(200, 'A');
    line.back() = '\n';
    size_t bytes = 0;
    for (int burst = 0; burst < 40; ++burst) {
        for (int i = 0; i < 500; ++i) bytes += fwrite(line.data(), 1, line.size(), f);
        fflush(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fclose(f);
    m.stop();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = double(c1.tv_sec - c0.tv_sec) + 1e-9 * double(c1.tv_nsec - c0.tv_nsec);
    printf("relay_wall_s %.3f relay_cpu_s %.3f bytes %zu\n", wall, cpu, bytes);
    return 0;
}
