#!/usr/bin/env bash
# Runs every benchmark of the release build on this machine in one go and
# prints one table of the figures, side by side with their references.
# Usage: bench/run.sh [--quick]   (./dev bench builds the release preset first)
# --quick: fewer runs and a shorter idle sample, for a first look.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/bin
runs=20; idle=300; cycles=10000
if [ "${1:-}" = --quick ]; then runs=5; idle=60; cycles=2000; fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
rows=$out/rows

# Every part prints its own figures and "TABLE<TAB>measure<TAB>result<TAB>reference"
# lines for the summary.
part() {
  local name=$1; shift
  echo "==> $name"
  if "$@" 2>&1 | tee "$out/$name.log" | grep -v '^TABLE'; then :; fi
  grep '^TABLE' "$out/$name.log" | cut -f2- >>"$rows" || true
}

# gbench NAME BINARY: a Google Benchmark program; sets the per-benchmark
# real times (in the benchmark's unit) in the associative array `t`.
declare -A t
gbench() {
  local name=$1 prog=$2
  echo "==> $name"
  "$bin/$prog" --benchmark_min_time=0.5 --benchmark_out="$out/$name.json" --benchmark_out_format=json
  while IFS=$'\t' read -r k v; do t[$k]=$v; done < <(jq -r '.benchmarks[] | [.name, (.real_time | tostring)] | @tsv' "$out/$name.json")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
fmt1() { awk -v a="$1" 'BEGIN {printf "%.1f", a}'; }

part idle bench/daemon_idle.sh "$bin" "$runs" "$idle"
part checkin "$bin/checkin_bench" "$bin" "$cycles"

gbench verify command_verify_bench
printf 'command Verify\t%s µs\tbare EVP_DigestVerify %s µs (ratio %s)\n' "$(fmt1 "${t[BM_Verify]}")" \
  "$(fmt1 "${t[BM_RawDigestVerify]}")" "$(ratio "${t[BM_Verify]}" "${t[BM_RawDigestVerify]}")" >>"$rows"
gbench pin pin_bench
printf 'PIN derivation (PBKDF2-HMAC-SHA256, 200,000 iterations)\t%s ms\tSHA-256 floor %s ms (ratio %s)\n' \
  "$(fmt1 "${t[BM_DerivePIN]}")" "$(fmt1 "${t[BM_Sha256Floor]}")" "$(ratio "${t[BM_DerivePIN]}" "${t[BM_Sha256Floor]}")" >>"$rows"
gbench inventory inventory_bench
printf 'inventory collection (parsing fixture tool output)\t%s ms cold, %s ms warm\t1,000 applications encoded in %s ms\n' \
  "$(fmt1 "${t[BM_CollectCold]}")" "$(fmt1 "${t[BM_CollectWarm]}")" "$(fmt1 "${t[BM_EncodeThousandApplications]}")" >>"$rows"

# Parts that come with their own scripts.
for script in bench/download.sh bench/frame_encode.sh bench/lock_latency.sh; do
  [ -x "$script" ] && part "$(basename "$script" .sh)" "$script" "$bin"
done

echo
echo "## Performance ($(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m); command: ./dev bench)"
echo
echo "| Measure | Result | Reference or goal |"
echo "|---|---|---|"
while IFS=$'\t' read -r m r g; do printf '| %s | %s | %s |\n' "$m" "$r" "$g"; done <"$rows"
