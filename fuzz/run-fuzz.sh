#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60) on a copy
# of its seed corpus. Fails on any crash, leak, input slower than a second, or input that makes
# the process allocate more than 256 MiB.
#
#   fuzz/run-fuzz.sh               build and fuzz
#   fuzz/run-fuzz.sh --make-seeds  build the seed tool and rewrite fuzz/corpus/ from real traffic
#
# Settings: FUZZ_SECONDS, FUZZ_BUILD_DIR (default build-fuzz beside fuzz/), FUZZ_JOBS (8).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-8}
targets=(stub_request decode frame)

for tool in clang clang++; do
  if ! command -v "$tool" > /dev/null; then
    echo "run-fuzz: $tool not found (Debian: apt-get install -y clang libclang-rt-14-dev)" >&2
    exit 2
  fi
done

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTINCTA_BUILD_FUZZ=ON -DTINCTA_SANITIZE=ON -DTINCTA_WERROR=ON \
  -DTINCTA_BUILD_TESTS=OFF -DTINCTA_BUILD_EXAMPLES=OFF -DTINCTA_BUILD_BENCH=OFF > "$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log" >&2; exit 2; }

if [[ "${1:-}" == "--make-seeds" ]]; then
  cmake --build "$build" -j"$jobs" --target tincta_fuzz_seeds
  fresh=$(mktemp -d)
  "$build/fuzz/tincta_fuzz_seeds" "$fresh"
  for target in "${targets[@]}"; do
    rm -rf "$here/corpus/$target"
    mkdir -p "$here/corpus"
    cp -r "$fresh/$target" "$here/corpus/$target"
  done
  rm -rf "$fresh"
  exit 0
fi

cmake --build "$build" -j"$jobs" --target "${targets[@]/#/tincta_fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The quarantine of freed memory counts towards the 256 MiB; keep it small so that only what the
# inputs hold is measured.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=16:malloc_context_size=20}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
for target in "${targets[@]}"; do
  cp -r "$here/corpus/$target" "$work/$target"
  log="$work/$target.log"
  status=0
  "$build/fuzz/tincta_fuzz_$target" "$work/$target" \
    -max_total_time="$seconds" -timeout=1 -rss_limit_mb=256 -malloc_limit_mb=256 \
    -print_final_stats=1 -artifact_prefix="$work/$target-" > "$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  artifacts=$(find "$work" -maxdepth 1 -name "$target-*" -type f | wc -l)
  if [[ $status -ne 0 || $artifacts -ne 0 ]]; then
    failed=$((failed + 1))
    echo "fuzz: $target FAILED (exit $status); its log:" >&2
    tail -60 "$log" >&2
    mkdir -p "$build/fuzz/artifacts"
    find "$work" -maxdepth 1 -name "$target-*" -type f -exec cp {} "$build/fuzz/artifacts/" \;
    echo "fuzz: the failing inputs are in $build/fuzz/artifacts/" >&2
  else
    echo "fuzz: $target ${runs:-?} runs, corpus $(ls "$work/$target" | wc -l) inputs"
  fi
done

echo "fuzz: ${#targets[@]} targets x $seconds s, $failed crashes"
[[ $failed -eq 0 ]]
