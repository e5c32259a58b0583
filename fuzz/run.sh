#!/usr/bin/env bash
# Builds the fuzz targets with clang-14 (ASan+UBSan+libFuzzer) and runs each
# for the given number of seconds (default 30) from its seed corpus.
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
cmake --build "$dir" --target $targets >/dev/null
status=0
for t in $targets; do
  name=${t#fuzz_}
  mkdir -p "$dir/corpus/$name"
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=""
  printf '==> %s (%ss)\n' "$t" "$secs"
  if ! "$dir/bin/$t" -max_total_time="$secs" -max_len=70000 -print_final_stats=0 \
       "$dir/corpus/$name" $seeds >"$dir/$t.log" 2>&1; then
    echo "fuzz target $t failed; see $dir/$t.log"
    tail -30 "$dir/$t.log"
    status=1
  fi
done
exit $status
