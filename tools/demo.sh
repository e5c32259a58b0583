#!/usr/bin/env bash
# The product's main job, end to end, on this machine: a fake macOS machine
# root, the local management server on 127.0.0.1 and the real daemon armed
# against that fake machine. Prints a transcript; leaves nothing behind.
#
#   tools/demo.sh [--gui]    (normally through ./dev demo, which builds first)
#   TAVRIN_DEMO_BIN=DIR tools/demo.sh   use the programs of another build
#
# With a display ($DISPLAY) or --gui (a private Xvfb when there is no
# display), the desktop app runs along against the same fake machine and
# shows its status, the setup window and the lock screen.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${TAVRIN_DEMO_BIN:-$PWD/build/debug/bin}
GUI=0
[ -n "${DISPLAY:-}" ] && GUI=1
case "${1:-}" in
  --gui) GUI=1 ;;
  "") ;;
  *) echo "usage: tools/demo.sh [--gui]" >&2; exit 2 ;;
esac
for prog in fakemac-tool tavrin-devserver tavrin-device-helper tavrin-agent; do
  [ -x "$BIN/$prog" ] || { echo "demo: $BIN/$prog is missing; run ./dev build first" >&2; exit 1; }
done
for tool in jq curl sha256sum; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is required" >&2; exit 1; }
done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-demo.XXXXXX")
ROOT=$TMP/root
SERVER_DIR=$TMP/server
SUPPORT="$ROOT/Library/Application Support/Tavrin"
STATE="$SUPPORT/device-helper"
DAEMON_LOG=$TMP/daemon.log
SERVER_PID=""
DAEMON_PID=""
APP_PID=""
XVFB_PID=""
CA=""
START=$SECONDS
# shellcheck source=tools/fakemachine.sh
. tools/fakemachine.sh

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  stop_all "$APP_PID" "$DAEMON_PID" "$SERVER_PID" "$XVFB_PID"
  if ((rc != 0)) && [ -f "$DAEMON_LOG" ]; then
    echo "---- last daemon log lines ----" >&2
    tail -n 25 "$DAEMON_LOG" >&2
  fi
  rm -rf "$TMP"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() { printf '\n==> [%3ds] %s\n' "$((SECONDS - START))" "$*"; }
say() { printf '    %s\n' "$*"; }
fail() {
  printf '\n!!! demo failed: %s\n' "$*" >&2
  exit 1
}

# A step that failed without stopping the later ones; the demo exits 1 at the end.
FAILED=()
soft_fail() {
  printf '    !!! FAILED: %s\n' "$*"
  FAILED+=("$*")
}

admin() { "$BIN/tavrin-devserver" admin --dir "$SERVER_DIR" "$@"; }
new_uuid() { cat /proc/sys/kernel/random/uuid; }
status_phase() { jq -r '.phase // empty' "$SUPPORT/agent-status.json" 2>/dev/null; }
phase_is() { [ "$(status_phase)" = "$1" ]; }

# Number of results the server recorded for one command.
result_count() {
  admin GET /results | jq --arg u "$1" '[.[] | select(.body.command_uuid == $u)] | length'
}
has_results() { (($(result_count "$1") >= ${2:-1})); }

# The newest result of one command as the server recorded it.
show_result() {
  admin GET /results | jq -r --arg u "$1" '
    [.[] | select(.body.command_uuid == $u)] | last |
    "server recorded: status=\(.body.status)  message=\(.body.message // "" | tojson)"' |
    while IFS= read -r l; do say "$l"; done
}
result_field() {
  admin GET /results | jq -r --arg u "$1" --arg f "$2" \
    '[.[] | select(.body.command_uuid == $u)] | last | .body[$f] // ""'
}

# Queues one signed command; the body is JSON, command_uuid is added.
queue() {
  local uuid body
  uuid=$(new_uuid)
  body=$(jq -c --arg u "$uuid" '. + {command_uuid: $u}' <<<"$1")
  admin POST /commands "$body" >/dev/null || fail "could not queue $body"
  echo "$uuid"
}

