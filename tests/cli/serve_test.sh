#!/usr/bin/env bash
# `vhsmb1c serve` end to end: its command line refused before it listens,
# then the demo tree served on a free loopback port (IPv4 and, where the
# machine has it, ::1) to the tool's own ls and cat, stopped by SIGTERM or
# SIGINT with exit status 0 and the command counters on standard error; a
# tree that is no JSON refused with its place, unknown keys warned of; then,
# through a relay that rewrites or cuts the server's bytes, names the
# listing leaves out, a share comment with escapes and a tree copy cut off.
# Every server and relay started is stopped by its process id.
# Usage: serve_test.sh TOOL DEMO_TREE [EMULATOR...]
set -uo pipefail
tool=("${@:3}" "$1")
tree=$2
fails=0
work=$(mktemp -d /tmp/vhb-cli-serve-XXXXXX)
pid=
stop_server() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  pid=
}
trap 'stop_server; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

# refused TEXT ARGS...: serve exits with status 2, says TEXT and never
# listens.
refused() {
  local text=$1 out rc
  shift
  out=$("${tool[@]}" serve "$@" 2>&1)
  rc=$?
  if [ "$rc" != 2 ] || [[ "$out" != *"$text"* ]] || [[ "$out" == *"listening on"* ]]; then
    fail "serve $*: status $rc (want 2), output: $(echo "$out" | head -3)"
  fi
}

refused "serve needs a TREE.json file"
refused "unknown fault 'bogus'" "$tree" --port 0 --fault bogus
refused "bad fault value 'page=two'" "$tree" --port 0 --fault page=two
refused "bad port '65536'" "$tree" --port 65536
refused "bad max-connections '0'" "$tree" --port 0 --max-connections 0
refused "bad max-connections '1025'" "$tree" --port 0 --max-connections 1025
refused "bad idle-timeout '0'" "$tree" --port 0 --idle-timeout 0
refused "--listen needs a value" "$tree" --listen
refused "bad listen address 'no.such.address.invalid'" "$tree" --port 0 \
  --listen no.such.address.invalid
refused "the tree is its argument" "$tree" --port 0 --fake "$tree"
# A connecting command's options would be ignored: -p 4450 is not --port.
refused "--port N is the port serve listens on" "$tree" -p 4450
for opt in "-U bob%pw" -N "--signing=required" "--timeout 5" "--reconnect 2" --no-spnego; do
  # shellcheck disable=SC2086 # the option and its value are two words
  refused "serve: ${opt%%[ =]*} is an option of the commands that connect" "$tree" --port 0 $opt
done

