// bgzf_demo IN OUT THREADS    : reads IN (BGZF, gzip or plain), writes OUT as
//                               BGZF compressed on a pool of THREADS threads.
// bgzf_demo -d IN OUT THREADS : reads IN (BGZF or gzip), inflating blocks ahead on
//                               THREADS threads, writes OUT plain.
// Prints bytes in, bytes out and seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/thread_coop.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

static IOHandle* open_input(const char* path) {
    unsigned char magic[2] = {0, 0};
    IOHandle* h = IOHandle::open(path, "r");
    if (!h) return nullptr;
    ssize_t n = h->read(magic, 2);
    if (n < 0 || h->seek(0, 0) != 0) {
        delete h;
        return nullptr;
    }
    if (n == 2 && magic[0] == 0x1f && magic[1] == 0x8b) return new BGZFHandle(h, -1);
    return h;
}

int main(int argc, char** argv) {
    bool decompress = argc > 1 && strcmp(argv[1], "-d") == 0;
    int a = decompress ? 2 : 1;
    if (argc - a != 3) {
        fprintf(stderr, "usage: %s [-d] IN OUT THREADS\n", argv[0]);
        return 2;
    }
    const char* in = argv[a];
    const char* out = argv[a + 1];
    int threads = atoi(argv[a + 2]);
    auto t0 = std::chrono::steady_clock::now();

    IOHandle* src = open_input(in);
    if (!src) {
        fprintf(stderr, "Failed to open %s: %s\n", in, strerror(errno));
        return 1;
    }
    IOHandle* dst = IOHandle::open(out, "w");
    if (!dst) {
        fprintf(stderr, "Failed to open %s: %s\n", out, strerror(errno));
        delete src;
        return 1;
    }
    thread_coop pool;
    if (decompress && threads > 0) {
        BGZFHandle* b = dynamic_cast<BGZFHandle*>(src);
        pool.start(threads);
        if (b) b->set_prefetch(&pool);
    }
    if (!decompress) {
        dst = new BGZFHandle(dst, -1);
        if (threads > 0) {
            pool.start(threads);
            dst->set_async(&pool, nullptr, nullptr, nullptr);
        }
    }
    std::vector<char> buf(1 << 20);
    int64_t total = 0;
    int rc = 0;
    for (;;) {
        ssize_t r = src->read(buf.data(), buf.size());
        if (r < 0) {
            fprintf(stderr, "Failed to read %s: %s\n", in, src->strerror());
            rc = 1;
            break;
        }
        if (r == 0) break;
        if (dst->write(buf.data(), r) != r) {
            fprintf(stderr, "Failed to write %s: %s\n", out, dst->strerror());
            rc = 1;
            break;
        }
        total += r;
    }
    if (dst->close() < 0 && rc == 0) {
        fprintf(stderr, "Failed to close %s: %s\n", out, dst->strerror());
        rc = 1;
    }
    delete dst;
    src->close();
    delete src;
    pool.stop();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int64_t outBytes = IOHandle::file_size(out);
    printf("bytes_in %lld bytes_out %lld seconds %.3f\n", (long long)total, (long long)outBytes, secs);
    return rc;
}
