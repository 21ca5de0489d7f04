#!/usr/bin/env bash
# Streamed listings against a private Samba (signing auto) through
# bench_delay_proxy at 0 and 5 ms one way: for folders of 20000 and 50000
# files, the time to the first 50 entries and to the whole folder, through
# the folder backend (bench_backend_pages: after its open, pages of 50), the
# tool's `ls` and `smbclient -c ls` (both from the command's start, the
# first 50 being the 50th line printed). Medians of the runs.
#
# Usage: bash bench/list_stream.sh   (as root, after a default build)
#   BENCH_RUNS   timed runs per client and case (default 5)
#   BENCH_TOOL   the tool to time (default: this build's), e.g. an older one
#   BENCH_PAGES  bench_backend_pages built against the library to time
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/test-servers.sh
. "$top/scripts/test-servers.sh"
tool=${BENCH_TOOL:-$top/build/default/cli/vhsmb1c}
proxy=$top/build/default/bench/bench_delay_proxy
pages=${BENCH_PAGES:-$top/build/default/bench/bench_backend_pages}
runs=${BENCH_RUNS:-5}
sizes=(20000 50000)
delays=(0 5)
user=root
pw=vhb-Bench-pw1 # test password of the private server started here
limit=600        # seconds any single client run may take

die() {
  echo "list_stream: $*" >&2
  exit 1
}
note() { echo "list_stream: $*" >&2; }

for b in "$tool" "$proxy" "$pages"; do
  [ -x "$b" ] || die "build first: cmake --preset default && cmake --build --preset default"
done
[ "$(id -u)" -eq 0 ] || die "smbd and smbpasswd -a root need root"
for p in smbd smbpasswd smbclient python3 timeout; do
  command -v "$p" >/dev/null || die "$p missing (scripts/setup.sh installs it)"
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "BENCH_RUNS must be a positive integer, not '$runs'"

work=$(mktemp -d /tmp/vhb-liststream-XXXXXX)
chmod 755 "$work"
pids=()
tags=()
# shellcheck source=scripts/procs.sh
. "$top/scripts/procs.sh"
cleanup() {
  local p t
  for p in "${pids[@]}"; do
    if [ "$p" = "${srv_pid:-}" ]; then stop_group "$p"; else stop_pid "$p"; fi
  done
  for t in "${tags[@]}"; do stop_tagged "$t"; done
  case $work in /tmp/vhb-liststream-*) rm -rf "$work" ;; esac
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

share=$work/share
for n in "${sizes[@]}"; do
  mkdir -p "$share/f$n"
  python3 -c '
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.close(os.open(os.path.join(d, "f%05d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644))
' "$share/f$n" "$n"
done
chmod -R a+rX "$share"

srv_pid=
srv_port=
d=$work/samba
tags+=("--configfile=$d/smb.conf")
samba_start "$d" auto "[share]
path = $share
read only = yes
guest ok = no" "$user" "$pw"

declare -A proxy_port
for ms in "${delays[@]}"; do
  f=$work/proxy-$ms
  "$proxy" -t "$srv_port" -d "$ms" </dev/null >"$f.out" 2>"$f.err" &
  pids+=("$!")
  for ((i = 0; i < 100; i++)); do
    [ -n "$(sed -n 1p "$f.out")" ] && break
    sleep 0.05
  done
  proxy_port[$ms]=$(sed -n 1p "$f.out")
  [[ ${proxy_port[$ms]} =~ ^[0-9]+$ ]] || die "proxy printed no port: $(cat "$f.err")"
done

export VHSMB1C_PASSWORD=$pw
# "first whole" seconds of a command printing one entry a line: when its
# 50th line came and when it ended, from its start.
lines_timed() {
  timeout "$limit" python3 -c '
import subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
n, first = 0, None
for line in p.stdout:
    n += 1
    if n == 50:
        first = time.monotonic() - t0
rc = p.wait()
whole = time.monotonic() - t0
if rc != 0 or first is None:
    sys.exit("run failed: status %d, %d lines" % (rc, n))
print("%.6f %.6f" % (first, whole))
' "$@"
}
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '| folder | delay | backend first 50 s | backend whole s | ls first 50 s | ls whole s | smbclient first 50 s | smbclient whole s |\n'
printf '|-------:|------:|---:|---:|---:|---:|---:|---:|\n'
for n in "${sizes[@]}"; do
  for ms in "${delays[@]}"; do
    port=${proxy_port[$ms]}
    : >"$work/bf" && : >"$work/bw" && : >"$work/lf" && : >"$work/lw" && : >"$work/sf" && : >"$work/sw"
    for ((r = 1; r <= runs; r++)); do
      read -r _ bf bw cnt < <(timeout "$limit" "$pages" 127.0.0.1 "$port" "$user" "$pw" share "f$n" 50)
      [ "$cnt" = "$n" ] || die "the backend listed $cnt of $n entries"
      echo "$bf / 1000" | bc -l >>"$work/bf"
      echo "$bw / 1000" | bc -l >>"$work/bw"
      read -r lf lw < <(lines_timed "$tool" ls "smb://$user@127.0.0.1:$port/share/f$n")
      echo "$lf" >>"$work/lf"
      echo "$lw" >>"$work/lw"
      read -r sf sw < <(lines_timed smbclient -m NT1 --option='client min protocol=NT1' -s /dev/null \
        //127.0.0.1/share -p "$port" -U "$user%$pw" -c "cd f$n; ls")
      echo "$sf" >>"$work/sf"
      echo "$sw" >>"$work/sw"
    done
    printf '| %d | %d ms |' "$n" "$ms"
    for k in bf bw lf lw sf sw; do printf ' %.3f |' "$(median <"$work/$k")"; done
    printf '\n'
    note "folder of $n at $ms ms done"
  done
done
