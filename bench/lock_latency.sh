#!/usr/bin/env bash
# Managed lock latency as the person at the computer sees it, on a private
# Xvfb with two displays:
#   1. lock command executed -> a lock window on every display
#      (t0: agent-lock.json first reads locked=true; t1: a viewable
#      "Tavrin Agent" window of the display's full size exists on each one)
#   2. PIN accepted -> lock windows gone
#      (t0: the daemon's loopback /unlock answers 200; t1: no lock window left)
# The PIN is posted straight to /unlock (as tools/demo.sh does), not typed
# into the lock screen, which refreshes at once on a 200: this measures the
# path through the app's lock-file polls, the slower one.
# Real daemon (armed, fake machine root, local management server over TLS on
# 127.0.0.1) executing signed managed_lock commands, and the real desktop app.
#
# Usage: bench/lock_latency.sh [BIN_DIR] [RUNS]   (RUNS default 5)
# BIN_DIR is accepted for bench/run.sh's sake but the programs always come
# from the DEBUG build (build/debug/bin): only debug builds honour
# TAVRIN_TEST_ROOT, and a release app or daemon would use the real /Library
# paths of this machine.
#
# The two displays are two X screens of one Xvfb with different sizes
# (1280x800 and 1024x768), which Qt reports as two screens; distinct sizes
# keep each lock window's frame matched to its own screen.
# Needs Xvfb, xwininfo, jq, curl.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=$PWD/build/debug/bin
RUNS=${2:-5}
PIN=246810
for prog in fakemac-tool tavrin-devserver tavrin-device-helper tavrin-agent; do
  [ -x "$BIN/$prog" ] || { echo "lock_latency: $BIN/$prog is missing; build the debug preset first" >&2; exit 1; }
done
for tool in Xvfb xwininfo jq curl sha256sum; do
  command -v "$tool" >/dev/null || { echo "lock_latency: $tool is required" >&2; exit 1; }
done
echo "programs: $BIN (debug build: only it honours TAVRIN_TEST_ROOT; ${1:+$1 is not used})"

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-locklat.XXXXXX")
ROOT=$TMP/root
SERVER_DIR=$TMP/server
SUPPORT="$ROOT/Library/Application Support/Tavrin"
STATE="$SUPPORT/device-helper"
LOCKFILE="$SUPPORT/agent-lock.json"
SERVER_PID="" DAEMON_PID="" APP_PID="" XVFB_PID="" CA=""

# shellcheck source=tools/fakemachine.sh
. tools/fakemachine.sh
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  stop_all "$APP_PID" "$DAEMON_PID" "$SERVER_PID" "$XVFB_PID"
  if ((rc != 0)) && [ -f "$TMP/daemon.log" ]; then
    echo "---- last daemon log lines ----" >&2
    tail -n 15 "$TMP/daemon.log" >&2
    echo "---- app log ----" >&2
    tail -n 15 "$TMP/app.log" >&2
  fi
  rm -rf "$TMP"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() { echo "lock_latency: $*" >&2; exit 1; }

now() { date +%s.%N; }
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
admin() { "$BIN/tavrin-devserver" admin --dir "$SERVER_DIR" "$@"; }

# --- the fake machine (the same layout as tools/demo.sh) -------------------
fake_machine "$ROOT" "$BIN" "$(cat <<'EOF'
{
  "console_user": "alice",
  "hostname": "bench-mac",
  "os": {"product_name": "macOS", "product_version": "14.5", "build_version": "23F79"},
  "users": [
    {"name": "alice", "uid": 501, "gid": 20, "home": "/Users/alice", "shell": "/bin/zsh",
     "real_name": "Alice Example", "admin": false, "secure_token": true},
    {"name": "administrator", "uid": 502, "gid": 20, "home": "/Users/administrator", "shell": "/bin/zsh",
     "real_name": "Administrator", "admin": true, "secure_token": true}
  ]
}
EOF
)"

