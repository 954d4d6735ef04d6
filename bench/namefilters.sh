#!/usr/bin/env bash
# Cost of the read-name, flow-quality and gene-assignment read filters in
# front of the ReadWriter stage.
#  - ReadNameFilter with a 1,000,000-name text list against
#    samtools view -@N -b -N names.txt plus samtools index, N = 1 and all cores;
#  - ReadNameFilter with a 10,000,000-name LMDB set (mark_dup, so every read
#    is written) against the same run without the filter;
#  - UltimaReadFilter on reads carrying tp/t0 tags, and AssignGeneReadTransform
#    with a 60,000-gene GTF, each against the run without the filter.
# Usage: bench/namefilters.sh [input.bam]   (default: D1 merged 20 times)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$(bench_d1_copies 20)}
REF=$DATA/ref/ref.fa.gz
ALL=$(nproc)
bench_tmpdir namefilters

# Names: a third of the input's own names, then made-up ones.
samtools view "$IN" | cut -f1 | sort -u | awk 'NR % 3 == 1' > "$T/real.txt"
real=$(wc -l < "$T/real.txt")
fake() { seq 1 "$1" | sed 's/^/SIMX:9:HFAKEXX:1:1101:/'; }
{ cat "$T/real.txt"; fake $((1000000 - real)); } > "$T/names.txt"
# mdb_load in its own dump format, so that the map size can be given.
{ printf 'VERSION=3\nformat=print\ntype=btree\nmapsize=8589934592\nHEADER=END\n'
  { cat "$T/real.txt"; fake $((10000000 - real)); } | awk '{ print " " $0; print " " }'
  echo DATA=END; } | mdb_load -n "$T/names.db"

plain() { "$DRIVER" -t "$1" -r "$REF" -i "$2" --algo ReadWriter "$T/plain.bam"; }
with() { local n=$1 in=$2; shift 2; "$DRIVER" -t "$n" -r "$REF" -i "$in" --read_filter "$@" --algo ReadWriter "$T/f.bam"; }
peer_names() { samtools view -@"$1" -b -N "$T/names.txt" -o "$T/p.bam" "$IN" && samtools index -@"$1" "$T/p.bam"; }

bench_header
for n in 1 "$ALL"; do
  line "readnames_1M_text_t$n" "$(best with "$n" "$IN" ReadNameFilter,read_name_file="$T/names.txt")" \
    "$(best peer_names "$n")"
done
cmp <(samtools view "$T/f.bam" | md5sum) <(samtools view "$T/p.bam" | md5sum) >/dev/null ||
  echo "# warning: ReadNameFilter and samtools -N differ" >&2
# Runs with and without a filter: the same command but for the filter, timed
# in alternating pairs (medians), as the share of the filter is what counts.
db_on() { with "$ALL" "$IN" ReadNameFilter,exclude=true,mark_dup=1,read_name_file="$T/names.db"; }
plain_in() { plain "$ALL" "$IN"; }
line "readnames_10M_db_markdup_t${ALL}_vs_nofilter" $(paired db_on plain_in)

# Flow reads: D1 with tp and t0 on every read.
samtools view -h "$DATA/D1/D1.bam" | awk 'BEGIN { OFS = "\t"; srand(7) }
  /^@/ { print; next }
  { n = length($10); tp = "tp:B:c"; t0 = "t0:Z:"
    for (i = 0; i < n; i++) { tp = tp "," (int(rand() * 3) - 1); t0 = t0 sprintf("%c", 43 + int(rand() * 30)) }
    print $0, tp, t0 }' | samtools view -b -o "$T/flow.bam" - && samtools index "$T/flow.bam"
ultima_on() { with "$ALL" "$T/flow.bam" UltimaReadFilter,keep_oq=true; }
plain_flow() { plain "$ALL" "$T/flow.bam"; }
line "ultima_keep_oq_t${ALL}_vs_nofilter" $(paired ultima_on plain_flow)
# The tags more than double the output; against a run that writes as much
# (its own output as input) the ratio shows the filter's share alone.
cp "$T/f.bam" "$T/flow_tagged.bam" && samtools index "$T/flow_tagged.bam"
plain_tagged() { plain "$ALL" "$T/flow_tagged.bam"; }
line "ultima_keep_oq_t${ALL}_vs_same_output" $(paired ultima_on plain_tagged)

# 60,000 genes of 500 to 3,000 bases over the whole reference.
awk 'BEGIN { OFS = "\t"; srand(11) } { len[NR] = $2; name[NR] = $1; total += $2 }
  END { for (g = 1; g <= 60000; g++) { r = rand() * total
          for (c = 1; r > len[c]; c++) r -= len[c]
          s = int(r) + 1; e = s + 500 + int(rand() * 2500); if (e > len[c]) e = len[c]
          print name[c], "bench", "gene", s, e, ".", "+", ".", "gene_id \"G" g "\"; gene_name \"N" g "\";" } }' \
  "$REF.fai" | sort -k1,1 -k4,4n > "$T/genes.gtf"
gene_on() { with "$ALL" "$IN" AssignGeneReadTransform,gtf="$T/genes.gtf"; }
line "assign_gene_60k_t${ALL}_vs_nofilter" $(paired gene_on plain_in)
