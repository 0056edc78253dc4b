# Process and bus helpers shared by the rig scripts (rig.sh, kde.sh); sourced.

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
# SIGTERM, wait up to ~2 s, then SIGKILL.
stop_pid() {
  local pid="$1" start="${2:-}" i
  alive "$pid" "$start" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do
    alive "$pid" "$start" || return 0
    nap 0.01
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    alive "$pid" "$start" || return 0
    nap 0.01
  done
}

# A private session bus configuration listening at SOCKET, written to FILE: no service
# folders, so nothing is activated behind the tests' back.
write_bus_conf() { # FILE SOCKET
  cat >"$1" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
EOF
}