start_daemon() {
  TAVRIN_TEST_ROOT="$ROOT" SSL_CERT_FILE="$CA" \
    "$BIN/tavrin-device-helper" -arm -state-dir "$STATE" >>"$DAEMON_LOG" 2>&1 &
  DAEMON_PID=$!
  say "daemon started (pid $DAEMON_PID, armed, log $DAEMON_LOG)"
}

# Commands are fetched at check-ins; a fresh start checks in at once.
restart_daemon() {
  stop_pid "$DAEMON_PID"
  DAEMON_PID=""
  [ "$STOP_RC" = 0 ] || fail "daemon exited with status $STOP_RC on SIGTERM"
  say "daemon stopped with SIGTERM (exit 0); starting it again for an immediate check-in"
  start_daemon
}

wait_results() {
  local u
  for u in "$@"; do
    wait_until 60 has_results "$u" || fail "no result for command $u within 60 s"
  done
}

users_line() {
  TAVRIN_TEST_ROOT="$ROOT" "$ROOT/usr/bin/dscl" . -list /Users UniqueID |
    awk '{printf "%s(uid %s) ", $1, $2}'
}

lock_file() { cat "$SUPPORT/agent-lock.json" 2>/dev/null; }
lock_is() { [ "$(lock_file | jq -r '.locked' 2>/dev/null)" = "$1" ]; }
lock_ready() { lock_is true && [ -n "$(lock_file | jq -r '.url // empty')" ]; }
# The desktop app's lock windows: viewable top-level windows of the whole
# display's size (X11, through xwininfo).
lock_windows() {
  local size ids id n=0
  size=$(xwininfo -root | awk '/-geometry/ {print $2}' | cut -d+ -f1)
  ids=$(xwininfo -root -tree | awk -v s="$size+0+0" '/"Tavrin Agent"/ && index($0, s) {print $1}')
  for id in $ids; do
    xwininfo -id "$id" | grep -q 'Map State: IsViewable' && n=$((n + 1))
  done
  echo "$n"
}
lock_windows_shown() { (($(lock_windows) > 0)); }
lock_windows_gone() { (($(lock_windows) == 0)); }

# A small real JPEG (8 x 8 grey), as the app's frames are Base64 of JPEG.
DEMO_JPEG=/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAAIAAgBAREA/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/9oACAEBAAA/APn+iiiv/9k=

# POSTs one step of a support session to the daemon's loopback relay, as the
# desktop app does; prints "CODE BODY".
post_support() {
  local url session body req
  url=$(jq -r '.url' "$SUPPORT/agent-desktop.json")
  session=$(jq -r '.session' "$SUPPORT/agent-desktop.json")
  if [ "$1" = frame ]; then
    req=$(jq -cn --arg a "$1" --arg s "$SESSION_ID" --arg j "$DEMO_JPEG" '{action: $a, session_id: $s, jpeg: $j}')
  else
    req=$(jq -cn --arg a "$1" --arg s "$SESSION_ID" '{action: $a, session_id: $s}')
  fi
  body=$(curl -sS --max-time 10 -o - -w '\n%{http_code}' -X POST \
    -H "X-Tavrin-Session: $session" -H 'Content-Type: application/json' \
    --data "$req" "$url/support")
  printf '%s %s\n' "${body##*$'\n'}" "$(tr -d '\n' <<<"${body%$'\n'*}" | head -c 160)"
}

