# Sourced, not run: the fake macOS machine and the process helpers that
# tools/demo.sh and bench/lock_latency.sh share, so both drive the daemon and
# the app against the same layout.

# fake_machine ROOT BIN MACHINE_JSON
# Links every fake tool under ROOT, writes the machine description, creates
# each account's home, the console device (owned by the console user when we
# may chown) and the folder the daemon publishes into, and installs the
# desktop app where the daemon looks for its recovery mode. Sets FAKE_TOOLS to
# the number of tools linked.
fake_machine() {
  local root=$1 bin=$2 machine=$3 tool home
  FAKE_TOOLS=0
  mkdir -p "$root/.fakemac"
  while IFS= read -r tool; do
    [ -n "$tool" ] || continue
    mkdir -p "$root$(dirname "$tool")"
    ln -s "$bin/fakemac-tool" "$root$tool"
    FAKE_TOOLS=$((FAKE_TOOLS + 1))
  done < <("$bin/fakemac-tool" --list)
  printf '%s\n' "$machine" >"$root/.fakemac/machine.json"
  while IFS= read -r home; do
    mkdir -p "$root$home"
  done < <(jq -r '.users[].home' <<<"$machine")
  mkdir -p "$root/Users/Shared" "$root/Applications" "$root/dev"
  : >"$root/dev/console"
  local owner
  owner=$(jq -r '.console_user as $c | .users[] | select(.name == $c) | "\(.uid):\(.gid)"' <<<"$machine")
  [ -n "$owner" ] && { chown "$owner" "$root/dev/console" 2>/dev/null || true; }
  mkdir -p "$root/Library/Application Support/Tavrin"
  chmod 0755 "$root/Library/Application Support/Tavrin"
  local exe="$root/Applications/Tavrin Agent.app/Contents/MacOS/Tavrin Agent"
  mkdir -p "$(dirname "$exe")"
  ln -s "$bin/tavrin-agent" "$exe"
}

# stop_pid PID: SIGTERM, up to 10 s of grace, then SIGKILL, for a process this
# shell started. Sets STOP_RC to its exit status (-1 when it had to be
# killed). Not for a subshell: only this shell can wait for its children.
STOP_RC=0
stop_pid() {
  local pid=$1 i
  STOP_RC=0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    STOP_RC=-1
    return 0
  fi
  wait "$pid" 2>/dev/null || STOP_RC=$?
}

# stop_all PID...: stop_pid for each one given, in order; empty ones are
# processes that never started.
stop_all() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] && stop_pid "$pid"
  done
  return 0
}

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds;
# fails when SECONDS pass first.
wait_until() {
  local deadline=$1
  shift
  local until=$((SECONDS + deadline))
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.1
  done
}

# free_display: the first X display number from 90 on with no server or lock.
free_display() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { echo "$n"; return 0; }
  done
  return 1
}
