#!/usr/bin/env bash
# Remote-support frames on a 2560 x 1440 screen (a private Xvfb showing a fixed,
# busy desktop): capture + scale to 1440 x 810 + JPEG q55 + Base64 through the
# app's own code, next to libjpeg-turbo's cjpeg on the same pixels at the same
# quality; then the frames per second that the real controller reaches with one
# frame outstanding, through the armed daemon's loopback relay to the local
# management server over TLS.
# Usage: bench/frame_encode.sh BIN_DIR [ITERATIONS] [STREAM_SECONDS]
set -euo pipefail
bin=$(cd "$1" && pwd); iterations=${2:-30}; seconds=${3:-10}
for tool in Xvfb cjpeg; do
  command -v "$tool" >/dev/null || { echo "frame_encode: $tool is not installed" >&2; exit 1; }
done
tmp=$(mktemp -d); pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp -noreset 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || { echo "frame_encode: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")" QT_QPA_PLATFORM=xcb

echo "--- capture, scale and encode (median of $iterations)"
"$bin/frame_encode_bench" encode "$tmp" "$iterations" | tee "$tmp/encode.txt"
val() { awk -v k="$1" '$1 == k {print $2}' "$tmp/encode.txt"; }

# cjpeg on the same scaled pixels at the same quality; the time includes its
# process start and reading the PPM (about 3.5 MB).
times=()
for _ in $(seq "$iterations"); do
  t0=$(date +%s%N)
  cjpeg -quality 55 -outfile "$tmp/cjpeg.jpg" "$tmp/frame.ppm"
  t1=$(date +%s%N)
  times+=("$(( (t1 - t0) / 1000 ))")
done
med() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cj_us=$(med "${times[@]}")
# Its process start alone, to take out of the figure.
times=()
for _ in $(seq "$iterations"); do
  t0=$(date +%s%N); cjpeg -version >/dev/null 2>&1 || true; t1=$(date +%s%N)
  times+=("$(( (t1 - t0) / 1000 ))")
done
start_us=$(med "${times[@]}")
cj_ms=$(echo "scale=2; $cj_us / 1000" | bc | sed 's/^\./0./')
cj_net_ms=$(echo "scale=2; ($cj_us - $start_us) / 1000" | bc | sed 's/^\./0./')
cj_bytes=$(stat -c %s "$tmp/cjpeg.jpg")
echo "cjpeg_ms $cj_ms"
echo "cjpeg_without_start_ms $cj_net_ms"
echo "cjpeg_bytes $cj_bytes"

# ---- streaming through the relay ----
"$bin/tavrin-devserver" --dir "$tmp/server" >"$tmp/server.log" 2>&1 & pids+=($!)
for _ in $(seq 200); do [ -f "$tmp/server/devserver.json" ] && break; sleep 0.05; done
export SSL_CERT_FILE="$tmp/server/ca.pem"
state="$tmp/Tavrin/device-helper"; mkdir -p "$tmp/Tavrin"
desktop="$tmp/Tavrin/agent-desktop.json"
admin() { "$bin/tavrin-devserver" admin --dir "$tmp/server" "$@"; }
admin POST /enrollments "{\"write_to\":\"$tmp/enroll.json\"}" >/dev/null
sum=$(sha256sum "$tmp/enroll.json" | cut -d' ' -f1)
"$bin/tavrin-device-helper" -import-enrollment "$tmp/enroll.json" -enrollment-sha256 "$sum" -state-dir "$state" >/dev/null

# One invitation per run: the daemon picks it up at the check-in it makes on
# start, and drops it again when it stops.
stream() {
  local tick=$1
  admin POST /commands '{"action":"remote_support","support":{"technician":"Bench","mode":"view"}}' >/dev/null
  "$bin/tavrin-device-helper" -state-dir "$state" -arm >>"$tmp/daemon.log" 2>&1 &
  local d=$!; pids+=($d)
  for _ in $(seq 600); do grep -q '"session_id"' "$desktop" 2>/dev/null && break; sleep 0.05; done
  "$bin/frame_encode_bench" stream "$desktop" "$seconds" "$tick" | tee "$tmp/stream-$tick.txt"
  kill "$d"; wait "$d" 2>/dev/null || true
}
echo "--- the controller with its 0.5 s tick"
stream 500
echo "--- the controller ticking every millisecond (the pipeline's own limit)"
stream 1
sval() { awk -v k="$2" '$1 == k {print $2}' "$tmp/stream-$1.txt"; }

total=$(val total_ms); jpeg=$(val jpeg_ms)
ratio() { echo "scale=2; $1 / $2" | bc | sed 's/^\./0./'; }
printf 'TABLE\tframe capture+scale+encode 2560x1440 (ms)\t%s\tcjpeg %s ms on the scaled frame, process start included (ratio %s)\n' \
  "$total" "$cj_ms" "$(ratio "$total" "$cj_ms")"
printf 'TABLE\tframe step: X11 capture 2560x1440 (ms)\t%s\t-\n' "$(val grab_ms)"
printf 'TABLE\tframe step: smooth scale to 1440x810 (ms)\t%s\t-\n' "$(val scale_ms)"
printf 'TABLE\tframe step: JPEG q55 1440x810 (ms)\t%s\tcjpeg -quality 55 %s ms without its process start (ratio %s)\n' \
  "$jpeg" "$cj_net_ms" "$(ratio "$jpeg" "$cj_net_ms")"
printf 'TABLE\tframe step: Base64 (ms)\t%s\t-\n' "$(val base64_ms)"
printf 'TABLE\tframe JPEG size 1440x810 (bytes)\t%s\tcjpeg %s bytes\n' "$(val jpeg_bytes)" "$cj_bytes"
printf 'TABLE\tframe Base64 text size (bytes)\t%s\trelay limit 550000\n' "$(val text_bytes)"
printf 'TABLE\tframes per second via relay, 0.5 s tick (fps)\t%s\tgoal 2 (one per tick)\n' "$(sval 500 fps)"
printf 'TABLE\tframes per second via relay, no tick limit (fps)\t%s\t%s ms per capture+encode+exchange\n' \
  "$(sval 1 fps)" "$(sval 1 ms_per_frame)"
