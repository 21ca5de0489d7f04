# shellcheck shell=bash disable=SC2034 # the arrays and settings are the caller's
# Sourced by bench/compare.sh, bench/player.sh, bench/reconnect.sh,
# bench/list_stream.sh and bench/parallel.sh: the set-up they share. A
# private Samba (NT1) serving the folder $share, reached through
# bench_delay_proxy relays, one per one-way delay, and smbclient's command
# line. The caller sets `name` (its name in messages) first and, after
# sourcing, calls bench_setup with the commands it needs.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool=$top/build/default/cli/vhsmb1c
proxy=$top/build/default/bench/bench_delay_proxy
user=root
pw=vhb-Bench-pw1 # test password of the private server started here

die() {
  echo "${name:?}: $*" >&2
  exit 1
}
note() { echo "$name: $*" >&2; }

# shellcheck source=scripts/procs.sh
. "$top/scripts/procs.sh"
# shellcheck source=scripts/test-servers.sh
. "$top/scripts/test-servers.sh"

# $@: the commands the caller runs besides smbd, smbpasswd and smbclient.
# Checks them and the build, then makes the scratch folder `work` (with
# `share` in it) whose servers and relays are stopped on exit.
bench_setup() {
  local p
  if [ ! -x "$tool" ] || [ ! -x "$proxy" ]; then
    die "build first: cmake --preset default && cmake --build --preset default"
  fi
  [ "$(id -u)" -eq 0 ] || die "smbd and smbpasswd -a root need root"
  for p in smbd smbpasswd smbclient timeout "$@"; do
    command -v "$p" >/dev/null || die "$p missing (scripts/setup.sh installs it)"
  done
  scratch_setup "$name" # work, pids, tags; stops what they record on exit
  share=$work/share
  mkdir -p "$share"
  export VHSMB1C_PASSWORD=$pw
}

# $1: "server signing" value. Starts smbd serving $share; sets srv_pid and
# srv_port.
start_samba() {
  local d=$work/samba-$1
  tags+=("--configfile=$d/smb.conf")
  samba_start "$d" "$1" "[share]
path = $share
read only = yes
guest ok = no" "$user" "$pw"
}

# Stops the smbd of signing $1 and its helpers.
stop_samba() {
  stop_group "$srv_pid"
  stop_tagged "--configfile=$work/samba-$1/smb.conf"
  srv_pid=
}

declare -A proxy_pid proxy_port

# $1: one-way delay in ms. Starts a relay to srv_port that picks its own
# port and prints it. Every relay has an output file of its own, and the
# port counts only once this relay listens on it, so a relay of an earlier
# round (stopped, its file left behind) is never taken for this one. The
# file exists, empty, before the relay starts.
start_proxy() {
  local ms=$1 f i port=
  f=$(mktemp "$work/proxy-$ms-XXXXXX")
  "$proxy" -t "$srv_port" -d "$ms" </dev/null >"$f" 2>"$f.err" &
  proxy_pid[$ms]=$!
  pids+=("${proxy_pid[$ms]}")
  for ((i = 0; i < 200; i++)); do
    port=$(sed -n 1p "$f")
    [ -n "$port" ] && break
    alive "${proxy_pid[$ms]}" || die "proxy exited: $(cat "$f.err")"
    sleep 0.05
  done
  [[ $port =~ ^[0-9]+$ ]] || die "proxy printed no port: $(cat "$f" "$f.err")"
  wait_listening "${proxy_pid[$ms]}" "$port" || die "proxy does not listen on its port $port"
  proxy_port[$ms]=$port
}

# $@: one-way delays in ms. Stops their relays.
stop_proxies() {
  local ms
  for ms in "$@"; do stop_pid "${proxy_pid[$ms]}"; done
}

# smbclient (NT1) on port $1 with the arguments "${@:2}", into the array cmd.
smbc() {
  cmd=(smbclient -m NT1 --option='client min protocol=NT1' -s /dev/null //127.0.0.1/share
    -p "$1" -U "$user%$pw" "${@:2}")
}

# Median of the numbers in file $1, one a line.
median() {
  sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# "N CPUs, kernel, load average": the machine a table was measured on.
machine_line() {
  echo "$(nproc) CPUs, $(uname -sr), load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
}
