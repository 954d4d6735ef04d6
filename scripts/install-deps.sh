#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks use.
# Idempotent: does nothing when all packages are already present. Quiet: the
# package manager's output goes to a log file (build/install-deps.log, or
# $INSTALL_LOG), whose tail is shown only when the install fails.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config ninja-build lld
  libgtest-dev googletest
  zlib1g-dev libdeflate-dev libbz2-dev liblzma-dev libssl-dev nginx-light
  nlohmann-json3-dev libboost-dev libboost-graph-dev graphviz
  samtools bcftools tabix libhts-dev
  picard-tools libhtsjdk-java default-jre-headless default-jdk-headless
  python3 python3-numpy python3-pandas python3-scipy liblapack-dev hyperfine time bc r-base-core
  ccache squid microsocks nodejs node-aws4 pbsim minimap2 liblmdb-dev lmdb-utils bedtools parasail emboss qemu-user hisat2 freebayes art-nextgen-simulation-tools bwa
  libhdf5-dev hdf5-tools python3-h5py cnvkit
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all dependencies present"
  exit 0
fi

LOG=${INSTALL_LOG:-$(cd "$(dirname "$0")/.." && pwd)/build/install-deps.log}
mkdir -p "$(dirname "$LOG")"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
printf 'install-deps: installing %d packages ... ' ${#missing[@]}
if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$LOG" 2>&1; then
  echo "failed; the end of $LOG:"
  tail -n 30 "$LOG"
  exit 1
fi
echo "installed ${missing[*]} (log: $LOG)"
