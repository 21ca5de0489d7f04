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

top=$(cd "$(dirname "$0")/.." && pwd)
prog=$top/build/default/bench/bench_reconnect
proxy=$top/build/default/bench/bench_delay_proxy
rounds=${BENCH_ROUNDS:-15}
read -r -a delays <<<"${BENCH_DELAYS:-0 5}"
user=root
pw=vhb-Bench-pw1 # test password of the private server started here

die() {
  echo "reconnect: $*" >&2
  exit 1
}
note() { echo "reconnect: $*" >&2; }

[ -x "$prog" ] && [ -x "$proxy" ] ||
  die "build first: cmake --preset default && cmake --build --preset default"
[ "$(id -u)" -eq 0 ] || die "smbd and smbpasswd -a root need root"
for p in smbd smbpasswd smbclient timeout; do
  command -v "$p" >/dev/null || die "$p missing (scripts/setup.sh installs it)"
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive integer"

# shellcheck source=scripts/procs.sh
. "$top/scripts/procs.sh"
# shellcheck source=scripts/test-servers.sh
. "$top/scripts/test-servers.sh"
scratch_setup reconnect # work, pids, tags; stops what they record on exit

share=$work/share
mkdir -p "$share"
head -c $((16 * 1048576)) /dev/urandom >"$share/big.bin"
head -c 61440 /dev/urandom >"$share/small.bin"
chmod -R a+rX "$share"
tags+=("--configfile=$work/samba/smb.conf")
samba_start "$work/samba" auto "[share]
path = $share
read only = yes
guest ok = no" "$user" "$pw"
note "smbd pid $srv_pid on port $srv_port"
export VHSMB1C_PASSWORD=$pw

median() {
  sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

rows=()
for d in "${delays[@]}"; do
  out=$(timeout 600 "$prog" "$proxy" "$srv_port" "$d" "$user" share big.bin "$rounds") ||
    die "bench_reconnect at $d ms failed"
  read -r _ plain _ cut _ pause _ fresh _ n <<<"$out"
  # smbclient's fresh start through a proxy of the same delay.
  "$proxy" -t "$srv_port" -d "$d" -l 0 >"$work/proxy.port" &
  ppid_=$!
  pids+=("$ppid_")
  for _ in $(seq 50); do [ -s "$work/proxy.port" ] && break; sleep 0.1; done
  pport=$(head -n 1 "$work/proxy.port")
  : >"$work/sc.ms"
  for ((r = 0; r < rounds; r++)); do
    t0=$EPOCHREALTIME
    timeout 60 smbclient -m NT1 --option='client min protocol=NT1' -s /dev/null \
      //127.0.0.1/share -p "$pport" -U "$user%$pw" -c "get small.bin /dev/null" \
      </dev/null >"$work/sc.out" 2>&1 || die "smbclient failed: $(tail -c 400 "$work/sc.out")"
    t1=$EPOCHREALTIME
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }' >>"$work/sc.ms"
  done
  stop_pid "$ppid_"
  forget_pid "$ppid_"
  sc=$(median <"$work/sc.ms")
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
