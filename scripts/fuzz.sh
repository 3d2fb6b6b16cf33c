#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, address and undefined-behaviour
# sanitizers; the `fuzz` preset) and runs each for a while.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS (default 60) is the run time of each target; without TARGET names
# every target runs, one after the other. Each run starts from the target's
# seed corpus and its saved crash inputs, and keeps what it learns in
# build/fuzz/work/<target>/corpus (the checked-in corpus is never written).
# A failing input is saved under build/fuzz/work/<target>/artifacts/; once
# the fault is fixed, copy it into the target's crashes directory
# (tests/fuzz/crashes/<target>/) so that every build replays it. Extra
# libFuzzer options can be passed in FUZZ_FLAGS. Exits non-zero when any
# target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=60
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  secs=$1
  shift
fi

cmake --preset fuzz >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset fuzz --target "${@/%/_fuzzer}"
else
  cmake --build --preset fuzz --target fuzzers
fi

bin=build/fuzz/fuzzers
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$bin"/*.dirs; do
    [ -e "$d" ] || continue
    t=$(basename "$d" .dirs)
    [ -x "$bin/${t}_fuzzer" ] && targets+=("$t")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz target built" >&2
  exit 1
fi

failed=()
for t in "${targets[@]}"; do
  if [ ! -x "$bin/${t}_fuzzer" ] || [ ! -f "$bin/$t.dirs" ]; then
    echo "fuzz: no target named $t" >&2
    exit 1
  fi
  { read -r seeds; read -r crashes; read -r dict || true; } < "$bin/$t.dirs"
  work=build/fuzz/work/$t
  mkdir -p "$work/corpus" "$work/artifacts"
  opts=()
  [ -n "${dict:-}" ] && opts+=("-dict=$dict")
  dirs=("$work/corpus" "$seeds")
  [ -d "$crashes" ] && dirs+=("$crashes")
  echo "fuzz: $t for ${secs}s"
  start=$(date +%s)
  # shellcheck disable=SC2086
  if "$bin/${t}_fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${opts[@]}" ${FUZZ_FLAGS:-} \
      "${dirs[@]}" > "$work/log" 2>&1; then
    status=ok
  else
    status=FOUND
    failed+=("$t")
  fi
  end=$(date +%s)
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 || true)
  echo "fuzz: $t $status after $((end - start))s, ${execs:-?} runs, ${cov:-cov: ?}, log $work/log"
  if [ "$status" != ok ]; then
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$work/log" | head -5 || true
    ls "$work/artifacts"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
