#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks use.
# Idempotent: does nothing when all packages are already present.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config
  libgtest-dev googletest
  zlib1g-dev libdeflate-dev libbz2-dev liblzma-dev libssl-dev
  nlohmann-json3-dev libboost-dev
  samtools bcftools tabix libhts-dev
  picard-tools libhtsjdk-java default-jre-headless
  python3 hyperfine time bc
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
