#!/usr/bin/env bash
# Whole-process figures of the daemon against the local management server:
# enrollment pickup latency (import returns -> agent.json holds the token),
# and idle memory and CPU after enrolling.
# Usage: bench/daemon_idle.sh BIN_DIR [RUNS] [IDLE_SECONDS]
set -euo pipefail
bin=$(cd "$1" && pwd); runs=${2:-10}; idle=${3:-60}
tmp=$(mktemp -d); pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
"$bin/tavrin-devserver" --dir "$tmp/server" >"$tmp/server.log" 2>&1 & pids+=($!)
for _ in $(seq 200); do [ -f "$tmp/server/devserver.json" ] && break; sleep 0.05; done
ca="$tmp/server/ca.pem"
lat=()
for i in $(seq "$runs"); do
  state="$tmp/run$i/Tavrin/device-helper"; mkdir -p "$tmp/run$i/Tavrin"
  SSL_CERT_FILE=$ca "$bin/tavrin-device-helper" -state-dir "$state" >"$tmp/run$i.log" 2>&1 & d=$!; pids+=($d)
  for _ in $(seq 400); do [ -f "$tmp/run$i/Tavrin/agent-status.json" ] && break; sleep 0.05; done
  "$bin/tavrin-devserver" admin --dir "$tmp/server" POST /enrollments "{\"write_to\":\"$tmp/e$i.json\"}" >/dev/null
  sum=$(sha256sum "$tmp/e$i.json" | cut -d' ' -f1)
  SSL_CERT_FILE=$ca "$bin/tavrin-device-helper" -import-enrollment "$tmp/e$i.json" -enrollment-sha256 "$sum" -state-dir "$state" >/dev/null
  t0=$(date +%s.%N)
  until grep -q '"agent_token": "[^"]' "$state/agent.json" 2>/dev/null; do sleep 0.01; done
  t1=$(date +%s.%N)
  lat+=("$(echo "$t1 - $t0" | bc)")
  if [ "$i" -lt "$runs" ]; then kill "$d"; wait "$d" 2>/dev/null || true; fi
done
median=$(printf '%s\n' "${lat[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "enrollment pickup latency: median ${median}s over $runs runs (all: ${lat[*]})"
# Idle figures of the last daemon, now enrolled and waiting for its interval.
read -r u0 s0 < <(awk '{print $14, $15}' /proc/$d/stat)
sleep "$idle"
read -r u1 s1 < <(awk '{print $14, $15}' /proc/$d/stat)
tck=$(getconf CLK_TCK)
cpu=$(echo "scale=3; ($u1 + $s1 - $u0 - $s0) / $tck * 3600 / $idle" | bc)
anon=$(awk '/RssAnon/ {print $2}' /proc/$d/status); rss=$(awk '/VmRSS/ {print $2}' /proc/$d/status)
echo "idle daemon: private (anonymous) RSS ${anon} KiB, total RSS ${rss} KiB, CPU ${cpu} s per idle hour (from ${idle} s)"
