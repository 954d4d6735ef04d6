// Reads a path through IOHandle from start to end and prints the byte count:
// remote_read_bench URL
#include <cstdio>
#include <memory>
#include <vector>

#include "readdata/IOHandle.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: remote_read_bench PATH\n");
        return 2;
    }
    std::unique_ptr<IOHandle> h(IOHandle::open(argv[1], "r"));
    if (!h) {
        perror(argv[1]);
        return 1;
    }
    std::vector<char> buf(1 << 20);
    long long total = 0;
    ssize_t n;
    while ((n = h->read(buf.data(), buf.size())) > 0) total += n;
    if (n < 0) {
        fprintf(stderr, "read failed: %s\n", h->strerror());
        return 1;
    }
    printf("%lld\n", total);
    return 0;
}
