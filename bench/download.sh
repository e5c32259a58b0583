#!/usr/bin/env bash
# Artifact download: 256 MiB from the local server over loopback TLS through
# the daemon's own path (agent API client -> bounded, hashing file sink of the
# executor), next to `curl -o file` + `sha256sum file` of the same URL in the
# same run, and the downloading process's peak resident memory growth.
# Usage: bench/download.sh BIN_DIR [RUNS] [SIZE_MIB]   (BIN_DIR: the release build's bin)
set -euo pipefail
BIN=${1:?usage: bench/download.sh BIN_DIR [RUNS] [SIZE_MIB]}
RUNS=${2:-3}
SIZE_MIB=${3:-256}
for prog in tavrin-devserver download_bench; do
  [ -x "$BIN/$prog" ] || { echo "download: $BIN/$prog is missing" >&2; exit 1; }
done
for tool in jq curl sha256sum; do
  command -v "$tool" >/dev/null || { echo "download: $tool is required" >&2; exit 1; }
done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-download-bench.XXXXXX")
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

echo "artifact: $SIZE_MIB MiB of random bytes; $RUNS runs of each, interleaved"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$TMP/artifact.pkg"
"$BIN/tavrin-devserver" --dir "$TMP/server" --enroll-file "$TMP/enroll.json" >"$TMP/devserver.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 150); do [ -s "$TMP/server/devserver.json" ] && break; sleep 0.2; done
[ -s "$TMP/server/devserver.json" ] || { cat "$TMP/devserver.out" >&2; exit 1; }
BASE=$(jq -r .url "$TMP/server/devserver.json")
export SSL_CERT_FILE="$TMP/server/ca.pem"
"$BIN/download_bench" enroll --enroll-file "$TMP/enroll.json" --token-out "$TMP/token"
UUID=$(cat /proc/sys/kernel/random/uuid)
"$BIN/tavrin-devserver" admin --dir "$TMP/server" POST /commands \
  "$(jq -cn --arg f "$TMP/artifact.pkg" --arg u "$UUID" '{action: "software", artifact_file: $f, command_uuid: $u}')" |
  jq '.package' >"$TMP/package.json"
WANT=$(jq -r .sha256 "$TMP/package.json")
URL="$BASE/api/v1/mdm/agent/software/$UUID/artifact"
mkdir -p "$TMP/work"
# The header from a file keeps the token off curl's command line.
printf 'Authorization: Bearer %s\n' "$(cat "$TMP/token")" >"$TMP/auth-header"

now() { date +%s.%N; }
ours=() curls=() growth=()
for ((i = 1; i <= RUNS; i++)); do
  line=$("$BIN/download_bench" run --base "$BASE" --token-file "$TMP/token" --uuid "$UUID" \
    --package "$TMP/package.json" --dir "$TMP/work")
  mibps=$(sed -n 's/.* mibps=\([0-9.]*\).*/\1/p' <<<"$line")
  kib=$(sed -n 's/.* growth_kib=\(-\{0,1\}[0-9]*\).*/\1/p' <<<"$line")
  ours+=("$mibps") growth+=("$kib")

  t0=$(now)
  curl -sS --fail --cacert "$SSL_CERT_FILE" -H "@$TMP/auth-header" -o "$TMP/work/curl.pkg" "$URL"
  got=$(sha256sum "$TMP/work/curl.pkg" | cut -d' ' -f1)
  t1=$(now)
  [ "$got" = "$WANT" ] || { echo "download: curl got another digest" >&2; exit 1; }
  rm -f "$TMP/work/curl.pkg"
  c=$(awk -v s="$SIZE_MIB" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", s / (b - a)}')
  curls+=("$c")
  printf 'run %d: daemon path %s MiB/s (peak RSS growth %s KiB), curl+sha256sum %s MiB/s\n' \
    "$i" "$mibps" "$kib" "$c"
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
max() { printf '%s\n' "$@" | sort -g | tail -n 1; }
O=$(median "${ours[@]}")
C=$(median "${curls[@]}")
R=$(awk -v a="$O" -v b="$C" 'BEGIN {printf "%.2f", a / b}')
G=$(awk -v k="$(max "${growth[@]}")" 'BEGIN {printf "%.1f", k / 1024}')
echo "median: daemon path $O MiB/s, curl+sha256sum $C MiB/s (ratio $R); largest peak RSS growth $G MiB"
printf 'TABLE\tartifact download %s MiB (MiB/s)\t%s\tcurl+sha256sum %s (ratio %s)\n' "$SIZE_MIB" "$O" "$C" "$R"
printf 'TABLE\tdownload peak RSS growth\t%s MiB\tgoal < 8 MiB\n' "$G"
