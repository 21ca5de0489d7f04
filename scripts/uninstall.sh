#!/usr/bin/env bash
# Removes what the last `cmake --install` from a build tree put in place:
# every file and link listed in its install_manifest.txt, then the folders
# named after the project (include/vhsmb1c, lib/cmake/vhsmb1c) once they are
# empty. Other folders are left, even empty: the prefix may hold more.
# Usage: uninstall.sh [BUILD_DIR] (build/default by default)
set -euo pipefail
build=${1:-build/default}
manifest=$build/install_manifest.txt
[ -f "$manifest" ] || { echo "uninstall: no $manifest (nothing installed from $build)" >&2; exit 1; }
removed=0
dirs=()
while IFS= read -r f || [ -n "$f" ]; do
  [ -n "$f" ] || continue
  if [ -e "$f" ] || [ -L "$f" ]; then
    rm -f -- "$f"
    removed=$((removed + 1))
  fi
  dirs+=("$(dirname -- "$f")")
done <"$manifest"
if ((${#dirs[@]})); then
  printf '%s\n' "${dirs[@]}" | sort -ru | while IFS= read -r d; do
    case ${d##*/} in
      vhsmb1c) rmdir -- "$d" 2>/dev/null || true ;;
    esac
  done
fi
echo "uninstall: removed $removed files listed in $manifest"
