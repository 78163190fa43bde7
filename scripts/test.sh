#!/usr/bin/env bash
# Builds and runs the whole test suite: the optimised build with warnings as
# errors, the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# the end-to-end and binary tests under ThreadSanitizer, and a bounded run of
# every fuzz target.
# Environment: FUZZ_SECONDS (default 30) per fuzz target; 0 skips fuzzing.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
bash scripts/setup.sh test
jobs="$(nproc)"

echo "== formatting"
git ls-files 'src/*.cpp' 'src/*.hpp' 'test/*.cpp' 'test/*.hpp' 'fuzz/*.cpp' 'bench/micro/*.cpp' |
  xargs clang-format --dry-run -Werror

echo "== include layers"
bash scripts/check-layers.sh

echo "== build and test (warnings as errors)"
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"

echo "== clang-tidy"
run-clang-tidy-14 -p build/test -quiet 'src/.*\.cpp$' >build/test/clang-tidy.log 2>&1 || true
if grep -E "(warning|error):" build/test/clang-tidy.log; then
  echo "clang-tidy found the above" >&2
  exit 1
fi

echo "== build and test under ASan + UBSan"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs"

echo "== build and test under ThreadSanitizer (end-to-end and binary tests)"
# The accept thread hands sockets to the loops and the log is shared: these
# tests run those paths with real threads. A report from a forked or started
# server fails the test that ran it (the harness reads the server's standard
# error); one in the test process itself fails it through the exit status.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

if [ "${FUZZ_SECONDS:-30}" != "0" ] && [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi

# --- packaging: the .deb, lintian, the systemd unit, the man page and the
# container image built offline (scripts/package-check.sh) ---
echo "== packaging"
bash scripts/package-check.sh
