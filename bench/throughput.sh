#!/usr/bin/env bash
# Streaming throughput against a private Samba on loopback: the vhsmb1c tool
# reading a whole file, next to smbclient (NT1) reading the same file.
# Usage: bench/throughput.sh [SIZE_MB] [auto|mandatory]   (after a default build)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/test-servers.sh
. scripts/test-servers.sh
size_mb=${1:-200}
signing=${2:-auto}
tool=./build/default/cli/vhsmb1c
[ -x "$tool" ] || { echo "build first: cmake --preset default && cmake --build --preset default"; exit 1; }
T=$(mktemp -d /tmp/vhsmb1c-bench.XXXXXX)
chmod 755 "$T"
mkdir -p "$T"/{private,lock,state,cache,pid,ncalrpc,share}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
{
  samba_global_conf "$T" "$port" "$signing"
  cat <<CONF
[share]
path = $T/share
read only = yes
CONF
} > "$T/smb.conf"
pw=bench-$$
(echo "$pw"; echo "$pw") | smbpasswd -c "$T/smb.conf" -s -a root >/dev/null
head -c "$((size_mb * 1048576))" /dev/urandom > "$T/share/big.bin"
setsid smbd --foreground --no-process-group -l "$T" --configfile="$T/smb.conf" >"$T/out" 2>&1 &
smbd_pid=$!
cleanup() {
  kill "$smbd_pid" 2>/dev/null || true
  pkill -f "configfile=$T/smb.conf" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

want=$(md5sum < "$T/share/big.bin")
echo "file: ${size_mb} MiB, server signing = $signing"
for run in 1 2 3; do
  s=$(date +%s.%N)
  got=$(VHSMB1C_PASSWORD=$pw "$tool" cat "smb://root@127.0.0.1:$port/share/big.bin" | md5sum)
  e=$(date +%s.%N)
  [ "$got" = "$want" ] || { echo "vhsmb1c read differs from the file"; exit 1; }
  echo "vhsmb1c   run $run: $(python3 -c "print(f'{$size_mb/($e-$s):.0f} MiB/s')")"
  s=$(date +%s.%N)
  smbclient -s /dev/null "//127.0.0.1/share" -p "$port" -U "root%$pw" \
    --option='client min protocol=NT1' --option='client max protocol=NT1' \
    -c 'get big.bin /dev/null' >/dev/null 2>&1
  e=$(date +%s.%N)
  echo "smbclient run $run: $(python3 -c "print(f'{$size_mb/($e-$s):.0f} MiB/s')")"
done