# --- server, daemon, enrollment ---------------------------------------------
"$BIN/tavrin-devserver" --dir "$SERVER_DIR" --enroll-file "$TMP/enroll.json" >"$TMP/devserver.out" 2>&1 &
SERVER_PID=$!
wait_until 30 test -s "$SERVER_DIR/devserver.json" || fail "devserver did not start"
CA=$(jq -r .ca_file "$SERVER_DIR/devserver.json")

start_daemon() {
  TAVRIN_TEST_ROOT="$ROOT" SSL_CERT_FILE="$CA" \
    "$BIN/tavrin-device-helper" -arm -state-dir "$STATE" >>"$TMP/daemon.log" 2>&1 &
  DAEMON_PID=$!
}
# Commands are fetched at check-ins; a fresh start checks in at once.
restart_daemon() {
  stop_pid "$DAEMON_PID"
  start_daemon
}
phase_is() { [ "$(jq -r '.phase // empty' "$SUPPORT/agent-status.json" 2>/dev/null)" = "$1" ]; }

start_daemon
wait_until 30 test -s "$SUPPORT/agent-status.json" || fail "no agent-status.json"
SUM=$(sha256sum <"$TMP/enroll.json" | cut -d' ' -f1)
TAVRIN_TEST_ROOT="$ROOT" SSL_CERT_FILE="$CA" "$BIN/tavrin-device-helper" \
  --import-enrollment "$TMP/enroll.json" --enrollment-sha256 "$SUM" --state-dir "$STATE" >/dev/null 2>&1 ||
  fail "enrollment import failed"
wait_until 60 phase_is connected || fail "daemon never reached phase connected"

# --- two displays and the desktop app -----------------------------------------
n=$(free_display) || fail "no free X display number"
Xvfb ":$n" -screen 0 1280x800x24 -screen 1 1024x768x24 -nolisten tcp >"$TMP/xvfb.log" 2>&1 &
XVFB_PID=$!
export DISPLAY=":$n"
wait_until 10 test -e "/tmp/.X11-unix/X$n" || fail "Xvfb did not start"
SCREENS=()
for s in 0 1; do
  xwininfo -display ":$n.$s" -root >/dev/null 2>&1 && SCREENS+=(":$n.$s")
