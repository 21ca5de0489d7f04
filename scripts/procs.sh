# Sourced by the scripts that start servers: stopping what they started by
# the process ids they recorded. The caller keeps the ids of the processes it
# started in the array `pids`; a stopped one leaves it.

# State letter of a process, empty once it is gone.
proc_state() {
  local s
  # (read, not $(cat ...): no process forked per look)
  read -r s 2>/dev/null <"/proc/$1/stat" || return 0
  s=${s##*) }
  echo "${s%% *}"
}

alive() {
  local st
  st=$(proc_state "$1")
  [ -n "$st" ] && [ "$st" != Z ]
}

group_alive() {
  local d st pg rest
  for d in /proc/[0-9]*; do
    { read -r rest <"$d/stat"; } 2>/dev/null || continue
    rest=${rest##*) }
    read -r st _ pg _ <<<"$rest"
    [ "$pg" = "$1" ] && [ "$st" != Z ] && return 0
  done
  return 1
}

forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

# Stops the process group led by our child $1 (smbd and its workers) with
# signal $2 (TERM by default), then KILL whatever is left after 5 s.
stop_group() {
  local pid=$1 i
  kill "-${2:-TERM}" -- "-$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    group_alive "$pid" || break
    sleep 0.1
  done
  if group_alive "$pid"; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
}

# Stops our child $1, a single process (a proxy).
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
}

# Stops the processes whose command line carries tag $1 (a private config path).
stop_tagged() {
  local d pid list=() i
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    [ "$pid" = $$ ] && continue
    tr '\0' ' ' 2>/dev/null <"$d/cmdline" | grep -qF -- "$1" && list+=("$pid")
  done
  ((${#list[@]})) || return 0
  kill -TERM "${list[@]}" 2>/dev/null || true
  for pid in "${list[@]}"; do
    for ((i = 0; i < 50; i++)); do
      alive "$pid" || break
      sleep 0.1
    done
    if alive "$pid" && tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$1"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

# A free TCP port on 127.0.0.1.
free_port() {
  "${py:-python3}" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Whether process $1 holds the socket listening on 127.0.0.1:$2.
holds_listener() {
  local want ino
  want=$(printf '0100007F:%04X' "$2")
  ino=$(awk -v w="$want" '$2 == w && $4 == "0A" { print $10; exit }' /proc/net/tcp)
  [ -n "$ino" ] || return 1
  find "/proc/$1/fd" -lname "socket:\[$ino\]" 2>/dev/null | grep -q .
}

# Waits until our child $1 listens on 127.0.0.1:$2 (at most 20 s).
# 0: ready; 1: it exited; 2: time-out or the port belongs to someone else.
wait_listening() {
  local i
  for ((i = 0; i < 200; i++)); do
    alive "$1" || return 1
    holds_listener "$1" "$2" && (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  return 2
}

# Stops every process in `pids` (with its group when it leads one) and
# every process tagged by an entry of `tags` (helpers such as
# samba-dcerpcd leave smbd's group).
stop_recorded() {
  local p t
  for p in "${pids[@]}"; do
    if group_alive "$p"; then stop_group "$p"; else stop_pid "$p"; fi
  done
  for t in "${tags[@]}"; do stop_tagged "$t"; done
}

# Makes the scratch folder /tmp/vhb-NAME-XXXXXX of a script that starts
# servers, in `work`; empties `pids` and `tags`; and on exit stops what they
# record and removes the folder.
scratch_setup() {
  work=$(mktemp -d "/tmp/vhb-$1-XXXXXX")
  chmod 755 "$work"
  pids=()
  tags=()
  trap 'stop_recorded; rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM HUP
}
