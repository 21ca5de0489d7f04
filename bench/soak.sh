#!/usr/bin/env bash
# Soak: CYCLES cycles of connect, share list, folder listing, whole-file
# read and disconnect through the in-process fake, through the host tunnel
# (the library's socket record) to a private Samba, and over TCP sockets to
# the same Samba. For each it prints the open descriptors and resident
# memory after the first and the last cycle, the leaks LeakSanitizer found
# (with the asan build) and the time taken. Not part of the test suite: the
# default 2000 cycles take some minutes.
#
# Usage: bash bench/soak.sh [CYCLES]   (as root, after a build)
#   SOAK_BUILD  asan (default: leaks are checked) or default
#   SOAK_MODES  a subset of "fake tunnel socket"
#   SOAK_SIGNING  the Samba's "server signing" (auto, default, or mandatory)
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
cycles=${1:-2000}
build=${SOAK_BUILD:-asan}
modes=${SOAK_MODES:-fake tunnel socket}
signing=${SOAK_SIGNING:-auto}
soak=$top/build/$build/bench/bench_soak
user=root
pw=vhb-Soak-pw1 # test password of the private server started here
nfiles=1500
file_bytes=3000000

die() {
  echo "soak: $*" >&2
  exit 1
}

[[ $cycles =~ ^[1-9][0-9]*$ ]] || die "CYCLES must be a positive integer, not '$cycles'"
[ -x "$soak" ] || die "build first: cmake --preset $build && cmake --build --preset $build"
[ "$(id -u)" -eq 0 ] || die "smbd and smbpasswd -a root need root"

# shellcheck source=scripts/procs.sh
. "$top/scripts/procs.sh"
# shellcheck source=scripts/test-servers.sh
. "$top/scripts/test-servers.sh"

work=$(mktemp -d /tmp/vhb-soak-XXXXXX)
chmod 755 "$work"
pids=() # the server started here
tags=() # its config path: helpers such as samba-dcerpcd leave smbd's group
cleanup() {
  stop_recorded
  case $work in /tmp/vhb-soak-*) rm -rf "$work" ;; esac
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

needs_samba=0
for m in $modes; do
  case $m in
    fake) ;;
    tunnel | socket) needs_samba=1 ;;
    *) die "unknown mode '$m' (fake, tunnel, socket)" ;;
  esac
done

if [ "$needs_samba" = 1 ]; then
  share=$work/share
  mkdir -p "$share/many"
  python3 -c '
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, "clip-%05d" % i), "w") as f:
        f.write("clip-%05d" % i)
' "$share/many" "$nfiles"
  head -c "$file_bytes" /dev/urandom >"$share/film.mkv"
  chmod -R a+rX "$share"
  tags+=("--configfile=$work/samba/smb.conf")
  samba_start "$work/samba" "$signing" "[media]
path = $share
read only = yes" "$user" "$pw"
  echo "soak: smbd (server signing = $signing) on 127.0.0.1:$srv_port, pid $srv_pid"
fi

# A small quarantine: AddressSanitizer keeps freed blocks (256 MiB by
# default) before reusing them, which would show as growth of the resident
# memory.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=4}
status=0
for m in $modes; do
  echo "== $m: $cycles cycles ($build build) =="
  args=("$cycles" "$m")
  [ "$m" = fake ] || args+=(127.0.0.1 "$srv_port" "$user" "$pw" media many film.mkv)
  t0=$EPOCHREALTIME
  rc=0
  "$soak" "${args[@]}" 2>"$work/$m.err" || rc=$?
  t1=$EPOCHREALTIME
  if grep -q "LeakSanitizer" "$work/$m.err"; then
    echo "leaks: $(grep -E '^SUMMARY' "$work/$m.err" || echo 'reported')"
    sed -n '1,40p' "$work/$m.err"
    status=1
  elif [ "$build" = asan ]; then
    echo "leaks: none (LeakSanitizer)"
  fi
  if [ "$rc" != 0 ]; then
    echo "$m failed (exit $rc): $(tail -c 1500 "$work/$m.err")"
    status=1
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "wall time: %.1f s\n", b - a }'
done
if [ "$needs_samba" = 1 ]; then
  alive "$srv_pid" || { echo "smbd is gone"; status=1; }
fi
exit "$status"
