#!/usr/bin/env bash
# The way a media player reads, next to smbclient (NT1), against a private
# Samba on loopback through bench_delay_proxy at one-way delays of 0, 1, 5
# and 20 ms, with server signing auto and mandatory. bench_player reads a
# file of random bytes front to back in 16, 32 and 64 KiB
# vhsmb1c_sess_read_at calls with read-ahead off and 8 MiB, each run up to
# the file's end or for at most BENCH_BUDGET seconds; smbclient gets the
# same file to /dev/null through the same relay; the runs take turns. A
# rate is the bytes over the time they add to a whole invocation: the
# median wall time of the run less that of the same client reading a
# 1-byte file (so process start, connect, logon, open and close count for
# neither). Then 200 reads of 64 KiB at pseudo-random offsets, read-ahead
# off and on taking turns, timed one by one. Each case's first run, untimed,
# checks every byte against the file (smbclient's get to a file, compared;
# bench_player's sum of what it read); the timed runs of both drop the
# bytes unchecked, so the check's cost counts for neither. The random reads
# are all checked, outside their timing. The set-up is in bench/common.sh.
#
# Usage: bash bench/player.sh   (as root, after a default build)
#   BENCH_MB       size of the file read at 0 and 1 ms, MiB (default 256)
#   BENCH_SLOW_MB  size of the file read at 5 and 20 ms, MiB (default 128)
#   BENCH_RUNS     timed runs per client and case (default 5)
#   BENCH_BUDGET   seconds a bench_player run may read (default 2)
#   BENCH_RANDOM   random reads per delay and signing (default 200)
#   BENCH_DELAYS   one-way delays in ms (default "0 1 5 20")
set -euo pipefail
export LC_ALL=C

name=player
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
prog=$top/build/default/bench/bench_player
big_mb=${BENCH_MB:-256}
slow_mb=${BENCH_SLOW_MB:-128}
runs=${BENCH_RUNS:-5}
budget=${BENCH_BUDGET:-2}
nrandom=${BENCH_RANDOM:-200}
read -r -a delays <<<"${BENCH_DELAYS:-0 1 5 20}"
calls=(16 32 64)          # KiB per read_at call
ahead=$((8 * 1048576))    # the read-ahead of the "on" runs
limit=600                 # seconds any single client run may take

bench_setup cmp
[ -x "$prog" ] || die "build first: cmake --preset default && cmake --build --preset default"
for v in "$big_mb" "$slow_mb" "$runs" "$budget" "$nrandom" "${delays[@]}"; do
  [[ $v =~ ^[0-9]+$ ]] || die "sizes, counts and delays must be integers, not '$v'"
done
((big_mb > 0 && slow_mb > 0 && runs > 0 && budget > 0 && nrandom > 0)) ||
  die "sizes and counts must be positive"

note "writing ${big_mb} and ${slow_mb} MiB of random bytes"
head -c "$((big_mb * 1048576))" /dev/urandom >"$share/big.bin"
head -c "$((slow_mb * 1048576))" "$share/big.bin" >"$share/slow.bin"
head -c 1 "$share/big.bin" >"$share/one.bin"
chmod -R a+rX "$share"

# ---- runs -------------------------------------------------------------------

# bench_player on port $1 with the arguments "${@:2}", into the array cmd;
# the local file to check against is the share's, or none for a mode of
# "seq-" (the timed sequential runs).
player() {
  local mode=$1 local=$share/$3
  if [ "$mode" = seq- ]; then mode=seq local=-; fi
  cmd=("$prog" "$mode" 127.0.0.1 "$2" "$user" share "$3" "$local" "${@:4}")
}

# Runs the command line "${@:2}" once, untimed, as the check of case $1.
checked() {
  local tag=$1
  shift
  timeout "$limit" "$@" </dev/null >"$work/out" 2>&1 || die "$tag check failed: $(tail -c 800 "$work/out")"
}

# One timed run of the command line "${@:2}". Appends its wall time in
# seconds to $work/t-$1; its output is left in $work/out.
timed() {
  local tag=$1 t0 t1
  shift
  t0=$EPOCHREALTIME
  timeout "$limit" "$@" </dev/null >"$work/out" 2>"$work/err" ||
    die "$tag run failed: $(tail -c 800 "$work/out" "$work/err")"
  t1=$EPOCHREALTIME
  if grep -q NT_STATUS "$work/out" "$work/err"; then
    die "$tag run reported: $(tail -c 800 "$work/out" "$work/err")"
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"$work/t-$tag"
}

# Bytes a bench_player seq run reported in $work/out.
player_bytes() { awk '$1 == "bytes" { print $2 }' "$work/out"; }

# Median MiB/s of the runs of $1: each run's bytes (a line of $work/b-$1)
# over its wall time (the same line of $work/t-$1) less the median time of
# $2 (the 1-byte runs).
rate() {
  paste "$work/b-$1" "$work/t-$1" |
    awk -v z="$(median "$work/t-$2")" '{ d = $2 - z; print (d > 0) ? $1 / d / 1048576 : 0 }' >"$work/r"
  awk -v r="$(median "$work/r")" 'BEGIN { printf (r > 0) ? "%.1f" : "nan", r }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan" || b == 0) print "nan"; else printf "%.2f", a / b }'; }

seq_rows=$work/seq-rows # one tab-separated line per case
rnd_rows=$work/rnd-rows
: >"$seq_rows"
: >"$rnd_rows"