# start ADDR ARGS...: serve on ADDR at a free port in the background; sets
# pid and port from its one line "listening on ADDR:PORT" (bounded wait).
start() {
  local addr=$1 line k
  shift
  : >"$work/out"
  "${tool[@]}" serve "${served:-$tree}" --listen "$addr" --port 0 "$@" >"$work/out" 2>"$work/err" &
  pid=$!
  for k in $(seq 100); do
    line=$(head -n 1 "$work/out")
    [ -n "$line" ] && break
    sleep 0.1
  done
  if [[ "$line" != "listening on $addr:"* ]]; then
    fail "serve on $addr printed '$line': $(cat "$work/err")"
    stop_server
    return 1
  fi
  port=${line##*:}
  [ "$(wc -l <"$work/out")" = 1 ] || fail "serve printed more than one line: $(cat "$work/out")"
}

# finish SIGNAL: stops the server with SIGNAL; it must exit 0 (bounded).
finish() {
  local k rc
  kill -"$1" "$pid"
  for k in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "serve did not stop on SIG$1"
    stop_server
    return
  fi
  wait "$pid"
  rc=$?
  pid=
  [ "$rc" = 0 ] || fail "serve exited with $rc after SIG$1: $(cat "$work/err")"
}

# visit HOST: the tool's ls and cat against the server.
visit() {
  local media="smb://demo:demo@$1:$port/Media" out
  out=$("${tool[@]}" ls "$media" 2>&1)
  [[ "$out" == *"README.txt"* && "$out" == *"Movies"* ]] || fail "ls $media: $out"
  out=$("${tool[@]}" cat "$media/README.txt" 2 9 2>&1)
  [ "$out" = "demo tree" ] || fail "cat $media/README.txt: '$out'"
}

# IPv4, search pages of two entries: "." and ".." and the four entries of
# the share's root take three searches.
if start 127.0.0.1 --fault page=2 --max-connections 4 --idle-timeout 60000; then
  visit 127.0.0.1
  finish TERM
  grep -q "^commands received:" "$work/err" || fail "no counters: $(cat "$work/err")"
  for want in "NEGOTIATE *2$" "SESSION_SETUP_ANDX *4$" "TRANSACTION2 *3$" "READ_ANDX *1$"; do
    grep -q "^  $want" "$work/err" || fail "counters lack '$want': $(cat "$work/err")"
  done
  grep -q "warning" "$work/err" && fail "a warning for a loopback address: $(cat "$work/err")"
fi

if python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1", 0))' 2>/dev/null; then
  if start "[::1]"; then
    visit "[::1]"
    finish INT
    grep -q "^  NEGOTIATE *2$" "$work/err" || fail "IPv6 counters: $(cat "$work/err")"
  fi
fi

# A tree that is no JSON is refused with the place it goes wrong; a key the
# fake does not read is named with its place in a warning, and the rest of
# the tree is served.
printf '{"shares":[\n {"name":"S" "root":[]}]}' >"$work/bad.json"
out=$("${tool[@]}" serve "$work/bad.json" --port 0 2>&1)
rc=$?
[ "$rc" = 1 ] && [[ "$out" != *"listening on"* ]] &&
  [[ "$out" == *"fake tree JSON is invalid: line 2, column 14 (byte 25): Missing a comma or '}' after an object member."* ]] ||
  fail "serve of a tree that is no JSON: status $rc, said: $out"
cat >"$work/keys.json" <<'EOF'
{"shares":[{"name":"K","comment":"c","root":[{"name":"a.bin","sise":5},
 {"name":"d","children":[{"name":"x.txt","txet":"x"}]}]}],"gest":true}
EOF
served=$work/keys.json
if start 127.0.0.1; then
  out=$("${tool[@]}" ls "smb://127.0.0.1:$port/K" 2>&1)
  [[ "$out" == *"a.bin"* ]] || fail "the tree with unknown keys was not served: $out"
  finish TERM
  while IFS= read -r line; do
    grep -qxF -- "$line" "$work/err" || fail "serve did not warn: $line ($(cat "$work/err"))"
  done <<EOF
vhsmb1c: warning: $work/keys.json: unknown key "gest" in the tree, ignored
vhsmb1c: warning: $work/keys.json: unknown key "comment" in the share K, ignored
vhsmb1c: warning: $work/keys.json: unknown key "sise" in K/a.bin, ignored
vhsmb1c: warning: $work/keys.json: unknown key "txet" in K/d/x.txt, ignored
EOF
fi
# The demo tree has none.
served=
if start 127.0.0.1; then
  finish TERM
  grep -q "warning" "$work/err" && fail "a warning for the demo tree: $(cat "$work/err")"
fi

# Through a relay that rewrites the server's bytes (tests/cli/cut_proxy.py):
# names the fake's tree cannot hold, a NUL inside or a lone surrogate, are
# left out by the library and counted, so a tree copy names the folder and
# exits 4; escapes in a share's comment show escaped; a connection lost in
# the middle of a tree copy ends it with status 1 and the summary.
relay_pid=
relay() {
  local k
  : >"$work/relay"
  python3 "$(dirname "$0")/cut_proxy.py" "$port" "$@" >"$work/relay" &
  relay_pid=$!
  for k in $(seq 100); do
    relay_port=$(cat "$work/relay")
    [ -n "$relay_port" ] && break
    sleep 0.1
  done
}
stop_relay() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  relay_pid=
}
trap 'stop_relay; stop_server; rm -rf "$work"' EXIT
# TEXT=REPLACEMENT in UTF-16LE as the relay takes it, both written with
# Python's escapes (\x00, \ud800).
utf16() {
  python3 -c 'import codecs, sys
print("=".join(codecs.decode(a, "unicode_escape").encode("utf-16-le", "surrogatepass").hex()
               for a in sys.argv[1:]))' "$@"
}
cat >"$work/odd.json" <<'EOF'
{"shares":[{"name":"P","root":[{"name":"nul\u2400\u2401in","text":"x"},
 {"name":"ls\u2402\u2403x","text":"y"},{"name":"ok","text":"z"},
 {"name":"many","generate":200,"prefix":"g"}]}]}
