#!/usr/bin/env bash
# The vhsmb1c tool next to smbclient (NT1) against a private Samba on
# loopback, through bench_delay_proxy at one-way delays of 0, 1 and 5 ms:
# whole-file reads with server signing auto and mandatory (also straight to
# the server, so the proxy's own cost shows), and the listing of a folder of
# 20000 files. The two clients take turns; the table gives the median wall
# time of each, their ratio and each one's peak resident memory.
#
# Usage: bash bench/compare.sh   (as root, after a default build)
#   BENCH_MB       size of the file read at 0 and 1 ms, MiB (default 512)
#   BENCH_SLOW_MB  size of the file read at 5 ms, MiB (default 64)
#   BENCH_RUNS     timed runs per client and case (default 5)
#   BENCH_FILES    files in the listed folder (default 20000)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/test-servers.sh
. "$top/scripts/test-servers.sh"
tool=$top/build/default/cli/vhsmb1c
proxy=$top/build/default/bench/bench_delay_proxy
big_mb=${BENCH_MB:-512}
slow_mb=${BENCH_SLOW_MB:-64}
runs=${BENCH_RUNS:-5}
nfiles=${BENCH_FILES:-20000}
delays=(0 1 5)
list_delays=(0 5)
user=root
pw=vhb-Bench-pw1 # test password of the private server started here
limit=1800       # seconds any single client run may take

die() {
  echo "compare: $*" >&2
  exit 1
}
note() { echo "compare: $*" >&2; }

if [ ! -x "$tool" ] || [ ! -x "$proxy" ]; then
  die "build first: cmake --preset default && cmake --build --preset default"
fi
[ "$(id -u)" -eq 0 ] || die "smbd and smbpasswd -a root need root"
for p in smbd smbpasswd smbclient python3 sha256sum timeout; do
  command -v "$p" >/dev/null || die "$p missing (scripts/setup.sh installs it)"
done
for v in "$big_mb" "$slow_mb" "$runs" "$nfiles"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || die "sizes and counts must be positive integers, not '$v'"
done
((slow_mb <= big_mb)) || slow_mb=$big_mb

# GNU time gives the peak resident set size of the command it runs.
if ! /usr/bin/time -f %M true >/dev/null 2>&1; then
  note "installing time (GNU time)"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends time
fi

work=$(mktemp -d /tmp/vhb-compare-XXXXXX)
chmod 755 "$work"
pids=() # every server and proxy started here
tags=() # config paths whose helpers (samba-dcerpcd, rpcd_*) leave smbd's session

# ---- processes ----------------------------------------------------------
# shellcheck source=scripts/procs.sh
. "$top/scripts/procs.sh"

cleanup() {
  local p t
  for p in "${pids[@]}"; do
    if [ "$p" = "${srv_pid:-}" ]; then stop_group "$p"; else stop_pid "$p"; fi
  done
  for t in "${tags[@]}"; do stop_tagged "$t"; done
  case $work in /tmp/vhb-compare-*) rm -rf "$work" ;; esac
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# ---- server and proxies ---------------------------------------------------

