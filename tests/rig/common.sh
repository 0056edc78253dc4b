# shellcheck shell=bash
# Process, keeper and bus helpers shared by the rig scripts (rig.sh, kde.sh, gnome.sh); sourced.

now_ms() { local t=$EPOCHREALTIME; echo $((${t/./} / 1000)); }

# Sleeps without starting a process (forks are slow on a loaded machine): a read with a
# time-out on a pipe nobody writes to.
nap_fd=""
nap() {
  [[ -n "$nap_fd" ]] || exec {nap_fd}<> <(:)
  read -rt "$1" -u "$nap_fd" || true
}

# "STATE STARTTIME" of a process from /proc/PID/stat (fields 3 and 22); fails when it is gone.
# The start time guards against a pid that was reused since it was recorded.
proc_info() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat="${stat##*) }"
  # shellcheck disable=SC2206
  local f=($stat)
  echo "${f[0]} ${f[19]}"
}
proc_start() {
  local info
  info="$(proc_info "$1")" || return 1
  echo "${info#* }"
}
# True while PID runs and is the process recorded with start time START (zombies count as gone).
alive() {
  local pid="$1" start="${2:-}" stat
  { read -r stat <"/proc/$pid/stat"; } 2>/dev/null || return 1
  stat="${stat##*) }"
  # shellcheck disable=SC2206
  local f=($stat)
  [[ "${f[0]}" != Z && "${f[0]}" != X ]] || return 1
  [[ -z "$start" || "${f[19]}" == "$start" ]]
}
# SIGTERM, wait up to STOP_PID_TRIES hundredths of a second (~2 s by default), then SIGKILL.
stop_pid() {
  local pid="$1" start="${2:-}" i
  alive "$pid" "$start" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < ${STOP_PID_TRIES:-200}; i++)); do
    alive "$pid" "$start" || return 0
    nap 0.01
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    alive "$pid" "$start" || return 0
    nap 0.01
  done
}

# ---- keeper side: the keeper declares `pids=() starts=()`, sets `dir`, defines `teardown` and
# calls keeper_begin before it starts anything

# Starts the keeper's clock t0 and makes SIGTERM, SIGINT and SIGHUP tear down and exit;
# `fail MESSAGE` then writes "LABEL: MESSAGE" to DIR/failed, tears down and exits 1.
keeper_begin() { # LABEL
  keeper_label="$1"
  trap 'teardown; exit 0' TERM INT HUP
  t0=$(now_ms)
}
fail() {
  echo "$keeper_label: $*" >"$dir/failed"
  teardown
  exit 1
}

# Notes PID, started by the keeper, with its start time, in pids/starts and DIR/pids (in order).
record() {
  pids+=("$1")
  starts+=("$(proc_start "$1" || echo 0)")
  printf '%s %s\n' "$1" "${starts[-1]}" >>"$dir/pids"
}
# Stops the recorded processes, last started first, and reaps them.
stop_recorded() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${pids[i]}" "${starts[i]}"
    wait "${pids[i]}" 2>/dev/null || true
  done
}
# Runs CMD every STEP seconds until it succeeds, TRIES times at most, then calls `fail`. Notes
# the wait in the log, in ms since the keeper's t0.
poll_until() { # TRIES STEP DESC CMD...
  local poll_tries="$1" poll_step="$2" poll_desc="$3" poll_i
  shift 3
  echo "$(($(now_ms) - t0)) ms: waiting for $poll_desc"
  for ((poll_i = 0; poll_i < poll_tries; poll_i++)); do
    "$@" >/dev/null 2>&1 && return 0
    nap "$poll_step"
  done
  fail "timed out waiting for $poll_desc (logs in $dir/log)"
}
# Marks the rig ready (DIR/ready), then stays the daemons' parent, reaping them, until stop
# sends SIGTERM. A keeper whose folder DIR no longer names it in DIR/keeper (removed, or taken
# over by a later start) calls `teardown` and exits. HOOK, when given, runs first on every round.
keeper_watch() { # DIR [HOOK]
  local watch_dir="$1" hook="${2:-}" owner
  echo "$(($(now_ms) - t0)) ms: ready"
  : >"$watch_dir/ready"
  while true; do
    [[ -z "$hook" ]] || "$hook"
    owner=""
    { read -r owner _ <"$watch_dir/keeper"; } 2>/dev/null || true
    if [[ "$owner" != "$$" ]]; then
      teardown
      exit 0
    fi
    sleep 1 &
    wait $! 2>/dev/null || true
  done
}

