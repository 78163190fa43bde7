#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset) and runs every *_fuzz executable
# for a while on a scratch copy of its seed corpus, so the checked-in seeds
# never grow. Exits non-zero when the build fails or any target finds a crash,
# a sanitizer report, a leak, a time-out or runaway memory.
#
#   scripts/fuzz.sh [seconds-per-target]      default 30
#
# FUZZ_BUILD_DIR overrides the build directory (default build/fuzz).
# Inputs that failed are copied to <build>/fuzz-findings/<target>/.
set -euo pipefail

seconds=${1:-30}
case $seconds in
    '' | *[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
cd "$root"

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
    echo "no *_fuzz executables in $build/fuzz" >&2
    exit 1
fi

failed=()
for exe in "${targets[@]}"; do
    name=$(basename "$exe")
    corpus=$work/$name/corpus
    artifacts=$work/$name/artifacts
    mkdir -p "$corpus" "$artifacts"
    if [ -d "fuzz/corpus/$name" ]; then
        cp -R "fuzz/corpus/$name/." "$corpus/"
    fi
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
          -artifact_prefix="$artifacts/" -print_final_stats=1)
    if [ -f "fuzz/$name.dict" ]; then
        args+=(-dict="fuzz/$name.dict")
    fi

    echo "== $name: ${seconds}s"
    if "$exe" "${args[@]}" "$corpus" >"$work/$name/log" 2>&1; then
        grep -E '^stat::(number_of_executed_units|new_units_added):' "$work/$name/log" || true
    else
        failed+=("$name")
        tail -n 40 "$work/$name/log"
        findings=$build/fuzz-findings/$name
        mkdir -p "$findings"
        cp -R "$artifacts/." "$findings/"
        echo "!! $name failed; inputs kept in $findings" >&2
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz findings in: ${failed[*]}" >&2
    exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${seconds}s without findings"