# POSTs a PIN to the daemon's loopback /unlock endpoint; prints "CODE BODY".
post_pin() {
  local url session code body
  url=$(lock_file | jq -r '.url')
  session=$(lock_file | jq -r '.session')
  body=$(curl -sS --max-time 10 -o - -w '\n%{http_code}' -X POST \
    -H "X-Tavrin-Session: $session" -H 'Content-Type: application/json' \
    --data "$(jq -cn --arg p "$1" '{pin: $p}')" "$url/unlock")
  code=${body##*$'\n'}
  body=${body%$'\n'*}
  echo "$code $body"
}

# ---------------------------------------------------------------------------
step "Laying out a fake macOS machine in $ROOT"
fake_machine "$ROOT" "$BIN" "$(cat <<'EOF'
{
  "console_user": "alice",
  "hostname": "demo-mac",
  "os": {"product_name": "macOS", "product_version": "14.5", "build_version": "23F79"},
  "users": [
    {"name": "alice", "uid": 501, "gid": 20, "home": "/Users/alice", "shell": "/bin/zsh",
     "real_name": "Alice Example", "admin": false, "secure_token": true},
    {"name": "administrator", "uid": 502, "gid": 20, "home": "/Users/administrator", "shell": "/bin/zsh",
     "real_name": "Administrator", "admin": true, "secure_token": true},
    {"name": "bob", "uid": 503, "gid": 20, "home": "/Users/bob", "shell": "/bin/zsh",
     "real_name": "Bob Example", "admin": true, "secure_token": false}
  ]
}
EOF
)"
say "$FAKE_TOOLS fake tools linked; console user alice; accounts: $(users_line)"

# ---------------------------------------------------------------------------
step "Starting the local management server (TLS on 127.0.0.1)"
"$BIN/tavrin-devserver" --dir "$SERVER_DIR" --enroll-file "$TMP/enroll.json" \
  >"$TMP/devserver.out" 2>&1 &
SERVER_PID=$!
wait_until 30 test -s "$SERVER_DIR/devserver.json" || fail "devserver did not start: $(cat "$TMP/devserver.out")"
CA=$(jq -r .ca_file "$SERVER_DIR/devserver.json")
say "agent API $(jq -r .url "$SERVER_DIR/devserver.json"), admin $(jq -r .admin_url "$SERVER_DIR/devserver.json")"
say "test CA $CA; enrollment file issued: $TMP/enroll.json"

# ---------------------------------------------------------------------------
step "Starting the daemon armed against the fake machine"
start_daemon
wait_until 30 test -s "$SUPPORT/agent-status.json" || fail "no agent-status.json"
say "agent-status.json: phase=$(status_phase)  message=$(jq -c .message "$SUPPORT/agent-status.json")"
phase_is not_enrolled || fail "expected phase not_enrolled, got $(status_phase)"

if ((GUI)); then
  step "Starting the desktop app (status item and setup window)"
  command -v xwininfo >/dev/null || { echo "demo: the desktop part needs xwininfo (./dev deps installs it)" >&2; exit 1; }
  if [ -z "${DISPLAY:-}" ]; then
    command -v Xvfb >/dev/null || { echo "demo: --gui needs Xvfb (./dev deps installs it)" >&2; exit 1; }
    n=$(free_display) || fail "no free X display number"
    Xvfb ":$n" -screen 0 1440x900x24 -nolisten tcp >"$TMP/xvfb.log" 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    wait_until 10 test -e "/tmp/.X11-unix/X$n" || fail "Xvfb did not start"
    say "no display: a private Xvfb on $DISPLAY"
  fi
  TAVRIN_TEST_ROOT="$ROOT" "$BIN/tavrin-agent" >"$TMP/app.log" 2>&1 &
  APP_PID=$!
  sleep 1
  kill -0 "$APP_PID" 2>/dev/null || fail "the desktop app did not start"
  say "tavrin-agent running on $DISPLAY (pid $APP_PID); it reads the fake machine's status files"
fi

step "Importing the enrollment file while the daemon runs"
SUM=$(sha256sum <"$TMP/enroll.json" | cut -d' ' -f1)
say "tavrin-device-helper --import-enrollment enroll.json --enrollment-sha256 $SUM"
if ! OUT=$(TAVRIN_TEST_ROOT="$ROOT" SSL_CERT_FILE="$CA" "$BIN/tavrin-device-helper" \
  --import-enrollment "$TMP/enroll.json" --enrollment-sha256 "$SUM" --state-dir "$STATE" 2>&1); then
  fail "import failed: $OUT"
