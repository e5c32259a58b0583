#!/usr/bin/env bash
# Whole-process figures of the daemon against the local management server:
# enrollment pickup latency (import returns -> agent.json holds the token),
# with the folder watch and with only the once-a-second check (the watch
# disabled by a preloaded stub), and idle memory and CPU of an enrolled
# daemon at the default 60-second check-in interval.
# Usage: bench/daemon_idle.sh BIN_DIR [RUNS] [IDLE_SECONDS]
set -euo pipefail
bin=$(cd "$1" && pwd); runs=${2:-10}; idle=${3:-60}
tmp=$(mktemp -d); pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
"$bin/tavrin-devserver" --dir "$tmp/server" --next-checkin 60 >"$tmp/server.log" 2>&1 & pids+=($!)
for _ in $(seq 200); do [ -f "$tmp/server/devserver.json" ] && break; sleep 0.05; done
ca="$tmp/server/ca.pem"
now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'; }

# pickup VARIANT PRELOAD: sets `lat` to the list of latencies; leaves the
# last daemon running in $d.
pickup() {
  local variant=$1 preload=$2 i state
  lat=()
  for i in $(seq "$runs"); do
    state="$tmp/$variant$i/Tavrin/device-helper"; mkdir -p "$tmp/$variant$i/Tavrin"
    SSL_CERT_FILE=$ca LD_PRELOAD=$preload "$bin/tavrin-device-helper" -state-dir "$state" >"$tmp/$variant$i.log" 2>&1 & d=$!; pids+=($d)
    for _ in $(seq 400); do [ -f "$tmp/$variant$i/Tavrin/agent-status.json" ] && break; sleep 0.05; done
    # Let the daemon settle into its wait before the file arrives.
    sleep 0.3
    "$bin/tavrin-devserver" admin --dir "$tmp/server" POST /enrollments "{\"write_to\":\"$tmp/e$variant$i.json\"}" >/dev/null
    local sum; sum=$(sha256sum "$tmp/e$variant$i.json" | cut -d' ' -f1)
    SSL_CERT_FILE=$ca "$bin/tavrin-device-helper" -import-enrollment "$tmp/e$variant$i.json" -enrollment-sha256 "$sum" -state-dir "$state" >/dev/null
    local t0 t1; t0=$(now)
    until grep -q '"agent_token": *"[^"]' "$state/agent.json" 2>/dev/null; do sleep 0.005; done
    t1=$(now)
    lat+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')")
    if [ "$i" -lt "$runs" ] || [ "$variant" != watch ]; then kill "$d"; wait "$d" 2>/dev/null || true; fi
  done
}

pickup poll "$bin/libnoinotify.so"
poll_median=$(median "${lat[@]}")
echo "enrollment pickup, once-a-second check only: median ${poll_median}s over $runs runs (all: ${lat[*]})"
pickup watch ""
watch_median=$(median "${lat[@]}")
echo "enrollment pickup, folder watch: median ${watch_median}s over $runs runs (all: ${lat[*]})"
printf 'TABLE\tenrollment pickup latency, median of %s\t%s s\tonce-a-second check alone: %s s\n' "$runs" "$watch_median" "$poll_median"

# Idle figures of the last daemon, now enrolled and waiting for its interval.
sleep 5
read -r u0 s0 < <(awk '{print $14, $15}' /proc/$d/stat)
sleep "$idle"
read -r u1 s1 < <(awk '{print $14, $15}' /proc/$d/stat)
tck=$(getconf CLK_TCK)
cpu=$(awk -v t=$((u1 + s1 - u0 - s0)) -v k="$tck" -v i="$idle" 'BEGIN {printf "%.2f", t / k * 3600 / i}')
anon=$(awk '/RssAnon/ {print $2}' /proc/$d/status); rss=$(awk '/VmRSS/ {print $2}' /proc/$d/status)
echo "idle daemon: private (anonymous) RSS ${anon} KiB, total RSS ${rss} KiB, CPU ${cpu} s per idle hour (from ${idle} s)"
printf 'TABLE\tidle daemon private (anonymous) memory\t%.1f MiB\tgoal <= 4 MiB; total RSS %.1f MiB\n' \
  "$(awk -v k="$anon" 'BEGIN {print k / 1024}')" "$(awk -v k="$rss" 'BEGIN {print k / 1024}')"
printf 'TABLE\tidle daemon CPU per idle hour (60 s interval)\t%s s\tgoal <= 1 s; measured over %s s\n' "$cpu" "$idle"
