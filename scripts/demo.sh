#!/usr/bin/env bash
# The README's first command: installs what is missing, builds the library
# and the command-line tool quietly (a step's output shows only when it
# fails), runs the built-in self-test, then takes the README's tour against
# the in-process fake server serving examples/demo-tree.json: the shares, a
# folder with human sizes, a file's details and a tree copy with its summary.
# Usage: demo.sh [TOOL]   (TOOL: a vhsmb1c built already; nothing is built)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
log=$(mktemp /tmp/vhsmb1c-demo-XXXXXX.log)
here=$(mktemp -d /tmp/vhsmb1c-demo-XXXXXX)
trap 'rm -rf "$log" "$here"' EXIT

# quietly WHAT COMMAND...: runs COMMAND with its output kept aside, and
# shows that output only when it fails.
quietly() {
  local what=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "demo: $what failed:" >&2
    cat "$log" >&2
    exit 1
  fi
}

if [ $# -gt 0 ]; then
  built=$(realpath "$1")
else
  echo "Building the library and the tool (build/default) ..."
  quietly "installing the packages" bash scripts/setup.sh
  quietly "configuring" cmake --preset default
  quietly "building" cmake --build --preset default --target vhsmb1c_cli
  built=$top/build/default/cli/vhsmb1c
fi
tree=$top/examples/demo-tree.json

# tour ARGS...: shows the command as a user types it, then runs it on the
# fake (its copies land in a scratch folder).
tour() {
  local a
  printf '\n$ vhsmb1c'
  for a in "$@"; do
    if [[ "$a" =~ ^[A-Za-z0-9_./:@=-]+$ ]]; then printf ' %s' "$a"; else printf " '%s'" "$a"; fi
  done
  printf '\n'
  (cd "$here" && "$built" --fake "$tree" "$@" 2>&1)
}

"$built" selftest
echo
echo "The tour, against the in-process fake server (each command runs with"
echo "--fake examples/demo-tree.json, which serves that tree at the host \"fake\"):"
url=smb://demo:demo@fake
tour shares "$url/"
tour ls -h "$url/Media/Movies"
tour stat "$url/Media/Movies/Sintel (2010).mkv"
tour get -r "$url/Media/Music"
