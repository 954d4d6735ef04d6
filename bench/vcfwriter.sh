#!/usr/bin/env bash
# Sharded VCF writing: the merge step (shard files appended by copying whole
# compressed blocks, index entries translated) against the time the shards
# took to write; and our direct BGZF write against bgzip on the same text.
# Prints "what ours_s peer_s ratio" lines.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
N=${N:-1000000}
SHARDS=${SHARDS:-40}
bench_tmpdir vcfwriter_bench
bench_compile bench/vcfwriter_bench.cpp "$T/vcfwriter_bench"

read -r write merge direct < <("$T/vcfwriter_bench" "$T/out.vcf.gz" "$N" "$SHARDS" "$T")
bgzip -t "$T/out.vcf.gz"
line "vcfwriter_merge_${N}_records_${SHARDS}_shards" "$merge" "$write"

zcat "$T/out.vcf.gz" > "$T/out.vcf"
peer=$(elapsed sh -c "bgzip -l 6 -c '$T/out.vcf' > '$T/peer.vcf.gz' && tabix -p vcf '$T/peer.vcf.gz'")
line "vcfwriter_direct_write_indexed_${N}_records" "$direct" "$peer"
