#!/usr/bin/env bash
# The tool's get across a restart of the server: a private smbd is stopped
# and started again on its port while a 64 MiB file of random bytes is
# copied through a throttling loopback relay. With reconnects on (the
# default) the copy completes byte for byte and the trace tells of the
# reconnect; with --no-reconnect it fails and says the connection was lost.
# The restart is no race against the tool: the relay is held (SIGSTOP)
# from before smbd stops until the new one listens, so the tool meets the
# lost connection only when the server is back, whatever smbd's start
# costs. Every process started here is stopped by its pid on exit.
# Usage: restart_get_test.sh TOOL RELAY [EMULATOR...]   (RELAY is
# bench_delay_proxy; exit 77: no root or no smbd, skipped; under CI=true
# that fails instead)
set -uo pipefail
tool=("${@:3}" "$(realpath "$1")")
relay=("${@:3}" "$(realpath "$2")")
top=$(cd "$(dirname "$0")/../.." && pwd)
py=/usr/bin/python3
user=root
pw=vhb-Restart-pw3
size=$((64 * 1024 * 1024))
relay_delay_ms=2   # one way: with the small ring the copy takes seconds
relay_buf_kib=128  # per direction: few bytes in flight while held
fails=0

die() {
  echo "restart_get_test: $*" >&2
  exit 1
}
missing() {
  [ "${CI:-}" = true ] && die "$1 (CI needs it)"
  echo "skipped: $1"
  exit 77
}
[ "$(id -u)" -eq 0 ] || missing "the private smbd runs as root"
command -v smbd >/dev/null || missing "smbd is not installed (scripts/setup.sh installs it)"

# shellcheck source=scripts/procs.sh
. "$top/scripts/procs.sh"
# shellcheck source=scripts/test-servers.sh
. "$top/scripts/test-servers.sh"

scratch_setup restart

fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

share_dir=$work/share
mkdir -p "$share_dir"
head -c "$size" /dev/urandom >"$share_dir/film.bin"
chmod -R a+rX "$share_dir"
tags+=("--configfile=$work/smbd/smb.conf")
samba_start "$work/smbd" auto "[media]
path = $share_dir
read only = yes" "$user" "$pw"

coproc RELAY { exec "${relay[@]}" -t "$srv_port" -d "$relay_delay_ms" -b "$relay_buf_kib"; }
relay_pid=$RELAY_PID
pids+=("$relay_pid")
read -r relay_port <&"${RELAY[0]}" || die "the relay did not start"
url="smb://$user:$pw@127.0.0.1:$relay_port/media/film.bin"

# copy NAME [OPTION...]: gets the film through the relay into $work/NAME
# while the watcher below restarts smbd once a quarter of it has arrived.
# Sets rc (the tool's status), err (its standard error) and held (the
# bytes the copy held when smbd was stopped; 0: smbd was not restarted).
copy() {
  local name=$1 dest=$work/$1 i old_pid tool_pid
  shift
  rm -f "$dest"
  "${tool[@]}" "$@" get "$url" "$dest" </dev/null 2>"$work/$name.err" &
  tool_pid=$!
  pids+=("$tool_pid")
  held=0
  for ((i = 0; i < 400; i++)); do # 20 s at most
    [ "$(size_of "$dest")" -ge $((size / 4)) ] && break
    alive "$tool_pid" || break
    sleep 0.05
  done
  if alive "$tool_pid" && [ "$(size_of "$dest")" -ge $((size / 4)) ]; then
    kill -STOP "$relay_pid"
    held=$(size_of "$dest")
    old_pid=$srv_pid
    samba_restart "$work/smbd"
    [ "$srv_pid" != "$old_pid" ] || fail "$name: smbd kept its pid $old_pid"
    kill -CONT "$relay_pid"
  fi
  for ((i = 0; i < 1200; i++)); do # 60 s at most
    alive "$tool_pid" || break
    sleep 0.05
  done
  if alive "$tool_pid"; then
    fail "$name: the get still runs a minute after the restart"
    stop_pid "$tool_pid"
    rc=timeout
  else
    wait "$tool_pid"
    rc=$?
    forget_pid "$tool_pid"
  fi
  err=$(cat "$work/$name.err")
}

# Reconnects on (the tool's default): the copy completes, byte for byte.
copy on --trace
[ "$held" -gt 0 ] && [ "$held" -lt "$size" ] ||
  fail "reconnect on: smbd was not restarted in the middle of the copy (held $held of $size bytes)"
[ "$rc" = 0 ] || fail "reconnect on: get exited $rc: $(grep -v '^\[' <<<"$err" | tail -5)"
cmp -s "$share_dir/film.bin" "$work/on" ||
  fail "reconnect on: the copy differs from the file ($(size_of "$work/on") bytes)"
grep -q '^\[reconnect\] the connection was lost (.*); attempt 1 of 10$' <<<"$err" ||
  fail "reconnect on: the trace does not tell of the lost connection: $(grep reconnect <<<"$err")"
grep -qx '\[reconnect\] reconnected (reconnects: 1)' <<<"$err" ||
  fail "reconnect on: the trace does not tell of the reconnect: $(grep reconnect <<<"$err")"
grep -qx '\[reconnect\] reopened media/film.bin' <<<"$err" ||
  fail "reconnect on: the trace does not tell of the reopened file: $(grep reconnect <<<"$err")"
grep -q "got media/film.bin: $size bytes" <<<"$err" || fail "reconnect on: no summary: $(tail -3 <<<"$err")"

# Reconnects off: the same restart ends the copy, in words.
copy off --no-reconnect
[ "$held" -gt 0 ] && [ "$held" -lt "$size" ] ||
  fail "reconnect off: smbd was not restarted in the middle of the copy (held $held of $size bytes)"
[ "$rc" != 0 ] || fail "reconnect off: get exited 0 across the restart"
# (The relay may pass the server's end on as a close or as a reset, which
# the tool meets reading or sending.)
[[ "$err" == *"127.0.0.1 closed the connection"* || "$err" == *"write failed"* ]] ||
  fail "reconnect off: no word of the lost connection: $err"
[[ "$err" == *"--continue with the same URL and destination completes it"* ]] ||
  fail "reconnect off: no word of --continue: $err"
[ "$(size_of "$work/off")" -lt "$size" ] || fail "reconnect off: the copy is whole"

if [ "$fails" != 0 ]; then
  echo "$fails case(s) failed"
  exit 1
fi
echo "all cases passed"
