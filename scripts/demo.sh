#!/usr/bin/env bash
# Main job on the embedded default: build the library and the command-line tool,
# run the built-in self-test, then log on to the in-process fake server serving
# examples/demo-tree.json and show its session, shares and a folder listing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vhsmb1c_cli
./build/default/cli/vhsmb1c demo examples/demo-tree.json