fi
while IFS= read -r l; do if [ -n "$l" ]; then say "import: $l"; fi; done <<<"$OUT"
wait_until 60 phase_is connected || fail "daemon never reached phase connected (now $(status_phase))"
say "$(jq -r '"agent-status.json: phase=\(.phase) enrolled=\(.enrolled) device_id=\(.device_id) workspace=\(.workspace|tojson) signing_ready=\(.signing_ready) next_checkin=\(.next_checkin_seconds)s"' "$SUPPORT/agent-status.json")"
say "server saw $(admin GET /checkins | jq length) check-in(s)"

# ---------------------------------------------------------------------------
step "Queueing: inventory refresh, a forged command and a signed managed lock"
INV=$(queue '{"action":"inventory"}')
FORGED=$(queue '{"action":"inventory","signature":"forged"}')
LOCK=$(queue '{"action":"managed_lock","payload":{"pin":"246810","message":"This Mac is locked by IT. Call 555-0100."}}')
say "inventory $INV"
say "forged    $FORGED (signature with a flipped bit)"
say "lock      $LOCK (PIN 246810)"
restart_daemon
wait_results "$INV" "$FORGED" "$LOCK"

step "Inventory refresh"
show_result "$INV"
[ "$(result_field "$INV" status)" = acknowledged ] || fail "inventory was not acknowledged"

step "Forged command"
show_result "$FORGED"
[ "$(result_field "$FORGED" message)" = invalid_signature ] || fail "forged command was not refused with invalid_signature"

step "Managed lock"
show_result "$LOCK"
[ "$(result_field "$LOCK" status)" = acknowledged ] || fail "managed lock was not acknowledged"
wait_until 30 lock_ready || fail "agent-lock.json does not show an engaged lock with its endpoint"
say "$(lock_file | jq -r '"agent-lock.json: locked=\(.locked) command_uuid=\(.command_uuid) message=\(.message|tojson) url=\(.url)"') session=<$(lock_file | jq -r '.session | length') chars, not shown>"
if ((GUI)); then
  if wait_until 30 lock_windows_shown; then
    say "desktop app: lock screen shown, $(lock_windows) window(s) covering the display"
  else
    fail "the desktop app did not show the lock screen"
  fi
fi

step "Wrong PIN at the lock screen's endpoint"
read -r CODE BODY < <(post_pin 000000)
say "POST /unlock {\"pin\":\"000000\"} -> HTTP $CODE: $BODY"
[ "$CODE" = 429 ] || fail "wrong PIN answered HTTP $CODE"
say "agent-lock.json: locked=$(lock_file | jq -r .locked)"
lock_is true || fail "lock opened after a wrong PIN"

step "Right PIN after the back-off"
sleep 2
for ((i = 0; i < 20; i++)); do
  read -r CODE BODY < <(post_pin 246810)
  [ "$CODE" = 429 ] || break
  say "POST /unlock -> HTTP $CODE (still in back-off, retrying)"
  sleep 1
done
say "POST /unlock {\"pin\":\"246810\"} -> HTTP $CODE: $BODY"
[ "$CODE" = 200 ] || fail "right PIN answered HTTP $CODE"
wait_until 10 lock_is false || fail "agent-lock.json still locked"
say "agent-lock.json: locked=$(lock_file | jq -r .locked) command_uuid=$(lock_file | jq -r .command_uuid)"
if ((GUI)); then
  wait_until 10 lock_windows_gone || fail "the lock screen stayed after the right PIN"
  say "desktop app: lock screen gone"
fi

