#!/usr/bin/env bash
# The tool's command line over the in-process fake server: help and version,
# commands and arguments refused before any connection (a URL to a host that
# does not exist shows that nothing was tried), cat's numbers, the listing
# commands and get, server names shown escaped, tree copies past bad names,
# links inside DEST never followed, get -r -j N over the fake served
# on a loopback port copying what get -r copies, and over it the URL's
# refusals, --opt=value, the password sources and smbclient's -U, -A, -N,
# -p, -L and //host forms, no text showing a password.
# Usage: cli_test.sh TOOL DEMO_TREE [EMULATOR...] (the emulator runs a
# cross-built tool, e.g. qemu-arm -L /usr/arm-linux-gnueabihf)
set -uo pipefail
tool=("${@:3}" "$1")
tree=$2
fails=0

fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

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

# The time and rate a summary line ends its numbers with, left out where
# texts are compared (sed -E).
untimed='s/ in [0-9]+\.[0-9] s \([^)]*\)//'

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
expect 0 "4 a tree copy that skipped or failed entries" --help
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
expect 2 "bad reconnect '17'" --reconnect 17 ls "$nohost"
expect 2 "--reconnect needs a value" ls "$nohost" --reconnect
# Any count of attempts, none included, reads a file that stays up.
expect_out "A" --fake "$tree" --reconnect 0 cat "$readme" 0 1
expect_out "A" --fake "$tree" --reconnect 16 cat "$readme" 0 1
# The logon without extended security, before or after the command; the
# fake answers that form when it is not asked for extended security.
expect 0 "--no-spnego" --help
expect_out "demo" --fake "$tree" --no-spnego cat "$readme" 2 4
expect_out "demo" --fake "$tree" cat "$readme" 2 4 --no-spnego
expect 0 "extsec=0 legs=1" --trace --fake "$tree" --no-spnego cat "$readme" 2 4
expect 0 "extsec=1 legs=2" --trace --fake "$tree" cat "$readme" 2 4
expect 2 "unknown option '-r' (" ls -r "$nohost"
expect 2 "--continue needs a file" get --continue "$nohost" -
expect 2 "-a goes with -r" get -a "$nohost"
expect 2 "unexpected argument 'c'" get "$nohost" b c
expect 2 "bad jobs '9': a whole number from 1 to 8" get -r -j 9 "$nohost" x
expect 2 "bad jobs '0': a whole number from 1 to 8" get -r --jobs 0 "$nohost" x
expect 2 "-j goes with -r" get -j 2 "$nohost" x
expect 2 "-j needs a number" get -r "$nohost" -j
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
serve_pid=
stop_serve() {
  [ -n "$serve_pid" ] && kill -TERM "$serve_pid" 2>/dev/null && wait "$serve_pid"
  serve_pid=
}
trap 'stop_serve; rm -rf "$work"' EXIT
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

# Names a server chose to rewrite the screen with: every control character
# and bidirectional control shows escaped, in ls, the share list, stat and
# the error texts. A tree copy goes on past the names the library refuses to
# open (a control byte, a trailing dot or space, a component over 255
# bytes), skips the ones that cannot be local names or that the listing
# could not give (over 1023 bytes), names each, sums up and exits 4.
long="L$(printf 'x%.0s' $(seq 255))"
huge=$(printf '€%.0s' $(seq 400))
cat >"$work/hostile.json" <<'EOF'
{"shares":[{"name":"S","root":[
 {"name":"good1.txt","text":"one"}, {"name":"esc\u001b[2Jx","text":"e"},
 {"name":"osc\u001b]0;pwned\u0007t","text":"o"}, {"name":"cr\rret","text":"r"},
 {"name":"bs\bnl\nx","text":"b"}, {"name":"del\u007f","text":"d"},
 {"name":"c1\u009bx","text":"c"}, {"name":"bidi\u202etxt.exe","text":"i"},
 {"name":"back\\slash","text":"k"}, {"name":"LONG","text":"l"}, {"name":"dot.","text":"t"},
 {"name":"space ","text":"s"}, {"name":"ctl\u0001b","text":"c"}, {"name":"HUGE","text":"h"},
 {"name":"good2.txt","text":"two"}, {"name":"tab\tvt\u000bff\u000c","text":"v"},
 {"name":"iso\u2066\u2069\u200e\u200f\u061cx","text":"i"},
 {"name":"sub","children":[{"name":"deep.txt","text":"deep"}, {"name":"bad.","text":"x"},
   {"name":"nested","children":[{"name":"n.txt","text":"n"}]}]}]},
 {"name":"E\u001b[2J","root":[]}]}
