#!/usr/bin/env bash
# scripts/demo.sh, the README's first command, on the tool built already:
# the self-test, then the tour against the in-process fake in human forms
# (the shares, ls -h, stat, get -r with its summary line), and no JSON.
# Usage: demo_test.sh TOOL
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$(TZ=UTC bash "$top/scripts/demo.sh" "$1" 2>&1)
rc=$?
fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}
[ "$rc" = 0 ] || fail "demo.sh exits $rc"
while IFS= read -r want; do
  grep -qxF -- "$want" <<<"$out" || fail "demo.sh does not show: $want"
done <<'WANT'
$ vhsmb1c shares smb://demo:demo@fake/
Media   Disk  read-only share
$ vhsmb1c ls -h smb://demo:demo@fake/Media/Movies
- 1.2G  2010-10-01 00:00  Sintel (2010).mkv
$ vhsmb1c stat 'smb://demo:demo@fake/Media/Movies/Sintel (2010).mkv'
size:     1297698590 (1.2G)
$ vhsmb1c get -r smb://demo:demo@fake/Media/Music
WANT
grep -Eqx 'selftest: ok \(library [0-9.]+\)' <<<"$out" || fail "demo.sh shows no self-test"
grep -Eqx 'vhsmb1c: get: copied 3 files, skipped 0, failed 0, 44244992 bytes in [0-9.]+ s \([^)]*\)' <<<"$out" ||
  fail "demo.sh shows no summary of the copy"
if grep -q '[{}]' <<<"$out"; then fail "demo.sh shows JSON: $(grep '[{}]' <<<"$out" | head -3)"; fi
if [ "$fails" != 0 ]; then
  printf '%s\n' "$out"
  echo "$fails case(s) failed"
  exit 1
fi
echo "all cases passed"