# ---------------------------------------------------------------------------
step "Dry-run wipe: one check-in cycle of the daemon without -arm"
DRY=$(queue '{"action":"wipe_full","version":1}')
say "wipe      $DRY (version 1), the daemon stopped and run with -once, unarmed"
stop_pid "$DAEMON_PID"
DAEMON_PID=""
[ "$STOP_RC" = 0 ] || fail "daemon exited with status $STOP_RC on SIGTERM"
TAVRIN_TEST_ROOT="$ROOT" SSL_CERT_FILE="$CA" \
  "$BIN/tavrin-device-helper" -once -state-dir "$STATE" >>"$DAEMON_LOG" 2>&1 ||
  fail "the unarmed -once cycle failed"
wait_results "$DRY"
show_result "$DRY"
case "$(result_field "$DRY" message)" in
  dry_run*) ;;
  *) fail "unarmed wipe was not answered as a dry run" ;;
esac
say "accounts still there: $(users_line)"

# ---------------------------------------------------------------------------
step "Queueing: a replay, software in and outside its window, a support invitation and an armed wipe"
admin POST "/commands/$INV/requeue" >/dev/null || fail "requeue failed"
say "replay    $INV (the inventory command again)"
MANIFEST=$(jq -c -n '{fakepkg: 1, signed: true,
  signer: "Developer ID Installer: Demo Corp (DEMO123456)",
  package_id: "com.example.app.pkg", version: "1.0.0", restart_action: "None",
  bundle: {path: "/Applications/Example App.app",
           info: {CFBundleIdentifier: "com.example.app", CFBundleShortVersionString: "1.0.0"}}}')
