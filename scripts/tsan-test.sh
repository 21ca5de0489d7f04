#!/usr/bin/env bash
# ThreadSanitizer stage: builds, under the tsan preset, only the test
# programs that hold thread tests (a suite whose name contains "Threads")
# and runs those tests alone; any report fails them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
mapfile -t targets < <(grep -lE '(TEST|TEST_F|TEST_P)\([A-Za-z0-9_]*Threads' tests/*/*.cpp |
  xargs -n1 dirname | xargs -n1 basename | sort -u | sed 's/^/test_/')
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no thread tests found" >&2
  exit 1
fi
echo "== tsan build: ${targets[*]} =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${targets[@]}"
# GCC 12's ThreadSanitizer cannot place its shadow memory when the kernel
# randomises mmap with more than 28 bits ("unexpected memory mapping"):
# there the tests run with address randomisation off, where the system
# allows it.
run=()
bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
if [ "$bits" -gt 28 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
echo "== tsan tests =="
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "${run[@]}" ctest --preset tsan -R Threads -j "$jobs"