share=$work/share
mkdir -p "$share/many"
note "writing ${big_mb} MiB of random bytes and $nfiles empty files"
head -c "$((big_mb * 1048576))" /dev/urandom >"$share/big.bin"
head -c "$((slow_mb * 1048576))" "$share/big.bin" >"$share/slow.bin"
python3 -c '
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.close(os.open(os.path.join(d, "f%05d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644))
' "$share/many" "$nfiles"
chmod -R a+rX "$share"
sum_big=$(sha256sum <"$share/big.bin")
sum_slow=$(sha256sum <"$share/slow.bin")

srv_pid=
srv_port=

# $1: "server signing" value. Sets srv_pid and srv_port.
start_samba() {
  local d=$work/samba-$1
  tags+=("--configfile=$d/smb.conf")
  samba_start "$d" "$1" "[share]
path = $share
read only = yes
guest ok = no" "$user" "$pw"
}

declare -A proxy_pid proxy_port

# $1: one-way delay in ms. The proxy picks its own port and prints it.
start_proxy() {
  local ms=$1 f=$work/proxy-$1 i
  "$proxy" -t "$srv_port" -d "$ms" </dev/null >"$f.out" 2>"$f.err" &
  proxy_pid[$ms]=$!
  pids+=("${proxy_pid[$ms]}")
  for ((i = 0; i < 100; i++)); do
    [ -n "$(sed -n 1p "$f.out")" ] && break
    alive "${proxy_pid[$ms]}" || die "proxy exited: $(cat "$f.err")"
    sleep 0.05
  done
  proxy_port[$ms]=$(sed -n 1p "$f.out")
  [[ ${proxy_port[$ms]} =~ ^[0-9]+$ ]] || die "proxy printed no port: $(cat "$f.out" "$f.err")"
}

# ---- clients --------------------------------------------------------------

export VHSMB1C_PASSWORD=$pw
url() { echo "smb://$user@127.0.0.1:$1/share/$2"; }

# Client command lines, into the array cmd. $1: proxy port.
cmd=()
vh_cat() { cmd=("$tool" cat "$(url "$1" "$2")"); }
vh_ls() { cmd=("$tool" ls --json "$(url "$1" many)"); }
smbc() {
  cmd=(smbclient -m NT1 --option='client min protocol=NT1' -s /dev/null //127.0.0.1/share
    -p "$1" -U "$user%$pw" "${@:2}")
}

# One timed client run of "$@", its output discarded. Appends the wall time
# in seconds to $work/t-$tag and the peak RSS in KiB to $work/m-$tag.
timed() {
  local tag=$1 t0 t1
  shift
  t0=$EPOCHREALTIME
  # The tool's file bytes go where smbclient's go (/dev/null), not to disk.
  local out=$work/out
  [ "$tag" = vh ] && [ "$1" = "$tool" ] && [ "$2" = cat ] && out=/dev/null
  : >"$work/out"
  timeout "$limit" /usr/bin/time -f %M -o "$work/rss" "$@" >"$out" 2>"$work/err" ||
    die "$tag run failed: $(tail -c 800 "$work/out" "$work/err")"
  t1=$EPOCHREALTIME
  if grep -q NT_STATUS "$work/out" "$work/err"; then
    die "$tag run reported: $(tail -c 800 "$work/out" "$work/err")"
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"$work/t-$tag"
  tail -n 1 "$work/rss" >>"$work/m-$tag"
}

median() {
  sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
peak_mib() { sort -g "$1" | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'; }

rows=$work/rows # one tab-separated line per case
: >"$rows"

# $1: case label; the timings are in $work/[tm]-vh and $work/[tm]-sc.
add_row() {
  local vh sc
  vh=$(median "$work/t-vh")
  sc=$(median "$work/t-sc")
  awk -v c="$1" -v vh="$vh" -v sc="$sc" -v mv="$(peak_mib "$work/m-vh")" -v ms="$(peak_mib "$work/m-sc")" \
    'BEGIN { printf "%s\t%.3f\t%.3f\t%.2f\t%s\t%s\n", c, vh, sc, sc / vh, mv, ms }' >>"$rows"
  note "$(tail -n 1 "$rows" | tr '\t' ' ')"
}

# "direct" is the server's own port: what the proxy's extra hop costs at 0 ms.
delay_label() { if [ "$1" = direct ]; then echo "no proxy"; else echo "$1 ms"; fi; }

# $1: signing, $2: delay. Both clients are checked once, then take turns.
read_row() {
  local sign=$1 ms=$2 port=${proxy_port[$2]} file=big.bin want=$sum_big mb=$big_mb i got
  local vh sc
  if [ "$ms" = 5 ]; then
    file=slow.bin want=$sum_slow mb=$slow_mb
  fi
  vh_cat "$port" "$file"
  vh=("${cmd[@]}")
  got=$("${vh[@]}" | sha256sum)
  [ "$got" = "$want" ] || die "vhsmb1c read of $file at $ms ms differs from the file"
  smbc "$port" -c "get $file $work/got.bin"
  "${cmd[@]}" >"$work/out" 2>&1 || die "smbclient get: $(tail -c 800 "$work/out")"
  got=$(sha256sum <"$work/got.bin")
  rm -f "$work/got.bin"
  [ "$got" = "$want" ] || die "smbclient read of $file at $ms ms differs from the file"
  smbc "$port" -c "get $file /dev/null"
  sc=("${cmd[@]}")
  rm -f "$work"/[tm]-*
  for ((i = 1; i <= runs; i++)); do
    timed vh "${vh[@]}"
    timed sc "${sc[@]}"
  done
  add_row "read $mb MiB, $sign, $(delay_label "$ms")"
}

list_row() {
  local sign=$1 ms=$2 port=${proxy_port[$2]} i n vh sc
  vh_ls "$port"
  vh=("${cmd[@]}")
  smbc "$port" -D many -c ls
  sc=("${cmd[@]}")
  n=$("${vh[@]}" | grep -o '"f[0-9]\{5\}\.txt"' | sort -u | wc -l)
  [ "$n" = "$nfiles" ] || die "vhsmb1c listed $n of $nfiles files at $ms ms"
  n=$("${sc[@]}" 2>&1 | grep -c '^  f[0-9]\{5\}\.txt ') || true
  [ "$n" = "$nfiles" ] || die "smbclient listed $n of $nfiles files at $ms ms"
  rm -f "$work"/[tm]-*
  for ((i = 1; i <= runs; i++)); do
    timed vh "${vh[@]}"
    timed sc "${sc[@]}"
  done
  add_row "list $nfiles files, $sign, $(delay_label "$ms")"
}

# ---- the runs ---------------------------------------------------------------

started=$(date -u '+%Y-%m-%d %H:%M UTC')
for sign in auto mandatory; do
  start_samba "$sign"
  for ms in "${delays[@]}"; do start_proxy "$ms"; done
  proxy_port[direct]=$srv_port
  note "signing $sign: smbd pid $srv_pid on port $srv_port"
  for ms in direct "${delays[@]}"; do read_row "$sign" "$ms"; done
  for ms in "${list_delays[@]}"; do list_row "$sign" "$ms"; done
  for ms in "${delays[@]}"; do stop_pid "${proxy_pid[$ms]}"; done
  stop_group "$srv_pid"
  stop_tagged "--configfile=$work/samba-$sign/smb.conf"
  srv_pid=
done

cat <<EOF
vhsmb1c against smbclient $(smbclient --version | sed 's/^Version //') (NT1), smbd on 127.0.0.1 via bench_delay_proxy
started $started on $(nproc) CPUs, $(uname -sr); medians of $runs alternating runs per client
delay added in each direction (round trip = 2 x delay); "no proxy" connects to smbd directly;
the read at 5 ms is a ${slow_mb} MiB file, the others ${big_mb} MiB; times are whole invocations
(connect, logon, transfer, logoff); ratio above 1: vhsmb1c is faster
EOF
awk -F '\t' '
  BEGIN { split("case|vhsmb1c s|smbclient s|smbclient/vhsmb1c|vhsmb1c peak RSS MiB|smbclient peak RSS MiB", h, "|")
          for (i = 1; i <= 6; i++) { cell[0, i] = h[i]; w[i] = length(h[i]) } }
  { for (i = 1; i <= 6; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    for (r = 0; r <= NR; r++) {
      line = "|"
      for (i = 1; i <= 6; i++) line = line sprintf(i == 1 ? " %-*s |" : " %*s |", w[i], cell[r, i])
      print line
      if (r == 0) {
        line = "|"
        for (i = 1; i <= 6; i++) { d = ""; for (k = 0; k < w[i] + (i > 1 ? 1 : 2); k++) d = d "-"; line = line d (i > 1 ? ":|" : "|") }
        print line
      }
    }
  }' "$rows"
