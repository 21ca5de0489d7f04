#!/usr/bin/env bash
# Installs the build tree to a temporary prefix and uses the result from
# outside: the versioned library and its development link, the headers in
# their own folder, a C program built with pkg-config and one with the CMake
# package, the README's linking recipe run as written, and the installed
# tool, which must find its library by itself, with its man page and bash
# completion; then scripts/uninstall.sh leaves no file in the prefix.
# Usage: install_test.sh BUILD_DIR C_COMPILER [EMULATOR...] (a cross build's
# programs run under the emulator, and the CMake package is tried with the
# build's own toolchain file)
set -euo pipefail
build=$1
cc=$2
run=("${@:3}")
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/vhb-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/opt # far from /usr/local, which the pkg-config file once assumed
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"

lib=$(find "$prefix" -name 'libvelkanor-velkanorhaven-smb-v1-cifs-file-client.so' | head -n1)
[ -n "$lib" ] || { echo "no development link installed"; exit 1; }
libdir=$(dirname "$lib")
[ -L "$lib" ] || { echo "the development name is not a link"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libvelkanor-velkanorhaven-smb-v1-cifs-file-client.so.1" ] ||
  { echo "SONAME is '$soname'"; exit 1; }
[ -e "$libdir/$soname" ] || { echo "no $soname installed"; exit 1; }
# One version: the library's file name, pkg-config's and vhsmb1c_version().
real=$(readlink -f "$lib")
for h in vhsmb1c.h velkanor-io.h vhrch.h vhffa.h; do
  [ -f "$prefix/include/vhsmb1c/$h" ] || { echo "header $h not in include/vhsmb1c"; exit 1; }
done

# pkg-config, from the prefix the file lies under.
pcdir=$(dirname "$(find "$prefix" -name vhsmb1c.pc | head -n1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs vhsmb1c)
case $flags in *"$prefix"*) ;; *) echo "pkg-config points elsewhere: $flags"; exit 1 ;; esac
for f in "$pcdir/vhsmb1c.pc" "$(find "$prefix" -name vhsmb1cConfig.cmake | head -n1)"; do
  grep -q "Apache" "$f" || { echo "$f does not name the licence"; exit 1; }
done
# shellcheck disable=SC2086 # the flags are separate words
"$cc" -o "$tmp/prog_pc" "$here/prog.c" $flags -Wl,-rpath,"$libdir"
version=$(PKG_CONFIG_PATH="$pcdir" pkg-config --modversion vhsmb1c)
[ "${real##*.so.}" = "$version" ] || { echo "the library is ${real##*/}, pkg-config says $version"; exit 1; }
out=$("${run[@]}" "$tmp/prog_pc")
[ "$out" = "vhsmb1c $version selftest 0" ] || { echo "the pkg-config program said '$out'"; exit 1; }

# The CMake package.
cmake -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -Dvhsmb1c_LIBDIR="$libdir" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >"$tmp/consumer.log"
cmake --build "$tmp/consumer" >>"$tmp/consumer.log"
"${run[@]}" "$tmp/consumer/prog" | grep -q "selftest 0" || { echo "the CMake package program failed"; exit 1; }

# The installed tool, with no library path set.
env -u LD_LIBRARY_PATH "${run[@]}" "$prefix/bin/vhsmb1c" selftest >"$tmp/tool.log" 2>&1 ||
  { echo "the installed tool does not run: $(cat "$tmp/tool.log")"; exit 1; }
[ -f "$prefix/share/man/man1/vhsmb1c.1" ] || { echo "no man page in share/man/man1"; exit 1; }
compl=$prefix/share/bash-completion/completions/vhsmb1c
[ -f "$compl" ] || { echo "no bash completion in share/bash-completion/completions"; exit 1; }
bash --norc -c 'source "$1" && complete -p vhsmb1c' _ "$compl" >/dev/null ||
  { echo "the installed completion does not load"; exit 1; }

# Removing the install leaves nothing behind.
bash "$here/../../scripts/uninstall.sh" "$build" >"$tmp/uninstall.log"
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || { echo "files left after uninstall: $left"; exit 1; }
[ ! -e "$prefix/include/vhsmb1c" ] || { echo "include/vhsmb1c left after uninstall"; exit 1; }

# The README's linking recipe, as written (its install is the last, after
# the uninstall above), from a folder where build/default is this build and
# app.c the program above, with HOME the prefix's parent and `cc` the
# build's compiler. Native builds only: the recipe runs ./app.
if [ ${#run[@]} -eq 0 ]; then
  mkdir -p "$tmp/recipe/build" "$tmp/recipe/bin" "$tmp/home"
  ln -s "$(command -v "$cc")" "$tmp/recipe/bin/cc"
  recipe=$(awk '/^### Linking the library/ {on = 1} on && /^```sh/ {grab = 1; next} grab && /^```/ {exit}
                grab {print}' "$here/../../README.md")
  case $recipe in *"cmake --install"*"./app"*) ;; *) echo "no recipe found in README: '$recipe'"; exit 1 ;; esac
  ln -s "$(cd "$build" && pwd)" "$tmp/recipe/build/default"
  cp "$here/prog.c" "$tmp/recipe/app.c"
  out=$(cd "$tmp/recipe" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH HOME="$tmp/home" PATH="$tmp/recipe/bin:$PATH" bash -euo pipefail -c "$recipe" 2>&1) ||
    { echo "the README's recipe failed: $out"; exit 1; }
  case $out in *"vhsmb1c $version selftest 0"*) ;; *) echo "the README's recipe said: $out"; exit 1 ;; esac
fi

echo "install test passed under $prefix"
