#!/usr/bin/env bash
# Main job on the embedded default: build the library and the command-line tool,
# then run the built-in self-test through the public API.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vhsmb1c_cli
./build/default/cli/vhsmb1c selftest
