#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs all tests. The
# parsers' fuzz and damaged-input tests also run under AddressSanitizer, the
# task pool and the sharder's tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS"

if [ "${QUANDREL_SKIP_ASAN:-0}" != 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUANDREL_SANITIZE=address >/dev/null
  cmake --build build-asan -j "$JOBS" --target base_tests readdata_tests
  FUZZ='*Fuzz*:*Mutated*:*RandomDamage*:*Damaged*:*Truncat*:*Corrupt*'
  echo "== fuzz and damaged-input tests under AddressSanitizer"
  build-asan/variant/test/base_tests --gtest_filter="$FUZZ" --gtest_brief=1
  build-asan/variant/test/readdata_tests --gtest_filter="$FUZZ" --gtest_brief=1
fi

if [ "${QUANDREL_SKIP_TSAN:-0}" != 1 ]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUANDREL_SANITIZE=thread >/dev/null
  cmake --build build-tsan -j "$JOBS" --target base_tests driver_tests
  echo "== task pool and sharder tests under ThreadSanitizer"
  build-tsan/variant/test/base_tests --gtest_filter='ThreadCoop*' --gtest_brief=1
  build-tsan/variant/test/driver_tests --gtest_filter='Sharder*:Walker*' --gtest_brief=1
fi

cd build
ctest --output-on-failure -j "$JOBS" --timeout 900
