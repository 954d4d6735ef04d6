#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs all tests. The tests
# that need a sanitizer also run from small binaries of their own, selected by
# CTest label: the parsers' and index loaders' damaged-input and fuzz tests
# under AddressSanitizer (asan), the threaded code under ThreadSanitizer
# (tsan). Each phase prints its wall time.
set -euo pipefail
cd "$(dirname "$0")"
JOBS=${JOBS:-$(nproc)}
TIMES=()

# phase NAME COMMAND...: runs the command and records its wall time.
phase() {
  local name=$1 t0 ms
  shift
  t0=$(date +%s%N)
  "$@"
  ms=$((($(date +%s%N) - t0) / 1000000))
  TIMES+=("$(printf '%-12s %5d.%d s' "$name" $((ms / 1000)) $((ms % 1000 / 100)))")
  echo "== $name: $((ms / 1000)).$((ms % 1000 / 100)) s"
}

# configure DIR ARGS...: quiet unless it fails. A new build tree uses Ninja
# when it is there: it interleaves the compiles of every target, where make
# waits for each library before it compiles the files that link it. It also
# compiles in unity batches, a third less compile time (QUANDREL_UNITY=OFF in the
# environment says no; a tree configured before keeps its choice unless the
# environment gives one).
configure() {
  local gen=() unity=()
  if [ ! -f "$1/CMakeCache.txt" ]; then
    command -v ninja >/dev/null && gen=(-G Ninja)
    unity=(-DQUANDREL_UNITY="${QUANDREL_UNITY:-ON}")
  elif [ -n "${QUANDREL_UNITY:-}" ]; then
    unity=(-DQUANDREL_UNITY="$QUANDREL_UNITY")
  fi
  mkdir -p "$1"
  cmake -S . -B "$1" "${gen[@]}" "${unity[@]}" "${@:2}" >"$1/cmake.log" 2>&1 || { cat "$1/cmake.log"; return 1; }
}

# build DIR ARGS...: cmake --build. Should a unity build fail (files of one
# batch that define the same file-local name: scripts/unity_clashes.py lists
# the candidates), it says so and builds the tree again file by file.
build() {
  cmake --build "$1" -j "$JOBS" "${@:2}" && return
  grep -q '^QUANDREL_UNITY:BOOL=ON' "$1/CMakeCache.txt" || return 1
  echo "== $1: the unity build failed; again file by file"
  configure "$1" -DQUANDREL_UNITY=OFF && cmake --build "$1" -j "$JOBS" "${@:2}"
}

# seed_costs DIR NAME: CTest starts the longest tests first when it knows
# their times; a build tree without times of its own gets the checked-in ones
# (scripts/test-costs/NAME.txt), so that no long test starts last and keeps
# one core busy alone at the end.
seed_costs() {
  local f=$1/Testing/Temporary/CTestCostData.txt
  if [ ! -s "$f" ] && [ -f "scripts/test-costs/$2.txt" ]; then
    mkdir -p "$(dirname "$f")"
    cp "scripts/test-costs/$2.txt" "$f"
  fi
}

# sanitizer_build DIR SANITIZER TARGET...: a sanitizer build of the given test
# binaries. It compiles only the library files they reach, as the release
# build's objects tell; should that choice fall short (a link error), it
# builds again with every library file.
sanitizer_build() {
  local dir=$1 san=$2
  shift 2
  configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUANDREL_SANITIZE="$san" -DQUANDREL_SANITIZE_FROM="$PWD/build" &&
    build "$dir" --target "$@" && return
  echo "== $san build: again with every library file"
  configure "$dir" -DQUANDREL_SANITIZE_FROM= && build "$dir" --target "$@"
}

# sanitizer_tests DIR LABEL: the labelled tests of a sanitizer build; a
# selection that finds no test fails.
sanitizer_tests() {
  seed_costs "$1" "$2"
  (cd "$1" && ctest -L "^$2\$" --no-tests=error --output-on-failure -j "$JOBS" --timeout 900 |
    grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ')
}

phase install bash scripts/install-deps.sh
phase build eval 'configure build -DCMAKE_BUILD_TYPE=Release && build build'

if [ "${QUANDREL_SKIP_ASAN:-0}" != 1 ]; then
  phase "asan build" sanitizer_build build-asan address asan_tests asan_algo_tests
  echo "== damaged-input and fuzz tests under AddressSanitizer"
  phase "asan tests" sanitizer_tests build-asan asan
fi

if [ "${QUANDREL_SKIP_TSAN:-0}" != 1 ]; then
  phase "tsan build" sanitizer_build build-tsan thread tsan_tests
  echo "== threaded code under ThreadSanitizer"
  phase "tsan tests" sanitizer_tests build-tsan tsan
fi

seed_costs build all
phase ctest eval '(cd build && ctest --no-tests=error --output-on-failure -j "$JOBS" --timeout 900) | tee build/ctest.log'

echo "== wall time per phase"
printf '%s\n' "${TIMES[@]}"
# The last line is ctest's summary.
grep -E 'tests passed, [0-9]+ tests failed out of' build/ctest.log | tail -1