done
NDISP=${#SCREENS[@]}
echo "private Xvfb $DISPLAY with $NDISP display(s): ${SCREENS[*]}"

TAVRIN_TEST_ROOT="$ROOT" "$BIN/tavrin-agent" >"$TMP/app.log" 2>&1 &
APP_PID=$!
sleep 1
kill -0 "$APP_PID" 2>/dev/null || fail "the desktop app did not start"

# Viewable top-level "Tavrin Agent" windows of the full size of one display
# (the geometry of each display is read once, below). Few processes per look:
# one tree listing, then the map state of the candidates only.
declare -A ROOTSIZE
for d in "${SCREENS[@]}"; do
  ROOTSIZE[$d]=$(xwininfo -display "$d" -root | awk '/-geometry/ {print $2}' | cut -d+ -f1)
done
lock_windows_on() {
  local d=$1 line n=0 id
  local want="${ROOTSIZE[$d]}+0+0"
  while IFS= read -r line; do
    [[ $line == *'"Tavrin Agent"'* && $line == *" $want "* ]] || continue
    id=${line#"${line%%0x*}"}
    id=${id%% *}
    [[ $(xwininfo -display "$d" -id "$id" 2>/dev/null) == *'Map State: IsViewable'* ]] && n=$((n + 1))
  done < <(xwininfo -display "$d" -root -tree)
  echo "$n"
}
# Number of displays that show a lock window.
displays_locked() {
  local d n=0
  for d in "${SCREENS[@]}"; do (($(lock_windows_on "$d") > 0)) && n=$((n + 1)); done
  echo "$n"
}
# True while agent-lock.json reads locked=true (a bash read, no process).
file_locked() {
  local s
  s=$(<"$LOCKFILE") 2>/dev/null || return 1
  [[ $s =~ \"locked\"[[:space:]]*:[[:space:]]*true ]]
}

post_pin() {
  local url session
  url=$(jq -r '.url' "$LOCKFILE")
  session=$(jq -r '.session' "$LOCKFILE")
  curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X POST \
    -H "X-Tavrin-Session: $session" -H 'Content-Type: application/json' \
    --data "$(jq -cn --arg p "$1" '{pin: $p}')" "$url/unlock"
}

LOCK_LAT=() UNLOCK_LAT=() ENGAGE_LAT=()
for ((r = 1; r <= RUNS; r++)); do
  uuid=$(cat /proc/sys/kernel/random/uuid)
  admin POST /commands "$(jq -cn --arg u "$uuid" --arg p "$PIN" \
    '{action: "managed_lock", command_uuid: $u, payload: {pin: $p, message: "Benchmark lock: call 555-0100."}}')" \
    >/dev/null || fail "could not queue the lock command"
  restart_daemon
  deadline=$((SECONDS + 60))
  until file_locked; do
    ((SECONDS < deadline)) || fail "run $r: agent-lock.json never read locked=true"
    sleep 0.002
  done
  t0=$(now)
  changed=$(jq -r '.changed_at // empty' "$LOCKFILE" 2>/dev/null || true)
  [ -n "$changed" ] && ENGAGE_LAT+=("$(diff_s "$(date -d "$changed" +%s.%N)" "$t0")")
  until (($(displays_locked) == NDISP)); do
    ((SECONDS < deadline)) || fail "run $r: lock windows did not cover all $NDISP displays"
    sleep 0.01
  done
  t1=$(now)
  LOCK_LAT+=("$(diff_s "$t0" "$t1")")
  # Let the lock settle (the app reports presence) before unlocking.
  sleep 0.5
  code=$(post_pin "$PIN")
  t0=$(now)
  [ "$code" = 200 ] || fail "run $r: right PIN answered HTTP $code"
  deadline=$((SECONDS + 30))
  until (($(displays_locked) == 0)); do
    ((SECONDS < deadline)) || fail "run $r: lock windows stayed after the right PIN"
    sleep 0.01
  done
  t1=$(now)
  UNLOCK_LAT+=("$(diff_s "$t0" "$t1")")
  echo "run $r: lock -> windows ${LOCK_LAT[-1]} s, PIN -> gone ${UNLOCK_LAT[-1]} s"
done

POLL_MS=1000     # ManagedLockController::Options::pollIntervalMs (src/app/lock/controller.h)
STATUS_MS=3000   # AgentModel::Options::refreshIntervalMs, which also refreshes the lock
echo "lock command executed -> lock windows on $NDISP display(s): median $(median "${LOCK_LAT[@]}") s over $RUNS runs (all: ${LOCK_LAT[*]})"
if ((${#ENGAGE_LAT[@]})); then
  echo "(not included above) lock engaged by the daemon (changed_at) -> agent-lock.json seen locked: median $(median "${ENGAGE_LAT[@]}") s (all: ${ENGAGE_LAT[*]})"
fi
t=$(now); for _ in 1 2 3 4 5; do displays_locked >/dev/null; done
echo "window check resolution: one look at all $NDISP displays takes $(awk -v a="$t" -v b="$(now)" 'BEGIN {printf "%.0f", (b - a) * 200}') ms, plus a 10 ms pause"
echo "PIN accepted -> lock windows gone: median $(median "${UNLOCK_LAT[@]}") s over $RUNS runs (all: ${UNLOCK_LAT[*]})"
echo "debug build (build/debug/bin): release programs ignore TAVRIN_TEST_ROOT and would use this machine's real /Library paths"
((NDISP == 2)) || echo "caveat: only $NDISP display(s) could be measured"
printf 'TABLE\tlock command executed -> lock windows on %s displays (median of %s)\t%s s\tapp polls agent-lock.json every %s ms (pollIntervalMs) and at each %s ms status refresh; debug build\n' \
  "$NDISP" "$RUNS" "$(median "${LOCK_LAT[@]}")" "$POLL_MS" "$STATUS_MS"
printf 'TABLE\tPIN accepted -> lock windows gone (median of %s)\t%s s\tsame polls; PIN posted by curl, not the lock screen (which refreshes at once on 200); debug build\n' \
  "$RUNS" "$(median "${UNLOCK_LAT[@]}")"
