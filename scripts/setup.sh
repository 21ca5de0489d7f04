#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine (only the
# packages that are missing). Safe to run again. `setup.sh --fuzz` adds what the
# fuzz preset links: libFuzzer and the sanitizer runtimes of Debian's clang,
# which clang only recommends (and recommendations are not installed here).
set -euo pipefail

pkgs=(build-essential cmake ninja-build pkg-config rapidjson-dev libgtest-dev libgmock-dev
      libssl-dev clang binutils python3 samba smbclient python3-impacket time)
case ${1:-} in
  "") ;;
  --fuzz) pkgs+=(libclang-rt-dev) ;;
  *) echo "usage: setup.sh [--fuzz]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # Wait for another apt to let go of its lock, and try once more when a
  # mirror hiccups.
  apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -qq)
  install() { "${apt[@]}" update && "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; }
  install || { sleep 10; install; }
fi