EOF
sed -i "s/\"LONG\"/\"$long\"/; s/\"HUGE\"/\"$huge\"/" "$work/hostile.json"
hostile=(--fake "$work/hostile.json")
TZ=UTC expect_out "- 1  2023-11-14 22:13  $long
- 1  2023-11-14 22:13  back\\\\slash
- 1  2023-11-14 22:13  bidi\\342\\200\\256txt.exe
- 1  2023-11-14 22:13  bs\\bnl\\nx
- 1  2023-11-14 22:13  c1\\302\\233x
- 1  2023-11-14 22:13  cr\\rret
- 1  2023-11-14 22:13  ctl\\001b
- 1  2023-11-14 22:13  del\\177
- 1  2023-11-14 22:13  dot.
- 1  2023-11-14 22:13  esc\\033[2Jx
- 3  2023-11-14 22:13  good1.txt
- 3  2023-11-14 22:13  good2.txt
- 1  2023-11-14 22:13  iso\\342\\201\\246\\342\\201\\251\\342\\200\\216\\342\\200\\217\\330\\234x
- 1  2023-11-14 22:13  osc\\033]0;pwned\\at
- 1  2023-11-14 22:13  space 
d -  2023-11-14 22:13  sub
- 1  2023-11-14 22:13  tab\\tvt\\vff\\f" "${hostile[@]}" ls smb://fake/S
expect_out 'S         Disk  read-only share
E\033[2J  Disk  read-only share' "${hostile[@]}" shares smb://fake
expect_out 'd -  -                 S
d -  -                 E\033[2J' "${hostile[@]}" ls smb://fake/
expect 0 'name:     bidi\342\200\256txt.exe' "${hostile[@]}" stat smb://fake/S/bidi%E2%80%AEtxt.exe
expect 1 "'S/nope\\342\\200\\256' was not found on fake" "${hostile[@]}" cat smb://fake/S/nope%E2%80%AE
mkdir "$work/h"
"${tool[@]}" "${hostile[@]}" get -r smb://fake/S "$work/h" >"$work/h.out" 2>"$work/h.err"
rc=$?
[ "$rc" = 4 ] || fail "get -r of a tree with bad names exits $rc"
for f in good1.txt:one good2.txt:two sub/deep.txt:deep sub/nested/n.txt:n c1$'\302\233'x:c; do
  [ "$(cat "$work/h/S/${f%:*}" 2>/dev/null)" = "${f##*:}" ] ||
    fail "get -r did not copy ${f%:*}: $(cd "$work/h" && find . | head -20)"
done
[ "$(find "$work/h" -type f | wc -l)" = 7 ] || fail "get -r made: $(cd "$work/h" && find .)"
while IFS= read -r line; do
  sed -E "$untimed" "$work/h.err" | grep -qxF -- "$line" || fail "get -r did not say: $line"
done <<EOF
vhsmb1c: get: 1 entry in S has a name that cannot be copied
vhsmb1c: get: skipped the name 'back\\\\slash' in S: it cannot be a local name
vhsmb1c: get: 'S/$long': name component longer than 255 bytes (invalid argument)
vhsmb1c: get: 'S/bs\\bnl\\nx': control byte in a name component (invalid argument)
vhsmb1c: get: 'S/cr\\rret': control byte in a name component (invalid argument)
vhsmb1c: get: 'S/ctl\\001b': control byte in a name component (invalid argument)
vhsmb1c: get: 'S/del\\177': control byte in a name component (invalid argument)
vhsmb1c: get: 'S/dot.': name component ends in a dot or a space (invalid argument)
vhsmb1c: get: 'S/esc\\033[2Jx': control byte in a name component (invalid argument)
vhsmb1c: get: 'S/osc\\033]0;pwned\\at': control byte in a name component (invalid argument)
vhsmb1c: get: 'S/space ': name component ends in a dot or a space (invalid argument)
vhsmb1c: get: 'S/sub/bad.': name component ends in a dot or a space (invalid argument)
vhsmb1c: get: 'S/tab\\tvt\\vff\\f': control byte in a name component (invalid argument)
vhsmb1c: get: copied 7 files, skipped 2, failed 11, 14 bytes; the copy is incomplete
EOF
grep -q '^vhsmb1c: got S/bidi\\342\\200\\256txt.exe: 1 bytes' "$work/h.err" ||
  fail "get -r did not name bidi\\342\\200\\256txt.exe: $(cat "$work/h.err")"
# Not one control byte besides the line ends reaches the terminal.
for f in "$work/h.out" "$work/h.err"; do
  if LC_ALL=C grep -q '[[:cntrl:]]' <(tr -d '\n' <"$f"); then
    fail "a control byte in $(basename "$f"): $(cat -A "$f" | head -3)"
  fi
done

# A copy never writes through a symbolic link it meets inside DEST (DEST
# itself may be one): a link to a folder elsewhere, a link to a file, a FIFO
# in the place of a file, each refused by name; the rest is copied, exit 4.
cat >"$work/links.json" <<'EOF'
{"shares":[{"name":"T","root":[
 {"name":"evil","children":[{"name":"pwned.txt","text":"P"}]},
 {"name":"target.txt","text":"NEW"}, {"name":"fifo.txt","text":"F"}, {"name":"ok.txt","text":"OK"},
 {"name":"sub","children":[{"name":"in.txt","text":"IN"}]}]}]}
EOF
links=(--fake "$work/links.json")
mkdir -p "$work/outside" "$work/d9/T" "$work/d9b"
echo OLD >"$work/victim.txt"
ln -s "$work/outside" "$work/d9/T/evil"
ln -s "$work/victim.txt" "$work/d9/T/target.txt"
mkfifo "$work/d9/T/fifo.txt"
ln -s "$work/d9" "$work/dl"
ln -s "$work/outside" "$work/d9b/T"
unchanged() {
  [ -z "$(ls -A "$work/outside")" ] || fail "$1 wrote outside DEST: $(ls -A "$work/outside")"
  [ "$(cat "$work/victim.txt")" = OLD ] || fail "$1 overwrote a link's target"
}
for resume in "" --continue; do
  bytes=4 # ok.txt and sub/in.txt; resumed, nothing new
  [ -n "$resume" ] && bytes=0
  timeout 60 "${tool[@]}" "${links[@]}" get -r $resume smb://fake/T "$work/dl" >/dev/null 2>"$work/l.err"
  rc=$?
  [ "$rc" = 4 ] || fail "get -r $resume into links exits $rc: $(cat "$work/l.err")"
  while IFS= read -r line; do
    sed -E "$untimed" "$work/l.err" | grep -qxF -- "$line" || fail "get -r $resume did not say: $line"
  done <<EOF
vhsmb1c: get: refused $work/dl/T/evil: it is a symbolic link, and a copy never follows one
vhsmb1c: get: refused $work/dl/T/target.txt: it is a symbolic link, and a copy never follows one
vhsmb1c: get: refused $work/dl/T/fifo.txt: it is not a regular file
vhsmb1c: get: copied 2 files, skipped 0, failed 3, $bytes bytes; the copy is incomplete
EOF
  unchanged "get -r $resume"
  [ "$(cat "$work/d9/T/ok.txt" "$work/d9/T/sub/in.txt")" = OKIN ] || fail "get -r $resume lost ok.txt"
done
expect 1 "refused $work/dl/T/target.txt: it is a symbolic link" \
  "${links[@]}" get smb://fake/T/target.txt "$work/dl/T"
expect 1 "refused $work/dl/T/target.txt: it is a symbolic link" \
  "${links[@]}" get --continue smb://fake/T/target.txt "$work/dl/T"
expect 1 "refused $work/d9b/T: it is a symbolic link" "${links[@]}" get -r smb://fake/T "$work/d9b"
unchanged "get"
# The DEST the user named is theirs to point anywhere.
ln -s "$work/mine.txt" "$work/named.txt"
expect 0 "got T/ok.txt" "${links[@]}" get smb://fake/T/ok.txt "$work/named.txt"
[ "$(cat "$work/mine.txt")" = OK ] || fail "get to a named link did not write its target"

# get -r -j N: N files at once, each over a connection of its own, to the
# fake served on a loopback port. serve_tree TREE [OPTION...] serves TREE
# on a free port (bounded wait) and sets serve_port.
serve_tree() {
  stop_serve
  : >"$work/serve.out"
  "${tool[@]}" serve "$1" --port 0 "${@:2}" >"$work/serve.out" 2>"$work/serve.err" &
  serve_pid=$!
  serve_port=
  for _ in $(seq 200); do
    serve_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.out")
    [ -n "$serve_port" ] && break
    sleep 0.05
  done
  [ -n "$serve_port" ] || fail "serve $1 did not start: $(cat "$work/serve.err")"
}
# jobs_agree NAME STATUS URL JOBS...: get -r and get -r JOBS... of URL exit
# with STATUS, end with the same summary, say the same (in any order, with
# the times left out) and copy byte-identical trees.
jobs_agree() {
  local name=$1 want=$2 url=$3 k
  shift 3
  for k in 1 2; do
    rm -rf "$work/$name$k"
    mkdir "$work/$name$k"
  done
  "${tool[@]}" get -r "$url" "$work/${name}1" >/dev/null 2>"$work/${name}1.err"
  local rc1=$?
  "${tool[@]}" get -r "$@" "$url" "$work/${name}2" >/dev/null 2>"$work/${name}2.err"
  local rc2=$?
  [ "$rc1" = "$want" ] && [ "$rc2" = "$want" ] || fail "get -r $*: status $rc2, without $rc1 (want $want)"
  diff -r "$work/${name}1" "$work/${name}2" >/dev/null || fail "get -r $* copied another tree"
  [ "$(tail -n 1 "$work/${name}1.err" | sed -E "$untimed")" = \
    "$(tail -n 1 "$work/${name}2.err" | sed -E "$untimed")" ] ||
    fail "get -r $* summed up: $(tail -n 1 "$work/${name}2.err")"
  for k in 1 2; do sed 's/ bytes in .*/ bytes/' "$work/$name$k.err" | sort >"$work/$name$k.said"; done
  cmp -s "$work/${name}1.said" "$work/${name}2.said" ||
    fail "get -r $* said otherwise: $(diff "$work/${name}1.said" "$work/${name}2.said" | head -5)"
}
many_bytes=$(python3 - "$work/many.json" <<'EOF'
import json, sys
root = [{"name": "big.bin", "size": 9000000}, {"name": "gen", "generate": 120, "prefix": "g"}]
for d in range(4):
    kids = [{"name": "file%02d.bin" % i, "size": (i * 37813 + d * 100003) % 700000} for i in range(25)]
    kids.append({"name": "deep", "children": [
        {"name": "x%d.txt" % i, "text": "deep %d %d\n" % (d, i)} for i in range(10)]})
    root.append({"name": "dir%d" % d, "children": kids})
doc = {"users": [{"name": "demo", "pass": "demo"}], "shares": [{"name": "T", "root": root}]}
json.dump(doc, open(sys.argv[1], "w"))
# The bytes of the whole tree (a generated file's size is its number).
sizes = [e.get("size", len(e.get("text", "").encode())) for d in root if "children" in d
         for k in d["children"] for e in k.get("children", [k]) if "children" not in e]
print(9000000 + sum(range(120)) + sum(sizes))
EOF
)
serve_tree "$work/many.json"
jobs_agree many 0 "smb://demo:demo@127.0.0.1:$serve_port/T" -j 4
[ "$(find "$work/many2" -type f | wc -l)" = 261 ] || fail "get -r -j 4 made $(find "$work/many2" -type f | wc -l) files"
sed -E "$untimed" "$work/many2.err" |
  grep -qxF "vhsmb1c: get: copied 261 files, skipped 0, failed 0, $many_bytes bytes" ||
  fail "get -r -j 4 summed up: $(tail -n 1 "$work/many2.err")"
# The in-process fake: each lane's session has a fake connection of its own,
# so the copy is the one the served fake gave.
mkdir "$work/inproc"
"${tool[@]}" --fake "$work/many.json" get -r -j 4 "smb://demo:demo@fake/T" "$work/inproc" \
  >/dev/null 2>"$work/inproc.err" || fail "get -r -j 4 in process: $(tail -n 3 "$work/inproc.err")"
diff -r "$work/many1" "$work/inproc" >/dev/null || fail "get -r -j 4 in process copied another tree"
sed -E "$untimed" "$work/inproc.err" |
  grep -qxF "vhsmb1c: get: copied 261 files, skipped 0, failed 0, $many_bytes bytes" ||
  fail "get -r -j 4 in process summed up: $(tail -n 1 "$work/inproc.err")"
jobs_agree many 0 "smb://demo:demo@127.0.0.1:$serve_port/T/dir2" --jobs 8

# The URL, the options and smbclient's habits, over the fake served on a
# port and in process. Passwords hold colons, semicolons and a '#': the
# password starts after the first colon, and no text shows any of it.
cat >"$work/id.json" <<'EOF'
{"users":[{"name":"alice","pass":"S3c:r;et#1"},{"name":"demo","pass":"demo"}],
 "shares":[{"name":"S","root":[{"name":"f.txt","text":"hello world\n"}]},
           {"name":"G","guest":true,"root":[{"name":"g.txt","text":"guest\n"}]}]}
EOF
serve_tree "$work/id.json"
at=127.0.0.1:$serve_port
# said STATUS TEXT ARGS...: expect, with the output kept in $said.
said() {
  local want=$1 text=$2 rc
  shift 2
  said=$("${tool[@]}" "$@" 2>&1)
  rc=$?
  [ "$rc" = "$want" ] && [[ "$said" == *"$text"* ]] ||
    fail "vhsmb1c $*: status $rc (want $want), output: $(head -5 <<<"$said")"
}
secretless() { # TEXT...: none of the password's pieces is in $said
  local piece
  for piece in S3c r\;et WRONGpw "$@"; do
    [[ "$said" != *"$piece"* ]] || fail "a password piece '$piece' shows: $said"
  done
}
expect_out "hello world" cat "smb://alice:S3c:r;et#1@$at/S/f.txt"
expect_out "hello world" --fake "$work/id.json" cat "smb://WG;alice:S3c:r;et#1@fake/S/f.txt"
said 1 "refused the logon of 'alice': a wrong user name or password" \
  ls "smb://alice:S3c:WRONGpw@$at/S"
secretless
# A bad URL: exit 2, in the parser's words, "url:" once, nothing sent.
while IFS='|' read -r url text; do
  said 2 "vhsmb1c: url: $text" ls "$url"
  [ "$(grep -o 'url:' <<<"$said" | wc -l)" = 1 ] || fail "ls $url: not one 'url:' in: $said"
  secretless
done <<EOF
http://alice:S3c:r;et@$at/S|not an smb URL (the scheme is 'http')
cifs://$at/S|not an smb URL (the scheme is 'cifs')
smb://alice@::1:$serve_port/|an IPv6 address needs brackets, as in smb://[::1]:445/share
smb://alice:S3c:r;et@$at:99999/S|bad port '$serve_port:99999': a number from 1 to 65535 is expected
smb://$at/S/f.txt?x=1|a query or fragment ('?x=1') has no place in an smb URL
smb://$at/S#x|a query or fragment ('#x') has no place in an smb URL
EOF
said 2 "cat: the URL names no file" cat "smb://alice:S3c:r;et#1@$at/"
secretless
said 2 "the URL 'smb://alice:***" cat "smb://alice:S3c:r;et@$at/$(printf 'x%.0s' $(seq 4100))"
secretless
# The guest hint keeps the port.
expect 1 "give a user name in the URL, smb://USER@$at/...)" ls "smb://$at/S"
expect 0 "g.txt" ls "smb://$at/G"

# cat's offset and length once each; --opt=value for every option taking one.
expect 2 "cat: the offset is given twice, as OFFSET and as --offset" cat "$readme" 5 --offset 6
expect 2 "cat: the length is given twice, as LENGTH and as --length" cat "$readme" 1 2 --length 3
expect 2 "cat: --offset is given twice" cat "$readme" --offset 1 --offset=2
expect 2 "bad offset ''" cat "$readme" --offset=
expect_out "demo" --fake="$tree" --timeout=5000 --deadline=60000 --signing=default \
  --reconnect=2 --domain=WG cat "$readme" --offset=2 --length=4
expect_out "demo" --fake "$tree" cat "$readme" 2 --length=4
mkdir -p "$work/jv"
expect 0 "copied 1 files" -U demo%demo get -r --jobs=2 "//$at/S" "$work/jv"
expect 0 "copied 1 files" -U demo%demo get -r -j2 "//$at/S" "$work/jv/2"
expect 2 "bad jobs '9'" get -r --jobs=9 "//$at/S" x
expect 2 "bad port '0': a whole number from 1 to 65535" -p 0 ls "//$at/S"

# Password sources: standard input, an smbclient file sent to -A.
said 0 "hello world" --password-file - cat "smb://alice@$at/S/f.txt" <<<"S3c:r;et#1"
out=$(printf 'S3c:r;et#1\n' | "${tool[@]}" --password-file=- cat "smb://alice@$at/S/f.txt" 2>&1)
[ "$out" = "hello world" ] || fail "--password-file - read: $out"
said 0 "hello world" -A - cat "//$at/S/f.txt" <<<$'username = alice\npassword = S3c:r;et#1'
said 1 "-, line 1: not KEY = VALUE" -A - cat "//$at/S/f.txt" <<<"S3c:r;et#1"
secretless
printf 'username = alice\npassword = S3c:r;et#1\n' >"$work/auth"
chmod 600 "$work/auth"
said 2 "$work/auth is an smbclient authentication file (username = , password = lines): give it with -A $work/auth" \
  --password-file "$work/auth" ls "smb://alice@$at/S"
secretless alice

# smbclient's forms: -U, -A, -N, -p, -L, and //host wherever smb://host.
expect_out "hello world" -U "alice%S3c:r;et#1" cat "//$at/S/f.txt"
expect_out "hello world" -U 'WG\alice%S3c:r;et#1' -p "$serve_port" cat //127.0.0.1/S/f.txt
expect_out "hello world" -U "WG/alice" --password-file - cat "//$at/S/f.txt" <<<"S3c:r;et#1"
expect_out "hello world" "-Ualice%S3c:r;et#1" cat "smb://$at/S/f.txt"
said 1 "refused the logon of 'alice': a wrong user name or password" -U alice%WRONGpw ls "//$at/S"
secretless
said 0 "f.txt" --trace -U "alice%S3c:r;et#1" ls "//$at/S"
secretless
said 0 "hello world" -A "$work/auth" cat "//$at/S/f.txt"
[[ "$said" != *warning* ]] || fail "-A of a private file warns: $said"
printf '# smbclient\n\ndomain = WG\nusername = WG\\alice\npassword = S3c:r;et#1\n' >"$work/auth2"
chmod 644 "$work/auth2"
said 0 "warning: other users can read the authentication file $work/auth2 (chmod 600 $work/auth2)" \
  -A "$work/auth2" cat "//$at/S/f.txt"
printf 'username = alice\npasswd = S3c:r;et#1\n' >"$work/auth3"
said 1 "$work/auth3, line 2: an unknown key" -A "$work/auth3" ls "//$at/S"
secretless
printf 'username = alice\nS3c:r;et#1\n' >"$work/auth3"
said 1 "$work/auth3, line 2: not KEY = VALUE" -A "$work/auth3" ls "//$at/S"
secretless
expect 0 "g.txt" -N ls "//$at/G"
expect 1 "refused the logon of 'alice'" -N -U alice ls "//$at/S"
expect 2 "-N (no password) and a password are given together" -N -U alice%x ls "//$at/S"
expect 2 "-N (no password) and a password are given together" -N ls "smb://alice:x@$at/S"
expect 2 "the user is given twice: in the URL and with -U" -U alice%x ls "smb://demo@$at/S"
expect 2 "the user is given twice: in the URL and with -A" -A "$work/auth" ls "smb://demo@$at/S"
expect 2 "the user is given twice: with -U and with -A" -U demo -A "$work/auth" ls "//$at/S"
expect 2 "the port is given twice: in the URL and with -p" -p 445 ls "//$at/S"
for twice in "-p 1 -p 2" "-A x -A y" "-U a -U b" "-L h -L h"; do
  # shellcheck disable=SC2086
  expect 2 "${twice%% *} is given twice" $twice ls "//$at/S"
done
expect_out "S  Disk  read-only share
G  Disk  read-only share" -U demo%demo -L "$at"
expect_out "S  Disk  read-only share
G  Disk  read-only share" -p "$serve_port" -L "smb://demo:demo@127.0.0.1"
said 2 "-L HOST lists the shares, and takes no command or URL" -L "$at" "smb://alice:S3c:r;et@$at/S"
secretless
said 2 "unexpected argument 'smb://alice:*****" ls "//$at/S" "smb://alice:S3c:r;et@$at/S"
secretless
said 2 "unknown command 'smb://alice:*****" "smb://alice:S3c:r;et@$at/S" ls
secretless
expect 2 "-L HOST takes the place of a command" shares "//$at" -L "$at"
# The password of -U leaves the process list at once.
printf '{"users":[{"name":"alice","pass":"S3c:r;et#1"}],"shares":[{"name":"H","root":[%s]}]}' \
  '{"name":"h1","size":5000000000}' >"$work/idhuge.json"
"${tool[@]}" --fake "$work/idhuge.json" -U "alice%S3c:r;et#1" get //fake/H/h1 "$work/h1" 2>/dev/null &
get_pid=$!
for _ in $(seq 200); do
  [ -s "$work/h1" ] && break
  sleep 0.05
done
if [ ${#tool[@]} = 1 ]; then
  cmdline=$(tr '\0' ' ' <"/proc/$get_pid/cmdline")
  [[ "$cmdline" != *S3c* && "$cmdline" == *"alice%**********"* ]] || fail "-U shows: $cmdline"
fi
kill -INT "$get_pid"
wait "$get_pid"
rm -f "$work/h1"
# Bad entries: each named, the rest copied, exit 4.
serve_tree "$work/hostile.json"
jobs_agree hostile 4 "smb://127.0.0.1:$serve_port/S" -j 4
# An interruption stops every lane: exit 130, each cut file named.
printf '{"shares":[{"name":"H","guest":true,"root":[%s]}]}' \
  '{"name":"h1","size":5000000000},{"name":"h2","size":5000000000},{"name":"h3","size":5000000000}' \
  >"$work/huge.json"
serve_tree "$work/huge.json"
mkdir "$work/int"
"${tool[@]}" get -r -j 3 "smb://127.0.0.1:$serve_port/H" "$work/int" 2>"$work/int.err" &
get_pid=$!
for _ in $(seq 200); do
  [ "$(cat "$work/int/H/"* 2>/dev/null | head -c 1 | wc -c)" = 1 ] && break
  sleep 0.05
done
kill -INT "$get_pid"
wait "$get_pid"
rc=$?
[ "$rc" = 130 ] || fail "an interrupted get -r -j 3 exits $rc"
grep -q "; the copy ended there" "$work/int.err" || fail "get -r -j 3 did not end: $(cat "$work/int.err")"
[ "$(grep -c "get -r --continue with the same URL" "$work/int.err")" -ge 1 ] ||
  fail "get -r -j 3 named no cut file: $(cat "$work/int.err")"
rm -rf "$work/int"

# The advice after a tree copy cut in the middle of a file (the served
# fake ends the connection at its 100th frame, a read of 2-film.bin) is the
# same command with --continue, and it completes the same tree in the same
# place: into a new DEST (which the rerun finds holding the partial copy)
# and into a folder that was there before (the copy is DEST/Big).
cat >"$work/cut.json" <<'EOF'
{"shares":[{"name":"T","guest":true,"root":[{"name":"Big","children":[
 {"name":"1.txt","text":"one"},{"name":"2-film.bin","size":16000000},
 {"name":"3sub","children":[{"name":"in.txt","text":"in"}]},{"name":"4.txt","text":"four"}]}]}]}
EOF
serve_tree "$work/cut.json"
"${tool[@]}" get -r "smb://127.0.0.1:$serve_port/T/Big" "$work/cut-whole" >/dev/null 2>&1 ||
  fail "get -r of the tree to cut"
for dest in new old; do
  rm -rf "$work/cut-$dest"
  made=$work/cut-$dest
  [ "$dest" = old ] && mkdir "$made" && made=$made/Big
  serve_tree "$work/cut.json" --fault drop_after=100
  url="smb://127.0.0.1:$serve_port/T/Big"
  "${tool[@]}" --no-reconnect get -r "$url" "$work/cut-$dest" >/dev/null 2>"$work/cut.err"
  rc=$?
  [ "$rc" = 1 ] || fail "get -r cut off ($dest DEST) exits $rc: $(tail -n 3 "$work/cut.err")"
  grep -Eq "^vhsmb1c: $made/2-film.bin has [1-9][0-9]* of 16000000 bytes; vhsmb1c get -r --continue with the same URL and destination completes it$" \
    "$work/cut.err" || fail "get -r cut off ($dest DEST) advised: $(cat "$work/cut.err")"
  film=$(stat -c %s "$made/2-film.bin" 2>/dev/null || echo 0)
  [ "$film" -gt 0 ] && [ "$film" -lt 16000000 ] || fail "get -r ($dest DEST) was not cut in the film: $film bytes"
  [ ! -e "$made/4.txt" ] || fail "get -r ($dest DEST) went on past the cut"
  # The advised command, as advised.
  "${tool[@]}" get -r --continue "$url" "$work/cut-$dest" >/dev/null 2>"$work/cut2.err" ||
    fail "get -r --continue ($dest DEST): $(tail -n 3 "$work/cut2.err")"
  diff -r "$work/cut-whole" "$made" >/dev/null ||
    fail "get -r --continue ($dest DEST) made another tree: $(cd "$work/cut-$dest" && find . | sort)"
  # Nothing beside the tree: the same entries, plus Big itself in the old DEST.
  extra=0
  [ "$dest" = old ] && extra=1
  [ "$(find "$work/cut-$dest" | wc -l)" = $(($(find "$work/cut-whole" | wc -l) + extra)) ] ||
    fail "get -r --continue ($dest DEST) left more behind: $(cd "$work/cut-$dest" && find . | sort)"
done
# An empty DEST holds no partial copy: it is copied into, as without --continue.
mkdir "$work/cut-empty"
"${tool[@]}" get -r --continue "$url" "$work/cut-empty" >/dev/null 2>&1 &&
  diff -r "$work/cut-whole" "$work/cut-empty/Big" >/dev/null ||
  fail "get -r --continue into an empty DEST: $(cd "$work/cut-empty" && find . | sort)"
stop_serve

# On a terminal the progress line fits its width (the window's, or COLUMNS
# when set): one line rewritten at each redraw, a long name cut at its
# front, and the first line end only after the last redraw (the copy of a
# 5 GB synthetic file to /dev/null is interrupted after the third).
long_name="a-film-with-a-rather-long-name-that-needs-cutting-Ωmega.bin"
printf '{"shares":[{"name":"H","root":[{"name":"%s","size":5000000000}]}]}' "$long_name" \
  >"$work/wide.json"
for case in "40 -" "200 25"; do
  read -r win columns <<<"$case"
  env_cols=(env)
  want=$win
  [ "$columns" != - ] && env_cols=(env COLUMNS="$columns") && want=$columns
  "${env_cols[@]}" python3 "$(dirname "$0")/pty_run.py" "$win" 3 "${tool[@]}" \
    --fake "$work/wide.json" get "smb://fake/H/$long_name" /dev/null >"$work/wide.out"
  python3 - "$work/wide.out" "$want" <<'EOF' || fail "the progress line at $want columns (window $win)"
import sys
raw = open(sys.argv[1], "rb").read().decode()
cols = int(sys.argv[2])
lines = [d.replace("\033[K", "") for d in raw.split("\n")[0].split("\r")[1:]]
wide = [l for l in lines if len(l) > cols - 1]
if len(lines) < 3 or wide or not all("/s" in l for l in lines):
    print("%d redraws, too wide: %r, all: %r" % (len(lines), wide, raw[:400]))
    sys.exit(1)
if cols >= 40 and not all(l.startswith("...") and "mega.bin " in l for l in lines):
    print("the name is not cut at its front: %r" % lines)
    sys.exit(1)
EOF
done

# ls streams: a folder of 120000 entries, served by another process,
# prints every line with a peak resident size under 8 MiB; --json writes
# the same document item by item; -a --json keeps the hidden names the
# human -a shows, and without -a both leave them out.
printf '{"shares":[{"name":"Big","root":[{"name":"many","generate":120000,"prefix":"f"},%s]}]}' \
  '{"name":"h","children":[{"name":".x","size":1},{"name":"a\tb","size":2},{"name":"Sub","children":[]}]}' \
  >"$work/big.json"
serve_tree "$work/big.json"
big=smb://127.0.0.1:$serve_port/Big
# The peak resident size (KiB) of the tool's run (GNU time, from
# scripts/setup.sh).
/usr/bin/time -f "%M" -o "$work/rss" "${tool[@]}" ls "$big/many" >"$work/ls.out" 2>"$work/err"
rc=$?
rss=$(tail -n 1 "$work/rss")
lines=$(wc -l <"$work/ls.out")
# The bound holds for the tool itself: an emulator's memory or a
# sanitizer's shadow and quarantine would be counted too.
rss_max=8192
if [ $# -gt 2 ] || readelf -d "$1" 2>/dev/null | grep -q 'lib[at]san'; then rss_max=$((1 << 30)); fi
if [ "$rc" != 0 ] || [ "$lines" != 120000 ] || [ "$rss" -ge "$rss_max" ]; then
  echo "FAIL: ls of 120000 entries: status $rc, $lines lines, peak ${rss} KiB: $(cat "$work/err")"
  fails=$((fails + 1))
fi
items=$("${tool[@]}" ls --json "$big/many" | python3 -c \
  'import json,sys; d=json.load(sys.stdin); print(len(d["items"]), d["items"][0]["path"])')
[ "$items" = "120000 many/f0" ] || fail "ls --json of 120000 entries: $items"
h_json='{"items":[{"name":".x","path":"h/.x","folder":false,"size":1,"mtime_ms":1700000000000,"hidden":true},{"name":"Sub","path":"h/Sub","folder":true,"size":-1,"mtime_ms":1700000000000,"hidden":false},{"name":"a\tb","path":"h/a\tb","folder":false,"size":2,"mtime_ms":1700000000000,"hidden":false}]}'
expect_out "$h_json" ls -a --json "$big/h"
expect_out "${h_json/\{\"name\":\".x\",\"path\":\"h\/.x\",\"folder\":false,\"size\":1,\"mtime_ms\":1700000000000,\"hidden\":true\},/}" ls --json "$big/h"
[ "$("${tool[@]}" ls -a "$big/h" | wc -l)" = 3 ] || fail "ls -a of h does not show 3 lines"
[ "$("${tool[@]}" ls "$big/h" | wc -l)" = 2 ] || fail "ls of h does not show 2 lines"
stop_serve

if [ "$fails" != 0 ]; then
  echo "$fails case(s) failed"
  exit 1
fi
echo "all cases passed"
