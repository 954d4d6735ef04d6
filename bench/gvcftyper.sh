#!/usr/bin/env bash
# The joint genotyper's set-up: opening, checking and header-merging 1,000
# small gVCFs (renamed copies of one), at 8 threads against 1 thread, with
# the same output; the peak RSS its progress lines report. Then the
# allocations of the per-site allele merge and sample step once warm, over
# D1's sites. Last, joint calling of N inputs (renamed copies of our
# Haplotyper's gVCFs of D1 and DS1's normal and tumour on D1's chr20 region)
# at 1 thread against bcftools merge -g over the same inputs (which merges
# but does not genotype), 8 against 1 thread, records per second and peak
# RSS; the streaming path (--io_threads 4) against the shard path and
# bcftools merge at 8 threads, its peak RSS with the default and small
# queues, and at 1,000 inputs its wall time per I/O thread count.
# Usage: [PARTS="header alloc joint stream io"] [SHARD=5000] [PEER_LIMIT=170] bench/gvcftyper.sh [N ...]
# (default: every part, N = 100 1000). PARTS picks the parts, so that one
# timed run stays short: "joint" is ours against bcftools at 1 and 8
# threads, "stream" the streaming path against the shard path and bcftools
# at 8 threads, "io" the I/O thread counts at 1,000 inputs. A bcftools run
# still going after PEER_LIMIT seconds is stopped and reported as "> limit"
# (its ratio then an upper bound). SHARD is the shard length over the 200 kb
# region: 5 kb gives 40 shards, so all 8 threads have work to the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
REF=$DATA/ref/ref.fa.gz
IN=$BENCH_DIR/gvcftyper-1000
bench_tmpdir gvcftyper
PARTS=${PARTS:-header alloc joint stream io}
SHARD=${SHARD:-5000}
PEER_LIMIT=${PEER_LIMIT:-170}
part() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }

# Best wall time of a peer command, or "limit" when one run passes PEER_LIMIT.
bounded() {
  local b= t _ s
  for _ in $(seq "$RUNS"); do
    s=$(now)
    if ! timeout "$PEER_LIMIT" "$@" > /dev/null 2>&1; then
      echo "limit"
      return 0
    fi
    t=$(awk -v a="$s" -v b="$(now)" 'BEGIN { printf "%.6f", b - a }')
    b=$(awk -v t="$t" -v b="$b" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$b"
}
# line for a bounded peer time: "what ours peer ratio", or "> limit" and "< ratio".
bline() {
  if [ "$3" = limit ]; then
    awk -v w="$1" -v o="$2" -v p="$PEER_LIMIT" 'BEGIN { printf "%s %.3f >%.0f <%.2f\n", w, o, p, o / p }'
  else
    line "$1" "$2" "$3"
  fi
}

if [ ! -f "$IN/done" ]; then
  mkdir -p "$IN"
  for i in $(seq 0 999); do
    {
      printf '##fileformat=VCFv4.2\n##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">\n'
      printf '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">\n'
      printf '##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n'
      printf '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
      printf '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred-scaled genotype likelihoods">\n'
      printf '##contig=<ID=chr20_10M,length=3000000>\n##contig=<ID=chr20_34M,length=3000000>\n'
      printf '##contig=<ID=ecoli_MG1655,length=4639675>\n'
      printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS%d\n' "$i"
      printf 'chr20_10M\t1001\t.\tA\t<NON_REF>\t.\t.\tEND=1100\tGT:PL\t0/0:0,60,900\n'
    } | bgzip -c > "$IN/s$i.g.vcf.gz"
    tabix -p vcf "$IN/s$i.g.vcf.gz"
  done
  touch "$IN/done"
fi
ls "$IN"/s*.g.vcf.gz | sort -V > "$T/list.txt"

run() { "$DRIVER" -t "$1" -r "$REF" --algo GVCFtyper "$T/out$1.vcf.gz" - < "$T/list.txt"; }
# Seconds of the stage's set-up alone (opening, checking and merging the
# inputs' headers), from the driver's "init" timer; best of RUNS.
setup() {
  local b= t _
  for _ in $(seq "$RUNS"); do
    t=$(run "$1" 2>&1 >/dev/null | awk '$1 == "init:" { print $8 }')
    b=$(awk -v t="$t" -v b="$b" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$b"
}
export -f run
export DRIVER REF T
strip() { bgzip -dc "$1" | grep -v '^##QuandrelCommandLine'; }
# "LABEL: yes" when two outputs hold the same lines but the command line.
same() { if cmp -s <(strip "$1") <(strip "$2"); then echo "$3: yes"; else echo "$3: NO"; fi; }

bench_header
if part header; then
  t1=$(best bash -c 'run 1')
  t8=$(best bash -c 'run 8')
  awk -v a="$t1" -v b="$t8" 'BEGIN { printf "whole_run_1000_headers_t8_vs_t1 %.3f %.3f %.2f\n", b, a, a / b }'
  s1=$(setup 1)
  s8=$(setup 8)
  awk -v a="$s1" -v b="$s8" 'BEGIN { printf "header_merge_1000_t8_vs_t1 %.3f %.3f %.2f\n", b, a, a / b }'
  same "$T/out1.vcf.gz" "$T/out8.vcf.gz" "same output at 1 and 8 threads"
  "$DRIVER" -t 8 -r "$REF" --algo GVCFtyper "$T/rss.vcf.gz" - < "$T/list.txt" 2>&1 >/dev/null | grep -E '^(Preparing|Merging|Input files)'
fi
if part alloc; then
  bench_build algo_tests
  "$BUILD/variant/test/algo_tests" \
    --gtest_filter='GVCFtyperSiteMerge.WarmMergeAllocatesNothingOverD1Sites:GVCFtyperSampleData.WarmSampleStepAllocatesNothingOverD1Sites' |
    grep -E '^(allele merge|sample step):' || echo "allocation counts not available (sanitizer build?)"
fi
part joint || part stream || part io || exit 0

# Joint calling.
JOINT=$BENCH_DIR/gvcftyper-joint
REGION=chr20_10M:1500001-1700000
if [ ! -f "$JOINT/base.done" ]; then
  mkdir -p "$JOINT"
  for s in D1/D1 DS1/normal DS1/tumor; do
    n=$(basename "$s")
    "$DRIVER" -t 8 -r "$REF" -i "$DATA/$s.bam" --interval "$REGION" --algo Haplotyper --emit_mode gvcf \
      "$JOINT/$n.full.g.vcf.gz" 2>/dev/null
    # Only the region's records: copies stay small.
    bcftools view -r "$REGION" -Oz -o "$JOINT/$n.g.vcf.gz" "$JOINT/$n.full.g.vcf.gz"
    tabix -f -p vcf "$JOINT/$n.g.vcf.gz"
  done
  touch "$JOINT/base.done"
fi
bases=(D1 normal tumor)
for N in "${@:-100 1000}"; do
  for N1 in $N; do
    D=$JOINT/n$N1
    if [ ! -f "$D/done" ]; then
      mkdir -p "$D"
      for i in $(seq 0 $((N1 - 1))); do
        b=${bases[$((i % 3))]}
        echo "S$i" > "$D/name$i"
        bcftools reheader -s "$D/name$i" -o "$D/s$i.g.vcf.gz" "$JOINT/$b.g.vcf.gz"
        tabix -p vcf "$D/s$i.g.vcf.gz"
      done
      rm -f "$D"/name*
      touch "$D/done"
    fi
    ls "$D"/s*.g.vcf.gz | sort -V > "$T/joint$N1.txt"
    # The region only, in shards of SHARD bases.
    ours() {
      "$DRIVER" -t "$1" --interval "$REGION" --traverse_param "$SHARD/1000" -r "$REF" --algo GVCFtyper \
        "$T/joint$2_t$1.vcf.gz" - < "$T/joint$2.txt"
    }
    peer() { bcftools merge --threads 0 -g "$REF" -l "$T/joint$1.txt" -Oz -o "$T/peer$1.vcf.gz"; }
    export -f ours peer
    export REGION SHARD
    # The streaming path: reader threads, calling threads, ordered output.
    stream() {
      "$DRIVER" -t 8 --interval "$REGION" --traverse_param "$SHARD/1000" -r "$REF" --algo GVCFtyper --io_threads "$1" \
        "$T/stream$2_io$1.vcf.gz" - < "$T/joint$2.txt"
    }
    peer8() { bcftools merge --threads 8 -g "$REF" -l "$T/joint$1.txt" -Oz -o "$T/peer8_$1.vcf.gz"; }
    export -f stream peer8
    if part joint; then
      o1=$(best bash -c "ours 1 $N1")
      o8=$(best bash -c "ours 8 $N1")
      p1=$(bounded bash -c "peer $N1")
      bline "joint_${N1}_inputs_t1_vs_bcftools_merge" "$o1" "$p1"
      line "joint_${N1}_inputs_t8_vs_t1" "$o8" "$o1"
      same "$T/joint${N1}_t1.vcf.gz" "$T/joint${N1}_t8.vcf.gz" "joint $N1 inputs: same output at 1 and 8 threads"
      recs=$(bgzip -dc "$T/joint${N1}_t1.vcf.gz" | grep -vc '^#' || true)
      awk -v r="$recs" -v a="$o1" -v b="$o8" -v n="$N1" \
        'BEGIN { printf "joint %d inputs: %d records, %.0f records/s at 1 thread, %.0f at 8\n", n, r, r / a, r / b }'
      echo "joint $N1 inputs: peak RSS $(peak_mb "$DRIVER" -t 8 -r "$REF" --algo GVCFtyper "$T/rss$N1.vcf.gz" \
        - < "$T/joint$N1.txt") MiB at 8 threads, whole genome"
      echo "joint $N1 inputs: peak RSS $(peak_mb "$DRIVER" -t 8 --interval "$REGION" -r "$REF" --algo GVCFtyper \
        "$T/rss$N1.vcf.gz" - < "$T/joint$N1.txt") MiB at 8 threads, region only"
    fi
    if part stream; then
      o8=$(best bash -c "ours 8 $N1")
      s4=$(best bash -c "stream 4 $N1")
      p8=$(bounded bash -c "peer8 $N1")
      line "joint_${N1}_inputs_stream_io4_vs_shard_t8" "$s4" "$o8"
      bline "joint_${N1}_inputs_stream_io4_vs_bcftools_merge_t8" "$s4" "$p8"
      same "$T/joint${N1}_t8.vcf.gz" "$T/stream${N1}_io4.vcf.gz" "joint $N1 inputs: streaming output same as the shard path"
      # Heap allocations of the whole run (counting shim) over the first half
      # of the region and over all of it: the difference per record written
      # in the second half is what a called site costs once warm.
      gcc -O2 -shared -fPIC -o "$T/malloc_count.so" bench/malloc_count.c
      counted() {
        MALLOC_COUNT_OUT="$T/count.txt" LD_PRELOAD="$T/malloc_count.so" "$DRIVER" -t 8 --interval "$1" \
          --traverse_param 200000/1000 -r "$REF" --algo GVCFtyper --io_threads 4 "$T/count.vcf.gz" - \
          < "$T/joint$N1.txt" > /dev/null 2>&1
        echo "$(cat "$T/count.txt") $(bgzip -dc "$T/count.vcf.gz" | grep -vc '^#')"
      }
      read -r a1 r1 <<< "$(counted chr20_10M:1500001-1600000)"
      read -r a2 r2 <<< "$(counted "$REGION")"
      awk -v a1="$a1" -v a2="$a2" -v r1="$r1" -v r2="$r2" -v n="$N1" 'BEGIN {
        printf "joint %d inputs: streaming allocations %d (100 kb) and %d (200 kb), %.0f per record of the second 100 kb\n",
          n, a1, a2, (a2 - a1) / (r2 - r1) }'
      for opts in "" "--io_qdepth 2 --io_winsize 100000"; do
        echo "joint $N1 inputs: peak RSS $(peak_mb "$DRIVER" -t 8 --interval "$REGION" --traverse_param "$SHARD/1000" \
          -r "$REF" --algo GVCFtyper --io_threads 4 $opts "$T/rss_stream$N1.vcf.gz" - < "$T/joint$N1.txt") MiB" \
          "streaming at 8 threads, io_threads 4 $opts"
      done
    fi
    if part io && [ "$N1" -ge 1000 ]; then
      for io in 1 2 4 8; do
        echo "joint $N1 inputs: -t 8 --io_threads $io $(best bash -c "stream $io $N1") s"
      done
    fi
  done
done