# ---- command side

# Kills what a keeper that died (kill -9, reboot of the session) left behind, in reverse order:
# the keeper (given STALE_KEEPER_TRIES hundredths of a second after SIGTERM), the processes in
# DIR/pids, the runtime folders listed in DIR/$RUNDIRS_FILE (one a line, each only if it starts
# with RUN_PREFIX), then the rig's files: pids, ready, failed, keeper, $RUNDIRS_FILE and
# RIG_FILES (names or globs in DIR). The calling script sets those four.
clean_stale() { # DIR
  local dir="$1" k kstart i line
  if [[ -f "$dir/keeper" ]]; then
    read -r k kstart <"$dir/keeper" || true
    if [[ -n "${k:-}" ]] && alive "$k" "$kstart"; then
      kill -TERM "$k" 2>/dev/null || true
      for ((i = 0; i < STALE_KEEPER_TRIES; i++)); do
        alive "$k" "$kstart" || break
        nap 0.01
      done
      alive "$k" "$kstart" && kill -KILL "$k" 2>/dev/null
    fi
  fi
  if [[ -f "$dir/pids" ]]; then
    local lines=()
    mapfile -t lines <"$dir/pids"
    for ((i = ${#lines[@]} - 1; i >= 0; i--)); do
      line="${lines[i]}"
      # shellcheck disable=SC2086
      [[ -n "$line" ]] && stop_pid $line
    done
  fi
  if [[ -f "$dir/$RUNDIRS_FILE" ]]; then
    local r
    while read -r r; do
      [[ "$r" == "$RUN_PREFIX"* && -d "$r" && ! -L "$r" ]] && rm -rf --one-file-system "$r"
    done <"$dir/$RUNDIRS_FILE"
  fi
  local f files=()
  # shellcheck disable=SC2206
  for f in "${RIG_FILES[@]}"; do files+=("$dir"/$f); done
  rm -f "$dir/pids" "$dir/ready" "$dir/failed" "$dir/keeper" "$dir/$RUNDIRS_FILE" "${files[@]}"
}

# Starts the keeper (`SCRIPT _keeper DIR ARGS...`) in a session of its own after cleaning up
# what a previous run left in DIR, names it in DIR/keeper and waits up to WAIT_S seconds for
# DIR/ready. Messages start with LABEL; TAIL=1 also shows the logs' ends on a time-out.
start_keeper() { # SCRIPT DIR LABEL WAIT_S TAIL [ARGS...]
  local script="$1" dir="$2" label="$3" wait_s="$4" tail_logs="$5" i
  shift 5
  clean_stale "$dir"
  rm -rf "$dir/log"
  mkdir -p "$dir/log"
  setsid bash "$script" _keeper "$dir" "$@" </dev/null >"$dir/log/keeper.log" 2>&1 &
  local k=$!
  printf '%s %s\n' "$k" "$(proc_start "$k" || echo 0)" >"$dir/keeper"
  for ((i = 0; i < wait_s * 100; i++)); do
    if [[ -f "$dir/ready" ]]; then
      echo "$label: ready in $dir"
      return 0
    fi
    if [[ -f "$dir/failed" ]] || ! alive "$k"; then
      cat "$dir/failed" >&2 2>/dev/null || echo "$label: keeper ended early" >&2
      tail -n 20 "$dir"/log/*.log >&2 2>/dev/null || true
      clean_stale "$dir"
      return 1
    fi
    nap 0.01
  done
  echo "$label: start timed out" >&2
  ((tail_logs)) && { tail -n 20 "$dir"/log/*.log >&2 2>/dev/null || true; }
  clean_stale "$dir"
  return 1
}

# A private bus configuration listening at SOCKET, written to FILE: a session bus unless TYPE
# says otherwise, and with no service folder unless SERVICEDIR is given, so nothing is
# activated behind the tests' back.
write_bus_conf() { # FILE SOCKET [TYPE [SERVICEDIR]]
  local services=""
  [[ -z "${4:-}" ]] || services="
  <servicedir>$4</servicedir>"
  cat >"$1" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>${3:-session}</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>$services
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
EOF
}