SW_BODY=$(jq -c -n --arg a "$MANIFEST"$'\n' '{action: "software", artifact_text: $a}')
SW=$(queue "$SW_BODY")
say "software  $SW (Example App 1.0.0, window all day)"
NOW_MIN=$((10#$(date -u +%H) * 60 + 10#$(date -u +%M)))
WSTART=$(((NOW_MIN + 120) % 1440))
WEND=$((WSTART + 30))
if ((WEND > 1439)); then WSTART=0 WEND=30; fi
SW_LATER=$(queue "$(jq -c -n --arg a "$MANIFEST"$'\n' --argjson s "$WSTART" --argjson e "$WEND" \
  '{action: "software", artifact_text: $a,
    package: {maintenance_window: {timezone: "", days: [1,2,3,4,5,6,7], start_minute: $s, end_minute: $e}}}')")
say "software  $SW_LATER (same app, window $(printf '%02d:%02d-%02d:%02d' $((WSTART / 60)) $((WSTART % 60)) $((WEND / 60)) $((WEND % 60))) UTC, not now)"
SUP=$(new_uuid)
SUP_JSON=$(admin POST /commands "$(jq -c -n --arg u "$SUP" \
  '{action: "remote_support", command_uuid: $u, support: {technician: "Sam from IT", mode: "control"}}')") ||
  fail "could not queue remote_support"
SESSION_ID=$(jq -r '.session_id' <<<"$SUP_JSON")
say "support   $SUP (session $SESSION_ID, technician Sam from IT)"
WIPE=$(queue '{"action":"wipe_full","payload":{"include_admin_accounts":true,"recovery_username":"tavrin-r-0123456789ab","recovery_password":"Demo-Only-Passw0rd"}}')
say "wipe      $WIPE (administrators included; recovery administrator tavrin-r-0123456789ab created first)"
say "accounts before: $(users_line)"
start_daemon
wait_results "$SW" "$SUP" "$WIPE"
wait_until 60 has_results "$INV" 2 || fail "replayed command got no answer"

step "Replayed command"
say "results recorded for $INV: $(result_count "$INV")"
same=$(admin GET /results | jq --arg u "$INV" '[.[] | select(.body.command_uuid == $u) | .body] | (.[0] == .[-1])')
say "second result identical to the first (stored result resent, not executed again): $same"
[ "$same" = true ] || fail "replayed command produced a different result"
show_result "$INV"

step "Software inside its maintenance window"
show_result "$SW"
if [ "$(result_field "$SW" status)" = acknowledged ]; then
  say "installed: $(ls "$ROOT/Applications")  (receipts: $(jq -c '.pkg_receipts // []' "$ROOT/.fakemac/machine.json"))"
else
  # The rest of the walk-through still runs; the demo fails at the end.
  soft_fail "software install inside its window failed: $(result_field "$SW" message)"
fi

step "Software outside its maintenance window"
say "results recorded: $(result_count "$SW_LATER") (held back: no trace until its window opens)"
say "server: $(admin GET /commands | jq -r --arg u "$SW_LATER" '.[] | select(.command_uuid == $u) | "delivered=\(.delivered) done=\(.done)"')"
[ "$(result_count "$SW_LATER")" = 0 ] || fail "software outside its window was carried out"

step "Remote-support invitation"
show_result "$SUP"
[ "$(result_field "$SUP" status)" = acknowledged ] || fail "support invitation was not acknowledged"
say "agent-desktop.json: $(jq -c 'walk(if type == "object" then del(.session_token) | (if has("session") then .session = "<hidden>" else . end) else . end)' "$SUPPORT/agent-desktop.json")"

step "Remote support: the person allows it and the screen is relayed"
# Played here as the desktop app does it: through the daemon's loopback relay
# with the relay's session header; the server plays the technician.
for action in accept frame frame stop; do
  read -r CODE BODY < <(post_support "$action")
  say "POST /support {\"action\":\"$action\"$([ "$action" = frame ] && echo ', "jpeg":"<'"${#DEMO_JPEG}"' chars>"')} -> HTTP $CODE: $BODY"
  [ "$CODE" = 200 ] || fail "support $action answered HTTP $CODE"
done
TECH=$(admin GET "/support/$SESSION_ID")
say "technician's view: $(jq -c '{status, accepted, frames, last_frame_bytes, actions}' <<<"$TECH")"
[ "$(jq -r .frames <<<"$TECH")" = 2 ] || fail "the technician did not receive both frames"

step "Armed wipe with the recovery administrator"
show_result "$WIPE"
say "accounts after:  $(users_line)"
[ "$(result_field "$WIPE" status)" = acknowledged ] || fail "wipe was not acknowledged"
jq -e '[.users[].name] | (index("alice") == null) and (index("bob") == null) and (index("administrator") != null) and (index("tavrin-r-0123456789ab") != null)' \
  "$ROOT/.fakemac/machine.json" >/dev/null || fail "wipe did not delete exactly alice and bob (the built-in administrator and the recovery administrator stay)"
say "home folders left: $(cd "$ROOT/Users" && ls -d */ 2>/dev/null | tr -d / | tr '\n' ' ')"

# ---------------------------------------------------------------------------
step "Every result as the server recorded it (GET /results)"
admin GET /results | jq -r '.[] | "\(.body.command_uuid)  \(.body.status)  \(.body.message // "")"' |
  while IFS= read -r l; do say "$l"; done

step "Stopping"
if [ -n "$APP_PID" ]; then
  stop_pid "$APP_PID"
  APP_PID=""
  say "desktop app stopped"
fi
stop_pid "$DAEMON_PID"
DAEMON_PID=""
say "daemon stopped with SIGTERM: exit status $STOP_RC"
[ "$STOP_RC" = 0 ] || fail "daemon exited with status $STOP_RC on SIGTERM"
stop_pid "$SERVER_PID"
SERVER_PID=""
say "devserver stopped with SIGTERM: exit status $STOP_RC"
if ((${#FAILED[@]})); then
  printf '\n!!! demo failed (%d s): %d step(s) did not work:\n' "$((SECONDS - START))" "${#FAILED[@]}" >&2
  printf '    %s\n' "${FAILED[@]}" >&2
  exit 1
fi
printf '\nDemo finished in %d s.\n' "$((SECONDS - START))"