EOF
served=$work/odd.json
if start 127.0.0.1; then
  relay 0 swap "$(utf16 '\u2400\u2401' '\x00\u2401')" "$(utf16 '\u2402\u2403' '\ud800\u2403')"
  mkdir "$work/odd"
  out=$("${tool[@]}" get -r "smb://127.0.0.1:$relay_port/P" "$work/odd" 2>&1 </dev/null)
  rc=$?
  stop_relay
  [ "$rc" = 4 ] || fail "get -r of dropped names exits $rc: $out"
  [[ "$out" == *"vhsmb1c: get: 2 entries in P have names that cannot be copied"* &&
    "$out" =~ copied\ 201\ files,\ skipped\ 2,\ failed\ 0,\ [0-9]+\ bytes\ in\ [0-9.]+\ s\ \([^\)]*\)\;\ the\ copy\ is\ incomplete ]] ||
    fail "get -r of dropped names said: $(echo "$out" | grep -v got)"
  [ "$(cat "$work/odd/P/ok")" = z ] || fail "get -r of dropped names lost ok"

  relay 0 swap "$(utf16 'read-only' '\x1b[2J\x1b]0;\x07')"
  out=$("${tool[@]}" shares "smb://127.0.0.1:$relay_port" 2>&1 </dev/null)
  stop_relay
  [ "$out" = 'P  Disk  \033[2J\033]0;\a share' ] || fail "a comment with escapes: $(echo "$out" | cat -v)"

  relay 40000 cut
  out=$("${tool[@]}" --no-reconnect get -r "smb://127.0.0.1:$relay_port/P/many" "$work/cut" 2>&1 </dev/null)
  rc=$?
  stop_relay
  [ "$rc" = 1 ] || fail "a tree copy cut off exits $rc"
  [[ "$out" == *"closed the connection"* && "$out" =~ copied\ [0-9]+\ files,\ skipped\ 0,\ failed\ 1,\ [0-9]+\ bytes\ in\ [0-9.]+\ s\ \([^\)]*\)\;\ the\ copy\ ended\ there ]] ||
    fail "a tree copy cut off said: $(echo "$out" | tail -3)"
  finish TERM
fi

# A get survives a connection the server ends in the middle of the file
# (the fake's drop_after: its 20th frame, a READ_ANDX, is not answered): by
# default the tool connects again and reads on, byte for byte; with
# --no-reconnect the copy fails there and says how to complete it.
cat >"$work/film.json" <<'EOF'
{"users":[{"name":"u","pass":"p"}],"shares":[{"name":"M","root":[{"name":"film.bin","size":3000000}]}]}
EOF
served=$work/film.json
check_bytes="$(dirname "$0")/../serve/check_bytes.py"
for mode in reconnect no-reconnect; do
  start 127.0.0.1 --fault drop_after=20 || continue
  opts=()
  [ "$mode" = no-reconnect ] && opts=(--no-reconnect)
  rm -f "$work/film.bin"
  out=$("${tool[@]}" "${opts[@]}" get "smb://u:p@127.0.0.1:$port/M/film.bin" "$work/film.bin" 2>&1 </dev/null)
  rc=$?
  finish TERM
  if [ "$mode" = reconnect ]; then
    [ "$rc" = 0 ] || fail "get across a dropped connection exits $rc: $out"
    python3 "$check_bytes" "$work/film.bin" 0 3000000 1002 || fail "get across a dropped connection: bytes differ"
    [ "$(stat -c %s "$work/film.bin")" = 3000000 ] || fail "get across a dropped connection: size differs"
  else
    [ "$rc" = 1 ] || fail "get --no-reconnect across a dropped connection exits $rc: $out"
    # The drop meets the read window's requests (a failed write) or its
    # replies (a closed connection).
    [[ ("$out" == *"closed the connection"* || "$out" == *"write failed (network error)"*) &&
      "$out" == *"--continue with the same URL"* ]] ||
      fail "get --no-reconnect across a dropped connection said: $out"
  fi
done

if [ "$fails" != 0 ]; then
  echo "$fails case(s) failed"
  exit 1
fi
echo "all cases passed"
