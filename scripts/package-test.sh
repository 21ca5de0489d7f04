#!/usr/bin/env bash
# Builds the three Debian packages from a clean clone of this repository's
# HEAD (dpkg-buildpackage -us -uc -b in a temporary copy: the library and
# the tool only), checks them with lintian (no errors), installs them on
# this system, runs `vhsmb1c selftest`, the man page, the bash completion and
# a pkg-config and a CMake program against them, then removes them and
# checks that none of their files is left. Runs as root (or with sudo); the
# build tools it lacks are installed first and removed again at the end, so
# the system is left as it was found (PACKAGE_TEST_KEEP_TOOLS=1 keeps them).
# It refuses to start when one of the packages is already installed.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
start=$SECONDS
packages=(libvhsmb1c1 libvhsmb1c-dev vhsmb1c)
tools=(build-essential debhelper dpkg-dev fakeroot lintian cmake ninja-build rapidjson-dev
  pkg-config git)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -qq)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
installed_list() { dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' | sed -n 's/^installed //p' | sort; }

for p in "${packages[@]}"; do
  if installed "$p"; then
    echo "package-test: $p is installed already; remove it first (apt remove ${packages[*]})" >&2
    exit 1
  fi
done

tmp=$(mktemp -d /tmp/vhb-package-XXXXXX)
added_tools=0
ours_in=0
cleanup() {
  local rc=$?
  if ((ours_in)); then
    "${apt[@]}" purge -y "${packages[@]}" >/dev/null 2>&1 || true
  fi
  if ((added_tools)) && [ -z "${PACKAGE_TEST_KEEP_TOOLS:-}" ]; then
    # Exactly the packages that came with them, nothing installed before.
    local new
    new=$(comm -13 "$tmp/before.txt" <(installed_list))
    if [ -n "$new" ]; then
      echo "package-test: removing what it installed: ${new//$'\n'/ }"
      # shellcheck disable=SC2086 # one package a word
      "${apt[@]}" purge -y $new >/dev/null || true
    fi
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT

# The build tools, installed only when missing; what was installed before is
# recorded so that only the additions are removed.
missing=()
for p in "${tools[@]}"; do installed "$p" || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "package-test: installing ${missing[*]}"
  installed_list >"$tmp/before.txt"
  added_tools=1
  add() { "${apt[@]}" update && "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; }
  add || { sleep 10; add; }
fi

# A clean clone of HEAD, built outside the working tree.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git clone -q --no-hardlinks "$src" "$tmp/vhsmb1c"
  [ -z "$(git -C "$src" status --porcelain --untracked-files=no)" ] ||
    echo "package-test: uncommitted changes are not in the packages (HEAD is built)"
else
  mkdir "$tmp/vhsmb1c"
  tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$tmp/vhsmb1c" -xf -
fi
echo "== dpkg-buildpackage =="
(cd "$tmp/vhsmb1c" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
  dpkg-buildpackage -us -uc -b >"$tmp/build.log" 2>&1) ||
  { tail -n 40 "$tmp/build.log"; echo "package-test: the package build failed"; exit 1; }
grep -E "^dpkg-deb: building package" "$tmp/build.log" || true
build_s=$((SECONDS - start))

echo "== lintian =="
changes=$(ls "$tmp"/vhsmb1c_*.changes)
lintian --fail-on error "$changes" | tee "$tmp/lintian.log" || {
  echo "package-test: lintian reports errors"
  exit 1
}
[ -s "$tmp/lintian.log" ] || echo "lintian: nothing to report"

echo "== install =="
debs=()
for p in "${packages[@]}"; do debs+=("$(ls "$tmp/${p}"_*.deb)"); done
ours_in=1
"${apt[@]}" install -y --no-install-recommends "${debs[@]}" >/dev/null
for p in "${packages[@]}"; do
  installed "$p" || { echo "package-test: $p did not install"; exit 1; }
done
# Their files, for the check after the removal (folders may be shared).
for p in "${packages[@]}"; do dpkg -L "$p"; done | while IFS= read -r f; do
  [ -d "$f" ] || echo "$f"
done >"$tmp/files.txt"
echo "$(wc -l <"$tmp/files.txt") files installed"

echo "== the installed packages in use =="
version=$(sed -n '1s/^vhsmb1c (\([^)-]*\).*/\1/p' "$tmp/vhsmb1c/debian/changelog")
env -u LD_LIBRARY_PATH vhsmb1c selftest
[ "$(vhsmb1c --version)" = "vhsmb1c $version" ] || { echo "vhsmb1c --version: $(vhsmb1c --version)"; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=/usr/lib/$multiarch/libvelkanor-velkanorhaven-smb-v1-cifs-file-client.so
if [ ! -L "$lib" ] || [ ! -f "$lib.1" ]; then
  echo "the library is not in /usr/lib/$multiarch"
  exit 1
fi
[ -f /usr/share/man/man1/vhsmb1c.1.gz ] || { echo "no man page vhsmb1c(1)"; exit 1; }
zcat /usr/share/man/man1/vhsmb1c.1.gz | grep -q '^\.SH EXIT STATUS' || { echo "the man page is not the tool's"; exit 1; }
if command -v man >/dev/null; then
  man -w vhsmb1c >/dev/null || { echo "man does not find vhsmb1c(1)"; exit 1; }
fi
bash --norc -c 'source /usr/share/bash-completion/completions/vhsmb1c
  COMP_WORDS=(vhsmb1c --signing ""); COMP_CWORD=2; _vhsmb1c; echo "${COMPREPLY[*]}"' |
  grep -qx "default supported required" || { echo "the installed completion does not complete"; exit 1; }
# A pkg-config program, with no run path and no library path: the loader
# finds the library in the multiarch folder.
mkdir "$tmp/use"
cp tests/install/prog.c "$tmp/use/app.c"
# shellcheck disable=SC2046 # the flags are separate words
(cd "$tmp/use" && cc app.c -o app $(pkg-config --cflags --libs vhsmb1c))
out=$(env -u LD_LIBRARY_PATH "$tmp/use/app")
[ "$out" = "vhsmb1c $version selftest 0" ] || { echo "the pkg-config program said '$out'"; exit 1; }
echo "pkg-config program: $out"
# The CMake package, found where the system keeps them.
cmake -S tests/install/consumer -B "$tmp/consumer" >"$tmp/consumer.log"
cmake --build "$tmp/consumer" >>"$tmp/consumer.log"
out=$(env -u LD_LIBRARY_PATH "$tmp/consumer/prog")
[ "$out" = "vhsmb1c $version selftest 0" ] || { echo "the CMake program said '$out'"; exit 1; }
echo "CMake program: $out"

echo "== remove =="
"${apt[@]}" purge -y "${packages[@]}" >/dev/null
ours_in=0
for p in "${packages[@]}"; do
  ! installed "$p" || { echo "package-test: $p is still installed"; exit 1; }
done
left=0
while IFS= read -r f; do
  if [ -e "$f" ] || [ -L "$f" ]; then
    echo "left after removal: $f"
    left=$((left + 1))
  fi
done <"$tmp/files.txt"
[ "$left" -eq 0 ] || exit 1
echo "package test passed: built in ${build_s} s, all in $((SECONDS - start)) s"
