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
expect 0 "usage: vhsmb1c ls [-a] [-h] [--json] URL" ls --help
expect 0 "usage: vhsmb1c get" get -r --help
expect 0 "usage: vhsmb1c stat URL" stat -h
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
expect 2 "bad signing 'always'" --signing always ls "$nohost"
expect 2 "bad time-out '0'" --timeout 0 ls "$nohost"
expect 2 "bad time-out '5s'" ls "$nohost" --timeout 5s
expect 2 "bad deadline '-1'" --deadline -1 ls "$nohost"
expect 2 "bad deadline '86400001'" ls "$nohost" --deadline 86400001
expect 2 "--deadline needs a value" ls "$nohost" --deadline
expect 2 "unknown option '-r' (" ls -r "$nohost"
expect 2 "--continue needs a file" get --continue "$nohost" -
expect 2 "-a goes with -r" get -a "$nohost"
expect 2 "unexpected argument 'c'" get "$nohost" b c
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
# A deadline (or none, 0) leaves calls that finish in time alone.
expect_out "A" --fake "$tree" --deadline 60000 cat "$readme" 0 1
expect_out "A" --fake "$tree" cat "$readme" 0 1 --deadline 0

# The listing commands over the fake.
media=smb://demo:demo@fake/Media
TZ=UTC expect_out "- 123  2023-11-14 22:13  README.txt" --fake "$tree" ls "$media/README.txt"
expect 0 "size:     123" --fake "$tree" stat "$media/README.txt"
expect 0 "type:     folder" --fake "$tree" stat "$media/Movies"
expect 0 "- 5.0G" --fake "$tree" ls -h "$media/Movies"
expect 0 ".DS_Store" --fake "$tree" ls -ah "$media/Movies"
expect 0 "Media   Disk  read-only share" --fake "$tree" shares smb://fake
expect 2 "no password for user 'demo'" --fake "$tree" ls smb://demo@fake/Media
expect_out "d -  -                 Media
d -  -                 Public" --fake "$tree" ls smb://fake/

# get over the fake: the same bytes as cat, a tree, a resumed copy.
work=$(mktemp -d /tmp/vhb-cli-fake-XXXXXX)
trap 'rm -rf "$work"' EXIT
"${tool[@]}" --fake "$tree" cat "$readme" >"$work/cat.txt" 2>/dev/null
expect 0 "got Media/README.txt: 123 bytes" --fake "$tree" get "$readme" "$work/got.txt"
cmp -s "$work/cat.txt" "$work/got.txt" || {
  echo "FAIL: get and cat differ"
  fails=$((fails + 1))
}
head -c 50 "$work/cat.txt" >"$work/part.txt"
expect 0 "got Media/README.txt: 73 bytes" --fake "$tree" get --continue "$readme" "$work/part.txt"
cmp -s "$work/cat.txt" "$work/part.txt" || {
  echo "FAIL: --continue did not complete the copy"
  fails=$((fails + 1))
}
expect 0 "" --fake "$tree" get -r "$media/Music" "$work"
[ "$(stat -c %s "$work/Music/Album/02 Interlude.flac" 2>/dev/null)" = 12582912 ] || {
  echo "FAIL: get -r: $(find "$work" | head -5)"
  fails=$((fails + 1))
}

# A folder past the listing bound: what fits is printed, and exit status 3.
printf '{"shares":[{"name":"Big","root":[{"name":"many","generate":50010,"prefix":"f"}]}]}' \
  >"$work/big.json"
lines=$("${tool[@]}" --fake "$work/big.json" ls smb://fake/Big/many 2>"$work/err" | wc -l)
expect 3 "stopped at the library's bound of 50000" --fake "$work/big.json" ls --json smb://fake/Big/many
if [ "$lines" != 50000 ] || ! grep -q "stopped at the library's bound" "$work/err"; then
  echo "FAIL: a cut listing printed $lines lines: $(cat "$work/err")"
  fails=$((fails + 1))
fi

if [ "$fails" != 0 ]; then
  echo "$fails case(s) failed"
  exit 1
fi
echo "all cases passed"
