// Haplotype BAM writer bench.
//   hapbam_bench write IN.bam OUT.bam SHARDS THREADS: the mapped records of
//     IN, tagged as one-record regions, written by THREADS workers through
//     one shard file each of SHARDS, then merged in order into OUT (+.bai);
//     prints the seconds of that part (reading IN left out).
//   hapbam_bench gen HEADER.bam DIR SHARDS RECORDS: shard files of RECORDS
//     synthetic records each; hapbam_bench merge HEADER.bam DIR SHARDS OUT
//     merges them (its peak memory is what the caller measures).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/HapBamWriter.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadHeaderBuilder.h"
#include "readdata/bam1.h"

// Runs one of three modes around a single HapBamWriter, final_, which stands for the merged output
// and is copied by whoever writes shard files. In write mode the records are held in memory, cut
// into contiguous shards and written by threads that each own a copy; after all threads have
// joined, the main thread merges the shards in index order, which keeps the input's order. The gen
// mode makes shards without opening final_, and merge mode reads such shards back.
static void tag(bam1_t* b, int rs, int re) {
    char zh[48];
    snprintf(zh, sizeof zh, "A%d_%d_H0", rs, re);
    // The length counts the terminating zero that a Z field needs: A100_101_H0 has 11 characters
    // and is stored as 12 bytes.
    bam1_aux_append(b, "ZH", 'Z', (int)strlen(zh) + 1, zh);
}

static std::string part(const std::string& dir, int i) { return dir + "/part" + std::to_string(i) + ".bam"; }

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    const std::string mode = argv[1];
    std::unique_ptr<BAMHandle> in(BAMHandle::create(argv[2], nullptr, 0));
    ReadFileHeader header({in.get()}, nullptr, 0);
    ReadHeaderBuilder builder(&header);
    builder.addProgram("hapbam_bench", "hapbam_bench");
    const int shards = atoi(argv[4]);
    HapBamWriter final_(header, builder, {});
    if (mode == "write") {
        std::vector<bam1_t*> recs;
        bam1_t* b = nullptr;
        while (in->bam_read1(b) > 0) {
            // Both tests are needed: an unmapped read can carry its mate's contig, so tid alone
            // does not reveal it.
            if (b->core.tid < 0 || (b->core.flag & 4)) continue;
            bam1_t* c = bam1_dup(b);
            tag(c, c->core.pos, c->core.pos + 1);
            recs.push_back(c);
        }
        bam1_destroy(b);
        const int threads = atoi(argv[5]);
        const std::string out = argv[3];
        const std::string dir = out + ".parts";
        std::string cmd = "mkdir -p '" + dir + "'";
        if (system(cmd.c_str()) != 0) return 1;
        const auto t0 = std::chrono::steady_clock::now();
        final_.open(out.c_str());
        std::vector<size_t> cut(shards + 1);
        // Multiplying before dividing spreads the remainder and makes the last cut equal the
        // record count: 10 records in 3 shards give cuts 0, 3, 6, 10.
        for (int i = 0; i <= shards; ++i) cut[i] = recs.size() * i / shards;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                HapBamWriter copy(final_);
                // Striding by the thread count gives every shard one owner without a lock: with 8
                // shards and 3 threads, thread 0 takes 0, 3 and 6.
                for (int s = t; s < shards; s += threads) {
                    copy.open(part(dir, s).c_str());
                    for (size_t k = cut[s]; k < cut[s + 1]; ++k) {
                        copy.flush(recs[k]->core.pos - 300);
                        // A duplicate is handed over because recs keeps its own records and
                        // destroys them at the end.
                        copy.add(bam1_dup(recs[k]));
                    }
                    copy.close();
                }
            });
        for (auto& th : pool) th.join();
        for (int s = 0; s < shards; ++s) {
            // The limit passed to merge is where the next shard starts, if that is on the same
            // contig. Positions on another contig cannot be compared, so there, as after the final
            // shard, the largest int is used.
            const bool last = s + 1 == shards || recs[cut[s + 1]]->core.tid != recs[cut[s + 1] - 1]->core.tid;
            final_.merge(part(dir, s).c_str(), last ? 0x7fffffff : recs[cut[s + 1]]->core.pos);
        }
        final_.close();
        printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // Removes the directory only if it is empty; the result is ignored.
        rmdir(dir.c_str());
        for (bam1_t* r : recs) bam1_destroy(r);
        return 0;
    }
    const std::string dir = argv[3];
    if (mode == "gen") {
        const long n = atol(argv[5]);
        char seq[101];
        memset(seq, 'A', 100);
        seq[100] = 0;
        // A CIGAR word keeps the length above its low four bits, and operation 0 is a match, so
        // this is 100M.
        const uint32_t cig = 100u << 4;
        for (int s = 0; s < shards; ++s) {
            HapBamWriter copy(final_);
            copy.open(part(dir, s).c_str());
            for (long k = 0; k < n; ++k) {
                // Starts keep rising from one shard to the next: with n = 1000, record 5 of shard
                // 2 starts at 4010. Twice the total record count must fit in an int.
                const int pos = int((s * n + k) * 2);
                bam1_t* r = bam1_init();
                std::string name = "r" + std::to_string(s) + "_" + std::to_string(k);
                bam1_build(r, name.c_str(), (int)name.size(), 0, 0, pos, pos + 100, 60, 1, &cig, -1, -1, 0, 100, seq,
                           nullptr, 0, nullptr);
                tag(r, pos, pos + 100);
                copy.flush(pos - 300);
                copy.add(r);
            }
            copy.close();
        }
        return 0;
    }
    if (mode == "merge") {
        final_.open(argv[5]);
        for (int s = 0; s < shards; ++s) final_.merge(part(dir, s).c_str(), 0x7fffffff);
        final_.close();
        return 0;
    }
    return 2;
}
