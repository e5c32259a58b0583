#!/usr/bin/env bash
# Runs the benchmarks of the release build and prints their figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/bin
for b in command_verify_bench inventory_bench; do
  echo "==> $b"
  "$bin/$b" --benchmark_min_time=0.5
done
echo "==> daemon idle and enrollment pickup"
bench/daemon_idle.sh "$bin" 20 300