# $1: signing, $2: delay. The sequential runs of both clients, taking turns.
seq_case() {
  local sign=$1 ms=$2 port=${proxy_port[$2]} file=big.bin mb=$big_mb i c sc_rate on off
  if ((ms >= 5)); then file=slow.bin mb=$slow_mb; fi
  smbc "$port" -c "get $file $work/got.bin"
  timeout "$limit" "${cmd[@]}" </dev/null >"$work/out" 2>&1 ||
    die "smbclient get: $(tail -c 800 "$work/out")"
  cmp -s "$work/got.bin" "$share/$file" || die "smbclient's $file at $ms ms differs from the file"
  rm -f "$work/got.bin" "$work"/[tb]-*
  for c in "${calls[@]}"; do
    player seq "$port" "$file" "$c" 0 "$budget"
    checked "off$c" "${cmd[@]}"
    player seq "$port" "$file" "$c" "$ahead" "$budget"
    checked "on$c" "${cmd[@]}"
  done
  for ((i = 1; i <= runs; i++)); do
    smbc "$port" -c "get one.bin /dev/null"
    timed sc1 "${cmd[@]}"
    player seq- "$port" one.bin 16 0 "$budget"
    timed vh1 "${cmd[@]}"
    for c in "${calls[@]}"; do
      player seq- "$port" "$file" "$c" 0 "$budget"
      timed "off$c" "${cmd[@]}"
      player_bytes >>"$work/b-off$c"
      player seq- "$port" "$file" "$c" "$ahead" "$budget"
      timed "on$c" "${cmd[@]}"
      player_bytes >>"$work/b-on$c"
    done
    smbc "$port" -c "get $file /dev/null"
    timed sc "${cmd[@]}"
    echo "$((mb * 1048576))" >>"$work/b-sc"
  done
  sc_rate=$(rate sc sc1)
  for c in "${calls[@]}"; do
    off=$(rate "off$c" vh1)
    on=$(rate "on$c" vh1)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$sign" "$ms" "$c" "$off" "$on" "$sc_rate" \
      "$(ratio "$off" "$sc_rate")" "$(ratio "$on" "$sc_rate")" >>"$seq_rows"
    note "$(tail -n 1 "$seq_rows" | tr '\t' ' ')"
  done
}

# $1: signing, $2: delay. The random reads, read-ahead off and on in turns.
random_case() {
  local sign=$1 ms=$2 port=${proxy_port[$2]} file=big.bin out
  if ((ms >= 5)); then file=slow.bin; fi
  player rand "$port" "$file" "$nrandom" "$ahead"
  out=$(timeout "$limit" "${cmd[@]}" </dev/null) || die "random reads at $ms ms failed"
  # off_median_ms A off_mean_ms B on_median_ms C on_mean_ms D
  read -r _ a _ b _ c _ d <<<"$out"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$sign" "$ms" "$a" "$c" "$b" "$d" \
    "$(ratio "$c" "$a")" >>"$rnd_rows"
  note "$(tail -n 1 "$rnd_rows" | tr '\t' ' ')"
}

# ---- the runs ---------------------------------------------------------------

started=$(date -u '+%Y-%m-%d %H:%M UTC')
for sign in auto mandatory; do
  start_samba "$sign"
  for ms in "${delays[@]}"; do start_proxy "$ms"; done
  note "signing $sign: smbd pid $srv_pid on port $srv_port"
  for ms in "${delays[@]}"; do
    seq_case "$sign" "$ms"
    random_case "$sign" "$ms"
  done
  stop_proxies "${delays[@]}"
  stop_samba "$sign"
done

# Markdown table of the tab-separated rows in file $2 under the |-separated
# header $1; the first column left-aligned, the others right.
table() {
  awk -F '\t' -v head="$1" '
    BEGIN { n = split(head, h, "|"); for (i = 1; i <= n; i++) { cell[0, i] = h[i]; w[i] = length(h[i]) } }
    { for (i = 1; i <= n; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
    END {
      for (r = 0; r <= NR; r++) {
        line = "|"
        for (i = 1; i <= n; i++) line = line sprintf(i == 1 ? " %-*s |" : " %*s |", w[i], cell[r, i])
        print line
        if (r == 0) {
          line = "|"
          for (i = 1; i <= n; i++) { d = ""; for (k = 0; k < w[i] + (i > 1 ? 1 : 2); k++) d = d "-"; line = line d (i > 1 ? ":|" : "|") }
          print line
        }
      }
    }' "$2"
}

cat <<EOF
bench_player (vhsmb1c_sess_read_at) against smbclient $(smbclient --version | sed 's/^Version //') get (NT1),
smbd on 127.0.0.1 via bench_delay_proxy; started $started on $(machine_line)
delay added in each direction; files of ${big_mb} MiB at 0 and 1 ms, ${slow_mb} MiB at 5 and 20 ms;
MiB/s = bytes / (wall time - median wall time of the same client reading 1 byte), median of $runs runs;
read-ahead off reads for at most ${budget} s; ratios above 1: vhsmb1c is faster
EOF
table "signing|one-way ms|call KiB|off MiB/s|8 MiB ahead MiB/s|smbclient MiB/s|off/smbclient|ahead/smbclient" \
  "$seq_rows"
echo
echo "$nrandom reads of 64 KiB at pseudo-random offsets, read-ahead off and 8 MiB taking turns, ms per read"
table "signing|one-way ms|off median|on median|off mean|on mean|on/off median" "$rnd_rows"
