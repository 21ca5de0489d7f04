#!/usr/bin/env bash
# Parallel sessions against a private Samba (NT1, server signing auto) on
# loopback: bench_parallel_read with N sessions, one thread each, reading N
# different files of random bytes whole (every byte checksummed against the
# file written), next to N smbclient processes fetching the same files at
# once, for N = 1, 2, 4, 8. The two clients take turns at every point and
# every repetition (which goes first alternates); the table gives median
# aggregate throughputs, their ratio and each against one session.
#
# Usage: bash bench/parallel.sh   (as root, after a default build)
#   BENCH_MB    size of each file, MiB (default 512)
#   BENCH_RUNS  timed runs per client and point (default 3)
#   BENCH_CALL  MiB asked for by each vhsmb1c_sess_read_full call (default 16)
#   BENCH_N     the session counts (default "1 2 4 8")
set -euo pipefail
export LC_ALL=C

name=parallel
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
prog=$top/build/default/bench/bench_parallel_read
mb=${BENCH_MB:-512}
runs=${BENCH_RUNS:-3}
call=${BENCH_CALL:-16}
read -r -a counts <<<"${BENCH_N:-1 2 4 8}"
limit=900 # seconds any single client run may take

[ -x "$prog" ] || die "build first: cmake --preset default && cmake --build --preset default"
for v in "$mb" "$runs" "$call" "${counts[@]}"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || die "sizes and counts must be positive integers, not '$v'"
done
((call <= 1024)) || die "BENCH_CALL is at most 1024"
nmax=0
for n in "${counts[@]}"; do ((n > nmax)) && nmax=$n; done
((nmax <= 64)) || die "at most 64 sessions"

bench_setup python3 cmp # work, share, pids, tags; stops what they record on exit

note "writing $nmax files of $mb MiB of random bytes"
writers=()
for ((i = 1; i <= nmax; i++)); do
  head -c "$((mb * 1048576))" /dev/urandom >"$share/f$i.bin" &
  writers+=("$!")
  pids+=("$!")
done
for p in "${writers[@]}"; do
  wait "$p" || die "writing the files failed"
  forget_pid "$p"
done
chmod -R a+rX "$share"
declare -A sum
for ((i = 1; i <= nmax; i++)); do
  sum[$i]=$("$prog" sum "$share/f$i.bin") || die "checksum of f$i.bin failed"
done

start_samba auto
note "smbd pid $srv_pid on port $srv_port"

# Library: one invocation, N sessions. Appends the wall time to $work/t-vh-N.
lib_run() {
  local n=$1 args=() i t0 t1
  for ((i = 1; i <= n; i++)); do args+=("f$i.bin=${sum[$i]}"); done
  t0=$EPOCHREALTIME
  timeout "$limit" "$prog" read 127.0.0.1 "$srv_port" "$user" share "$call" "${args[@]}" \
    >"$work/out" 2>"$work/err" || die "vhsmb1c with $n sessions failed: $(tail -c 800 "$work/err")"
  t1=$EPOCHREALTIME
  grep -q "^$((n * mb * 1048576)) bytes in" "$work/out" ||
    die "vhsmb1c with $n sessions read $(cat "$work/out")"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"$work/t-vh-$n"
}

# smbclient: N processes at once, file i to $2 (a path with %d for i).
sc_run() {
  local n=$1 to=$2 i t0 t1 p bad=0 started=()
  t0=$EPOCHREALTIME
  for ((i = 1; i <= n; i++)); do
    # shellcheck disable=SC2059
    smbc "$srv_port" -c "get f$i.bin $(printf "$to" "$i")"
    timeout "$limit" "${cmd[@]}" </dev/null >"$work/sc-$i.out" 2>&1 &
    started+=("$!")
    pids+=("$!")
  done
  for p in "${started[@]}"; do
    wait "$p" || bad=1
    forget_pid "$p"
  done
  t1=$EPOCHREALTIME
  for ((i = 1; i <= n; i++)); do
    if ((bad)) || grep -q NT_STATUS "$work/sc-$i.out"; then
      die "smbclient with $n processes failed: $(tail -c 800 "$work/sc-$i.out")"
    fi
  done
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"$work/t-sc-$n"
}

# Each client reads every file once, checked, before the timed runs (which
# also brings the files into the page cache for both).
lib_run "$nmax"
sc_run "$nmax" "$work/got-%d.bin"
for ((i = 1; i <= nmax; i++)); do
  cmp -s "$work/got-$i.bin" "$share/f$i.bin" || die "smbclient read of f$i.bin differs from the file"
  rm -f "$work/got-$i.bin"
done
rm -f "$work"/t-*

began=$(date -u '+%Y-%m-%d %H:%M UTC')
for ((r = 1; r <= runs; r++)); do
  for n in "${counts[@]}"; do
    if ((r % 2)); then
      lib_run "$n"
      sc_run "$n" /dev/null
    else
      sc_run "$n" /dev/null
      lib_run "$n"
    fi
    note "run $r, $n: vhsmb1c $(tail -n 1 "$work/t-vh-$n") s, smbclient $(tail -n 1 "$work/t-sc-$n") s"
  done
done

# Median aggregate MiB/s of the times in $1 for N sessions ($2).
rate() {
  awk -v n="$2" -v mb="$mb" '{ print n * mb / $1 }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.0f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
one=
rows=()
for n in "${counts[@]}"; do
  vh=$(rate "$work/t-vh-$n" "$n")
  sc=$(rate "$work/t-sc-$n" "$n")
  [ -n "$one" ] || one=$vh
  rows+=("$(awk -v n="$n" -v vh="$vh" -v sc="$sc" -v one="$one" \
    'BEGIN { printf "| %2d | %13d | %15d | %17.2f | %19.2f |", n, vh, sc, vh / sc, vh / one }')")
done

cat <<EOF
bench_parallel_read (vhsmb1c_sess_read_full, $call MiB calls) against $nmax smbclient
$(smbclient --version | sed 's/^Version //') processes at most (NT1), smbd on 127.0.0.1, server signing auto
started $began on $(nproc) CPUs, $(uname -sr); files of $mb MiB, one per session or process;
medians of $runs alternating runs per client and point; each run's time is the whole invocation
(process start, connects, logons, transfers, logoffs); vhsmb1c with ${counts[0]} session(s): $one MiB/s

|  N | vhsmb1c MiB/s | smbclient MiB/s | vhsmb1c/smbclient | vhsmb1c / first row |
|---:|--------------:|----------------:|------------------:|--------------------:|
EOF
printf '%s\n' "${rows[@]}"
