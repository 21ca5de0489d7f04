#!/usr/bin/env bash
# The tool's command line over the in-process fake server: help and version,
# commands and arguments refused before any connection (a URL to a host that
# does not exist shows that nothing was tried), and cat's numbers.
# Usage: cli_test.sh TOOL DEMO_TREE [EMULATOR...] (the emulator runs a
# cross-built tool, e.g. qemu-arm -L /usr/arm-linux-gnueabihf)
set -uo pipefail
tool=("${@:3}" "$1")
tree=$2
fails=0

# expect STATUS TEXT ARGS...: the tool exits with STATUS and its standard
# output and error together contain TEXT (a fixed string).
expect() {
  local want=$1 text=$2 out rc
  shift 2
  out=$("${tool[@]}" "$@" 2>&1)
  rc=$?
  if [ "$rc" != "$want" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL: vhsmb1c $*: status $rc (want $want), output:"
    echo "$out" | head -5
    fails=$((fails + 1))
  fi
}
# expect_out TEXT ARGS...: status 0 and standard output exactly TEXT.
expect_out() {
  local want=$1 out rc
  shift
  out=$("${tool[@]}" "$@" 2>/dev/null)
  rc=$?
  if [ "$rc" != 0 ] || [ "$out" != "$want" ]; then
    echo "FAIL: vhsmb1c $*: status $rc, output '$out' (want '$want')"
    fails=$((fails + 1))
  fi
}

nohost=smb://u:p@host.invalid/share/file
readme=smb://demo:demo@fake/Media/README.txt

expect 0 "usage: vhsmb1c" --help
expect 0 "usage: vhsmb1c" -h
expect 0 "usage: vhsmb1c" help
expect 0 "usage: vhsmb1c ls URL" ls --help
expect 0 "usage: vhsmb1c cat URL" cat "$nohost" --help
expect 0 "usage: vhsmb1c shares URL" help shares
expect 0 "vhsmb1c 1." --version
expect 2 "unknown command 'frobnicate'" frobnicate "$nohost"
expect 2 "unknown command 'lss'" help lss
expect 2 "unknown option '--bogus'" --bogus ls "$nohost"
expect 2 "ls needs a URL" ls
expect 2 "unexpected argument 'extra'" ls "$nohost" extra
expect 2 "unexpected argument 'extra'" selftest extra
expect 2 "bad offset 'abc'" cat "$nohost" abc
expect 2 "bad offset '1k'" cat "$nohost" 1k
expect 2 "bad offset '-5'" cat "$nohost" -5
expect 2 "bad length '10x'" cat "$nohost" 0 10x
expect 2 "bad offset '99999999999999999999'" cat "$nohost" 99999999999999999999
expect 2 "--length needs a number" cat "$nohost" --length
expect 2 "unexpected argument '3'" cat "$nohost" 1 2 3
expect 2 "--fake needs a value" --fake
# The same URL that a refused command never reached fails at the connect.
expect 1 "cannot connect" cat "$nohost" 0 1

# cat's two forms over the fake: "A demo tree served ..." from offset 2.
expect_out "demo" --fake "$tree" cat "$readme" 2 4
expect_out "demo" --fake "$tree" cat "$readme" --offset 2 --length 4
# Options before the command belong to the tool, and cat's come after its URL.
expect 2 "unknown option '--offset'" --fake "$tree" --offset 2 cat "$readme"
expect_out "" --fake "$tree" cat "$readme" 100000 5
expect_out "A" --fake "$tree" cat "$readme" --length 1
# A named domain reaches the logon (the fake takes any domain).
expect_out "A" --fake "$tree" --domain WORKGROUP cat "$readme" 0 1

if [ "$fails" != 0 ]; then
  echo "$fails case(s) failed"
  exit 1
fi
echo "all cases passed"
