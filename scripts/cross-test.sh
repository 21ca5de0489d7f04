#!/usr/bin/env bash
# Cross-builds for an ARM target with Debian's cross compiler (warnings are
# errors) and runs the whole suite under qemu-user; the tests start the
# native Samba and impacket on loopback as in the normal build. Installs what
# it needs on Debian 12 (as root, or through sudo) when it is missing: the
# target architecture, the cross compiler, qemu-user and the target's
# libgtest-dev, libgmock-dev and libssl-dev. Safe to run again.
# Usage: cross-test.sh armhf|arm64 (JOBS=N sets the parallel jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case $arch in
  armhf) triplet=arm-linux-gnueabihf ;;
  arm64) triplet=aarch64-linux-gnu ;;
  *)
    echo "usage: $0 armhf|arm64" >&2
    exit 2
    ;;
esac
bash scripts/setup.sh

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
update=0
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "cross-test: adding the $arch architecture"
  "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
  update=1
fi
pkgs=("g++-$triplet" qemu-user "libgtest-dev:$arch" "libgmock-dev:$arch" "libssl-dev:$arch")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "cross-test: installing ${missing[*]}"
  update=1
fi
if ((update)); then
  apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -qq)
  install() { "${apt[@]}" update && "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; }
  install || { sleep 10; install; }
fi

jobs=${JOBS:-$(nproc)}
t0=$SECONDS
echo "== $arch build =="
cmake --preset "$arch" >/dev/null
cmake --build --preset "$arch" -j "$jobs"
t1=$SECONDS
echo "== $arch tests (qemu) =="
ctest --preset "$arch" -j "$jobs"
t2=$SECONDS
echo "cross-test $arch: build $((t1 - t0)) s, tests $((t2 - t1)) s"
