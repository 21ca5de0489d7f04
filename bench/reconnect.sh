#!/usr/bin/env bash
# The pause a reconnect costs, against a private Samba (NT1, server signing
# auto) on loopback, through bench_delay_proxy at 0 and 5 ms one way:
# bench_reconnect times a 60 KiB read on an open handle, the same read right
# after its connection was cut (the proxy stopped and started again), and a
# fresh start by the library (new session, logon, open, read). Next to it,
# the reference client's fresh start: one smbclient process fetching a
# 60 KiB file through the same proxy. The table gives medians, the pause
# (cut read minus plain read) and the pause over smbclient's fresh start.
#
# Usage: bash bench/reconnect.sh   (as root, after a default build)
#   BENCH_ROUNDS  rounds per delay (default 15)
#   BENCH_DELAYS  one-way delays in ms (default "0 5")
set -euo pipefail
export LC_ALL=C

name=reconnect
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
prog=$top/build/default/bench/bench_reconnect
rounds=${BENCH_ROUNDS:-15}
read -r -a delays <<<"${BENCH_DELAYS:-0 5}"

[ -x "$prog" ] || die "build first: cmake --preset default && cmake --build --preset default"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive integer"
bench_setup # work, share, pids, tags; stops what they record on exit

head -c $((16 * 1048576)) /dev/urandom >"$share/big.bin"
head -c 61440 /dev/urandom >"$share/small.bin"
chmod -R a+rX "$share"
start_samba auto
note "smbd pid $srv_pid on port $srv_port"

rows=()
for d in "${delays[@]}"; do
  out=$(timeout 600 "$prog" "$proxy" "$srv_port" "$d" "$user" share big.bin "$rounds") ||
    die "bench_reconnect at $d ms failed"
  read -r _ plain _ cut _ pause _ fresh _ n <<<"$out"
  # smbclient's fresh start through a relay of the same delay.
  start_proxy "$d"
  smbc "${proxy_port[$d]}" -c "get small.bin /dev/null"
  : >"$work/sc.ms"
  for ((r = 0; r < rounds; r++)); do
    t0=$EPOCHREALTIME
    timeout 60 "${cmd[@]}" </dev/null >"$work/sc.out" 2>&1 ||
      die "smbclient failed: $(tail -c 400 "$work/sc.out")"
    t1=$EPOCHREALTIME
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }' >>"$work/sc.ms"
  done
  stop_proxies "$d"
  sc=$(median "$work/sc.ms")
  note "$d ms: plain $plain, after the cut $cut, fresh $fresh, smbclient $sc ms ($n reconnects)"
  rows+=("$(awk -v d="$d" -v p="$plain" -v c="$cut" -v q="$pause" -v f="$fresh" -v s="$sc" \
    'BEGIN { printf "| %2d | %9.2f | %12.2f | %8.2f | %13.2f | %15.2f | %17.2f |", d, p, c, q, f, s, q / s }')")
done

cat <<EOF
bench_reconnect (60 KiB vhsmb1c_sess_read_at, $rounds rounds) through bench_delay_proxy to smbd on
127.0.0.1 (NT1, server signing auto), $(smbclient --version | sed 's/^Version //'); $(nproc) CPUs, $(uname -sr);
medians in ms; pause = the read after the cut minus the plain read; smbclient = one process's
connect, logon and get of a 60 KiB file

| one-way ms | plain read | read after cut | pause | vhsmb1c fresh | smbclient fresh | pause / smbclient |
|---:|----------:|-------------:|--------:|--------------:|----------------:|------------------:|
EOF
printf '%s\n' "${rows[@]}"
