#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on, the whole code under test instrumented) in a
# build folder of their own, then runs each for a bounded time on a copy of
# its seed corpus, so the repository never gains corpus files.
#
#   tests/fuzz/run-fuzzers.sh [SECONDS [TARGET...]]
#
# SECONDS per target (default 60); TARGET is package_reader, package_manifest, waveform_config
# or mbr_options (default all four).  Environment: FUZZ_BUILD, the build
# folder (default build-fuzz).  Exit status 1 when a fuzzer found something: the input is
# kept in FUZZ_BUILD/findings/TARGET/ and named on the last lines.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(package_reader package_manifest waveform_config mbr_options)
mkdir -p "${FUZZ_BUILD:-build-fuzz}"
build=$(cd "${FUZZ_BUILD:-build-fuzz}" && pwd)
case "$seconds" in '' | *[!0-9]*) echo "run-fuzzers.sh: SECONDS must be a number" >&2; exit 2 ;; esac

if ! command -v clang++ >/dev/null 2>&1; then
  echo "run-fuzzers.sh: clang++ not found (Debian: clang)" >&2
  exit 2
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <stddef.h>\n#include <stdint.h>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/err"; then
  echo "run-fuzzers.sh: clang++ cannot link -fsanitize=fuzzer: libFuzzer's runtime is missing" >&2
  echo "  (Debian: libclang-rt-14-dev, or the libclang-rt-dev of the installed clang)" >&2
  sed 's/^/  /' "$probe/err" >&2
  exit 2
fi

echo "== libFuzzer build in $build"
# -fsanitize=fuzzer-no-link gives the libraries under test the coverage
# counters libFuzzer steers by; the programs themselves link libFuzzer.
# (The preset "fuzz" of CMakePresets.json.)
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]/#/fuzz_}"

status=0
summary=()
for target in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$target"
  work="$build/fuzz-work/$target"
  findings="$build/findings/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/tmp" "$findings"
  cp tests/fuzz/corpus/"$target"/* "$work/corpus/"
  dict=()
  [ -f "tests/fuzz/$target.dict" ] && dict=(-dict="tests/fuzz/$target.dict")
  echo "== fuzz_$target for ${seconds}s"
  set +e
  TMPDIR="$work/tmp" "$program" "$work/corpus" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$work/log" 2>&1
  rc=$?
  set -e
  grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' \
    "$work/log" | sed 's/^/  /' || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | awk '{s += $1} END {print s + 0}')
  found=$(ls "$findings" 2>/dev/null | wc -l)
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    echo "  fuzz_$target stopped with status $rc; its report:"
    grep -E 'ERROR|broken promise|runtime error|SUMMARY|Test unit written' "$work/log" | head -20 | sed 's/^/  /'
  fi
  summary+=("fuzz_$target: $runs executions in ${seconds}s, $found finding(s)")
done

echo "== executions"
printf '%s\n' "${summary[@]}"
exit "$status"
