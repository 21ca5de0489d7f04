#!/usr/bin/env bash
# The vhsmb1c tool next to smbclient (NT1) against a private Samba on
# loopback, through bench_delay_proxy at one-way delays of 0, 1, 5 and 20 ms:
# whole-file reads with server signing auto and mandatory (also straight to
# the server, so the proxy's own cost shows), each as the tool's cat to
# /dev/null next to smbclient's get to /dev/null and as both clients' get to
# a file, and the listing of a folder of 20000 files. The clients take
# turns; the table gives the median wall time of each, their ratio and each
# one's peak resident memory. The set-up is in bench/common.sh.
#
# Usage: bash bench/compare.sh   (as root, after a default build)
#   BENCH_MB       size of the file read at 0 and 1 ms, MiB (default 512)
#   BENCH_SLOW_MB  size of the file read at 5 and 20 ms, MiB (default 64)
#   BENCH_RUNS     timed runs per client and case (default 5)
#   BENCH_FILES    files in the listed folder (default 20000)
set -euo pipefail
export LC_ALL=C

name=compare
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
big_mb=${BENCH_MB:-512}
slow_mb=${BENCH_SLOW_MB:-64}
runs=${BENCH_RUNS:-5}
nfiles=${BENCH_FILES:-20000}
delays=(0 1 5 20)
list_delays=(0 5)
limit=1800 # seconds any single client run may take

bench_setup python3 sha256sum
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

# ---- the files -------------------------------------------------------------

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

# ---- clients --------------------------------------------------------------

url() { echo "smb://$user@127.0.0.1:$1/share/$2"; }

# Client command lines, into the array cmd (smbc from bench/common.sh).
# $1: port.
cmd=()
vh_cat() { cmd=("$tool" cat "$(url "$1" "$2")"); }
vh_get() { cmd=("$tool" get "$(url "$1" "$2")" "$3"); }
vh_ls() { cmd=("$tool" ls --json "$(url "$1" many)"); }

# One timed client run of "$@", its output discarded. Appends the wall time
# in seconds to $work/t-$tag and the peak RSS in KiB to $work/m-$tag. A run
# that writes a file ($work/got.bin) finds none there before it.
timed() {
  local tag=$1 t0 t1
  shift
  rm -f "$work/got.bin"
  t0=$EPOCHREALTIME
  # The tool's cat bytes go where smbclient's go (/dev/null), not to disk.
  local out=$work/out
  [ "$1" = "$tool" ] && [ "$2" = cat ] && out=/dev/null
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

peak_mib() { sort -g "$1" | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'; }

rows=$work/rows # one tab-separated line per case
: >"$rows"

# $1: case label; $2, $3: the tags whose timings are in $work/[tm]-TAG
# (vhsmb1c's, smbclient's).
add_row() {
  local vh sc
  vh=$(median "$work/t-$2")
  sc=$(median "$work/t-$3")
  awk -v c="$1" -v vh="$vh" -v sc="$sc" -v mv="$(peak_mib "$work/m-$2")" -v ms="$(peak_mib "$work/m-$3")" \
    'BEGIN { printf "%s\t%.3f\t%.3f\t%.2f\t%s\t%s\n", c, vh, sc, sc / vh, mv, ms }' >>"$rows"
  note "$(tail -n 1 "$rows" | tr '\t' ' ')"
}

# "direct" is the server's own port: what the proxy's extra hop costs at 0 ms.
delay_label() { if [ "$1" = direct ]; then echo "no proxy"; else echo "$1 ms"; fi; }

# Runs command line "$@" once and dies unless the bytes it wrote to stdout
# (when $1 is "-") or to $work/got.bin have the SHA-256 `want`.
check_copy() {
  local what=$1 got
  shift
  rm -f "$work/got.bin"
  if [ "$what" = - ]; then
    got=$(timeout "$limit" "$@" 2>"$work/err" | sha256sum) || die "$* failed: $(tail -c 800 "$work/err")"
  else
    timeout "$limit" "$@" >"$work/out" 2>&1 || die "$* failed: $(tail -c 800 "$work/out")"
    got=$(sha256sum <"$work/got.bin")
  fi
  rm -f "$work/got.bin"
  [ "$got" = "$want" ] || die "$* gave bytes that differ from the file"
}

# $1: signing, $2: delay. Two rows: the tool's cat to /dev/null next to
# smbclient's get to /dev/null, and the tool's get to a file next to
# smbclient's get to a file. Each command is checked once, then the four
# take turns.
read_rows() {
  local sign=$1 ms=$2 port=${proxy_port[$2]} file=big.bin want=$sum_big mb=$big_mb i
  local vc sc vf sf
  if [ "$ms" != direct ] && ((ms >= 5)); then
    file=slow.bin want=$sum_slow mb=$slow_mb
  fi
  vh_cat "$port" "$file"
  vc=("${cmd[@]}")
  vh_get "$port" "$file" "$work/got.bin"
  vf=("${cmd[@]}")
  smbc "$port" -c "get $file /dev/null"
  sc=("${cmd[@]}")
  smbc "$port" -c "get $file $work/got.bin"
  sf=("${cmd[@]}")
  check_copy - "${vc[@]}"
  check_copy file "${vf[@]}"
  check_copy file "${sf[@]}"
  rm -f "$work"/[tm]-*
  for ((i = 1; i <= runs; i++)); do
    timed vc "${vc[@]}"
    timed sc "${sc[@]}"
    timed vf "${vf[@]}"
    timed sf "${sf[@]}"
  done
  rm -f "$work/got.bin"
  add_row "read $mb MiB, $sign, $(delay_label "$ms")" vc sc
  add_row "get $mb MiB to a file, $sign, $(delay_label "$ms")" vf sf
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
  add_row "list $nfiles files, $sign, $(delay_label "$ms")" vh sc
}

# ---- the runs ---------------------------------------------------------------

started=$(date -u '+%Y-%m-%d %H:%M UTC')
for sign in auto mandatory; do
  start_samba "$sign"
  for ms in "${delays[@]}"; do start_proxy "$ms"; done
  proxy_port[direct]=$srv_port
  note "signing $sign: smbd pid $srv_pid on port $srv_port"
  for ms in direct "${delays[@]}"; do read_rows "$sign" "$ms"; done
  for ms in "${list_delays[@]}"; do list_row "$sign" "$ms"; done
  stop_proxies "${delays[@]}"
  stop_samba "$sign"
done

cat <<EOF
vhsmb1c against smbclient $(smbclient --version | sed 's/^Version //') (NT1), smbd on 127.0.0.1 via bench_delay_proxy
started $started on $(machine_line); medians of $runs alternating runs per client
delay added in each direction (round trip = 2 x delay); "no proxy" connects to smbd directly;
the reads at 5 and 20 ms are of a ${slow_mb} MiB file, the others ${big_mb} MiB; times are whole invocations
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
