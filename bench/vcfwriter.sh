#!/usr/bin/env bash
# Sharded VCF writing: the merge step (shard files appended by copying whole
# compressed blocks, index entries translated) against the time the shards
# took to write; and our direct BGZF write against bgzip on the same text.
# Prints "what ours_s peer_s ratio" lines.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
N=${N:-1000000}
SHARDS=${SHARDS:-40}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target qreaddata >/dev/null
T=$(mktemp -d /tmp/vcfwriter_bench.XXXXXX)
trap 'rm -rf "$T"' EXIT
g++ -O2 -std=c++17 -Ivariant/src bench/vcfwriter_bench.cpp "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
    -ldeflate -lz -lcrypto -lpthread -o "$T/vcfwriter_bench"

read -r write merge direct < <("$T/vcfwriter_bench" "$T/out.vcf.gz" "$N" "$SHARDS" "$T")
bgzip -t "$T/out.vcf.gz"
printf "vcfwriter_merge_%s_records_%s_shards %.3f %.3f %.3f\n" "$N" "$SHARDS" "$merge" "$write" "$(echo "$merge / $write" | bc -l)"

zcat "$T/out.vcf.gz" > "$T/out.vcf"
s=$(date +%s.%N); bgzip -l 6 -c "$T/out.vcf" > "$T/peer.vcf.gz"; tabix -p vcf "$T/peer.vcf.gz"; e=$(date +%s.%N)
peer=$(echo "$e - $s" | bc -l)
printf "vcfwriter_direct_write_indexed_%s_records %.3f %.3f %.3f\n" "$N" "$direct" "$peer" "$(echo "$direct / $peer" | bc -l)"
