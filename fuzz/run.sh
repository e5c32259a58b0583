#!/usr/bin/env bash
# Builds the fuzz targets with clang-14 (ASan+UBSan+libFuzzer) and runs each
# for the given number of seconds (default 30) from its seed corpus, as many
# at once as there are cores. New inputs found are kept in build/fuzz/corpus;
# a crash leaves its reproducer in build/fuzz/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
dir=build/fuzz
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTAVRIN_BUILD_APP=OFF -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_TEST_HOOKS=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link" >/dev/null
fi
targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
cmake --build "$dir" --target $targets -- -j"$(nproc)" >"$dir/build.log" 2>&1 || { tail -40 "$dir/build.log"; exit 1; }

run_one() {
  local t=$1 name=${1#fuzz_}
  mkdir -p "$dir/corpus/$name"
  local seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=""
  if (cd "$dir" && "bin/$t" -max_total_time="$secs" -max_len=70000 -print_final_stats=1 \
        -artifact_prefix="$t-" "corpus/$name" ${seeds:+"../../$seeds"}) >"$dir/$t.log" 2>&1; then
    printf '==> %s: %s runs in %ss, no failure\n' "$t" \
      "$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$t.log")" "$secs"
  else
    printf '==> %s FAILED; see %s/%s.log\n' "$t" "$dir" "$t"
    tail -30 "$dir/$t.log"
    return 1
  fi
}

status=0
pids=()
jobs=$(nproc)
for t in $targets; do
  run_one "$t" & pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
