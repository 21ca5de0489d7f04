#!/usr/bin/env bash
# The tool against real servers on loopback: a private smbd with signing
# auto and mandatory, one with raw NTLMv2 auth for --no-spnego, and
# impacket's SMB1 server. Listings (human, -a, -h,
# JSON, a file's line, the share list), stat, get (a file, standard output,
# a folder tree, with -j 4 too, in at most 8 MiB, --continue, a lost
# connection, an interruption), the password sources, the error texts and the share
# list's bound, smbclient's -U, -A, -N, -p and -L. Every process started
# here is stopped by its pid on exit.
# Usage: cli_real_test.sh TOOL [EMULATOR...]   (exit 77: no root or no
# smbd, skipped; the emulator runs a cross-built tool)
set -uo pipefail
tool=("${@:2}" "$(realpath "$1")")
top=$(cd "$(dirname "$0")/../.." && pwd)
py=/usr/bin/python3
user=root
# A colon, a semicolon and a '#' in the password: it starts after the URL's
# first colon, and the rest is data.
pw='vhb:Cl;i#pw7'

fails=0

die() {
  echo "cli_real_test: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || {
  echo "skipped: the private smbd runs as root"
  exit 77
}
command -v smbd >/dev/null || {
  echo "skipped: smbd is not installed (scripts/setup.sh installs it)"
  exit 77
}

# shellcheck source=scripts/procs.sh
. "$top/scripts/procs.sh"
# shellcheck source=scripts/test-servers.sh
. "$top/scripts/test-servers.sh"

scratch_setup cli

fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

# run ARGS...: runs the tool with its output in $out, its errors in $err and
# its status in $rc; standard input is not a terminal.
run() {
  out=$("${tool[@]}" "$@" 2>"$work/err" </dev/null)
  rc=$?
  err=$(cat "$work/err")
}
# expect STATUS TEXT ARGS...: the status, and TEXT (fixed) in the output or errors.
expect() {
  local want=$1 text=$2
  shift 2
  run "$@"
  if [ "$rc" != "$want" ] || [[ "$out$err" != *"$text"* ]]; then
    fail "vhsmb1c $*: status $rc (want $want), want '$text' in:"
    printf '%s\n%s\n' "$out" "$err" | head -8
  fi
}
# lacks TEXT: the last run's output and errors do not hold TEXT.
lacks() {
  [[ "$out$err" != *"$1"* ]] || fail "'$1' in the output of the last run"
}
same_file() {
  cmp -s "$1" "$2" || fail "$2 differs from $1 ($(stat -c %s "$2" 2>/dev/null || echo none) bytes)"
}

# ---- the share ---------------------------------------------------------------
share_dir=$work/share
mkdir -p "$share_dir/Films" "$share_dir/Music/Album" "$share_dir/@eaDir"
head -c 3145728 /dev/urandom >"$share_dir/Films/Ünïcødé film.mkv"
printf 'hello\n' >"$share_dir/Films/notes.txt"
printf 'secret\n' >"$share_dir/.hidden.txt"
head -c 204800 /dev/urandom >"$share_dir/Music/Album/01 track.flac"
printf 'x\n' >"$share_dir/Music/Album/cover.txt"
head -c 41943040 /dev/urandom >"$share_dir/big.bin"
chmod -R a+rX "$share_dir"

sections="[media]
path = $share_dir
comment = test media
read only = yes
guest ok = no

[locked]
path = $share_dir
comment = no entry
valid users = nosuchuser"

start() { # NAME SIGNING [RAW]: an smbd with its state in $work/NAME
  tags+=("--configfile=$work/$1/smb.conf")
  samba_start "$work/$1" "$2" "$sections" "$user" "$pw" "${3:-no}"
}

# ---- Samba, signing auto: everything -----------------------------------------
start auto auto
port=$srv_port
base="smb://$user:$pw@127.0.0.1:$port"
plain="smb://$user@127.0.0.1:$port"

expect 0 "Films" ls "$base/media"
[[ "$out" == *$'\nd '*"Music"* || "$out" == "d "*"Films"* ]] || fail "ls: folders are not marked d"
[[ "$out" == *"- 41943040  "*"  big.bin"* ]] || fail "ls: big.bin's line: $out"
lacks ".hidden.txt"
lacks "@eaDir"
expect 0 ".hidden.txt" ls -a "$base/media"
[[ "$out" == *"@eaDir"* ]] || fail "ls -a: no @eaDir"
expect 0 "40M" ls -h "$base/media"
expect 0 '{"items":[' ls --json "$base/media"
[[ "$out" == *'"name":"big.bin"'* ]] || fail "ls --json: no big.bin"
expect 0 "notes.txt" ls "$base/media/Films/notes.txt"
[ "$(printf '%s\n' "$out" | wc -l)" = 1 ] && [[ "$out" == "- 6  "* ]] || fail "ls of a file: '$out'"
expect 0 "media" ls "$base/"
[[ "$out" == *"d "*"locked"* ]] || fail "ls of the server: '$out'"
expect 0 "test media" shares "$base"
[[ "$out" == *"media   Disk  test media"* ]] || fail "shares columns: '$out'"
expect 0 "size:     41943040 (40M)" stat "$base/media/big.bin"
[[ "$out" == *"type:     file"* && "$out" == *"modified: 20"* ]] || fail "stat of a file: '$out'"
expect 0 "type:     folder" stat "$base/media/Films"
expect 0 "type:     share" stat "$base/media"
# Samba's default refuses a logon without extended security.
expect 1 "refused a logon without extended security (--no-spnego); leave the option out" \
  --no-spnego ls "$base/media"

# get: a file by its own name, into a folder, to standard output.
mkdir -p "$work/dl" "$work/into"
(cd "$work/dl" && "${tool[@]}" get "$base/media/Films/Ünïcødé film.mkv" 2>"$work/err" </dev/null) ||
  fail "get by name: $(cat "$work/err")"
same_file "$share_dir/Films/Ünïcødé film.mkv" "$work/dl/Ünïcødé film.mkv"
grep -q "got media/Films/Ünïcødé film.mkv: 3145728 bytes" "$work/err" || fail "get summary: $(cat "$work/err")"
expect 0 "" get "$base/media/big.bin" "$work/into"
same_file "$share_dir/big.bin" "$work/into/big.bin"
"${tool[@]}" get "$base/media/Films/notes.txt" - >"$work/stdout.txt" 2>/dev/null </dev/null || fail "get -"
same_file "$share_dir/Films/notes.txt" "$work/stdout.txt"
expect 0 "" get -r "$base/media/Music" "$work/tree"
diff -r "$share_dir/Music" "$work/tree" >/dev/null || fail "get -r: the tree differs"
expect 1 "is a folder" get "$base/media/Films" "$work/x"
# get -r -j 4: the whole share, hidden names too, over four more
# connections, every byte checked.
expect 0 "vhsmb1c: get: copied 6 files, skipped 0, failed 0" get -r -a -j 4 "$base/media" "$work/jtree"
diff -r "$share_dir" "$work/jtree" >/dev/null || fail "get -r -a -j 4: the tree differs"

# get streams in bounded memory: the 40 MiB file, byte for byte, with the
# tool's peak resident memory (GNU time's %M, KiB) at most 8 MiB. Not under
# an emulator or a sanitizer, whose own memory it would count.
weigh=1
if [ $# -ne 1 ] || grep -qa __asan_init "$1"; then
  weigh=0
  echo "the memory bound is not checked (emulator or sanitizer)"
elif ! /usr/bin/time -f %M true >/dev/null 2>&1; then
  weigh=0
  [ "${CI:-}" = true ] && fail "GNU time is missing (scripts/setup.sh installs it)"
  echo "the memory bound is not checked: GNU time is missing (scripts/setup.sh installs it)"
fi
peak_get() { # URL DEST
  rm -f "$2"
  if [ "$weigh" = 0 ]; then
    expect 0 "" get "$1" "$2"
    same_file "$share_dir/big.bin" "$2"
    return 0
  fi
  /usr/bin/time -f %M -o "$work/rss" "${tool[@]}" get "$1" "$2" </dev/null 2>"$work/err" ||
    fail "get $1: $(cat "$work/err")"
  same_file "$share_dir/big.bin" "$2"
  local kib
  kib=$(tail -n 1 "$work/rss")
  [[ $kib =~ ^[0-9]+$ ]] && ((kib <= 8192)) || fail "get $1 took $kib KiB at its peak (at most 8192)"
}
peak_get "$base/media/big.bin" "$work/peak.bin"

# --continue: a cut copy is completed; a complete one is left as it is.
head -c 1000000 "$share_dir/big.bin" >"$work/part.bin"
expect 0 "" get --continue "$base/media/big.bin" "$work/part.bin"
same_file "$share_dir/big.bin" "$work/part.bin"
expect 0 "" get --continue "$base/media/big.bin" "$work/part.bin"
same_file "$share_dir/big.bin" "$work/part.bin"
head -c 100 /dev/urandom >"$work/long.txt"
expect 1 "is not a part of that file" get --continue "$base/media/Films/notes.txt" "$work/long.txt"

# A lost connection without reconnecting: whatever arrived stays,
# --continue completes it.
proxy() { # MODE: starts the relay; sets proxy_pid and proxy_port
  coproc PROXY { exec "$py" "$top/tests/cli/cut_proxy.py" "$port" 10485760 "$1"; }
  proxy_pid=$PROXY_PID
  pids+=("$proxy_pid")
  read -r proxy_port <&"${PROXY[0]}" || die "the relay did not start"
}
proxy cut
rm -f "$work/cut.bin"
expect 1 "--continue with the same URL and destination completes it" \
  --no-reconnect get "smb://$user:$pw@127.0.0.1:$proxy_port/media/big.bin" "$work/cut.bin"
got=$(stat -c %s "$work/cut.bin" 2>/dev/null || echo 0)
[ "$got" -gt 0 ] && [ "$got" -lt 41943040 ] || fail "a cut get left $got bytes"
stop_pid "$proxy_pid"
expect 0 "" get --continue "$base/media/big.bin" "$work/cut.bin"
same_file "$share_dir/big.bin" "$work/cut.bin"

# An interruption while the server stalls: exit 130, the file resumable;
# meanwhile the URL's password is not in the process list.
proxy stall
rm -f "$work/int.bin"
"${tool[@]}" --timeout 5000 get "smb://$user:$pw@127.0.0.1:$proxy_port/media/big.bin" "$work/int.bin" \
  </dev/null 2>"$work/int.err" &
tool_pid=$!
pids+=("$tool_pid")
for ((i = 0; i < 200; i++)); do
  [ "$(stat -c %s "$work/int.bin" 2>/dev/null || echo 0)" -gt 0 ] && break
  sleep 0.05
done
# (Under an emulator the process list shows the emulator's own arguments.)
if [ $# -eq 1 ]; then
  cmdline=$(tr '\0' ' ' <"/proc/$tool_pid/cmdline")
  [[ "$cmdline" != *"$pw"* && "$cmdline" == *"root:"'*'* ]] || fail "the password shows: $cmdline"
fi
kill -INT "$tool_pid"
wait "$tool_pid"
rc=$?
forget_pid "$tool_pid"
[ "$rc" = 130 ] || fail "an interrupted get exits $rc"
grep -q "interrupted" "$work/int.err" || fail "no word of the interruption: $(cat "$work/int.err")"
stop_pid "$proxy_pid"
expect 0 "" get --continue "$base/media/big.bin" "$work/int.bin"
same_file "$share_dir/big.bin" "$work/int.bin"

# Signing as the user asks: on where Samba only offers it.
expect 0 '"signing":true' --signing supported session "$base/"
expect 0 '"signing":false' session "$base/"
expect 0 "big.bin" ls --signing required "$base/media"

# Passwords: never sent empty without a word; the environment, a file.
expect 2 "no password for user 'root'" ls "$plain/media"
VHSMB1C_PASSWORD=$pw expect 0 "big.bin" ls "$plain/media"
printf '%s\n' "$pw" >"$work/pw"
chmod 600 "$work/pw"
expect 0 "big.bin" --password-file "$work/pw" ls "$plain/media"
lacks "warning"
chmod 644 "$work/pw"
expect 0 "warning: other users can read the password file" ls --password-file "$work/pw" "$plain/media"

out=$(printf '%s\n' "$pw" | "${tool[@]}" --password-file - ls "$plain/media" 2>&1)
[[ "$out" == *big.bin* ]] || fail "--password-file -: $out"

# smbclient's forms: -U, -A, -N, -p, -L and //host; the password of -U or
# -A shows in no error text.
expect 0 "big.bin" -U "$user%$pw" -p "$port" ls //127.0.0.1/media
expect 0 "big.bin" -U "WORKGROUP\\$user" --password-file "$work/pw" ls "//127.0.0.1:$port/media"
expect 0 "media   Disk  test media" -U "$user%$pw" -p "$port" -L 127.0.0.1
expect 1 "refused the logon of 'root': a wrong user name or password" -U "$user%Cl;i:WRONGpw" -L "127.0.0.1:$port"
lacks "Cl;i"
lacks "WRONGpw"
printf 'username = %s\npassword = %s\n' "$user" "$pw" >"$work/auth"
chmod 600 "$work/auth"
expect 0 "big.bin" -A "$work/auth" ls "//127.0.0.1:$port/media"
lacks "warning"
chmod 644 "$work/auth"
expect 0 "warning: other users can read the authentication file $work/auth (chmod 600 $work/auth)" \
  -A "$work/auth" ls "//127.0.0.1:$port/media"
expect 2 "is an smbclient authentication file (username = , password = lines): give it with -A" \
  --password-file "$work/auth" ls "$plain/media"
lacks "Cl;i"
# No user (-N): a guest logon, which this share refuses; the hint keeps the port.
expect 1 "give a user name in the URL, smb://USER@127.0.0.1:$port/...)" -N ls "//127.0.0.1:$port/media"

# Errors in words a user can act on.
expect 1 "refused the logon of 'root': a wrong user name or password" ls "smb://$user:wrong@127.0.0.1:$port/media"
expect 1 "access to locked is denied to user 'root'" ls "$base/locked"
expect 1 "a guest logon" ls "smb://nobody-here:x@127.0.0.1:$port/media"
expect 1 "'media/Films/nope.mkv' was not found" get "$base/media/Films/nope.mkv" "$work/n"
expect 1 "there is no share named 'nosuch'" ls "$base/nosuch"

# A server that takes the connection and never answers: the time-out named.
coproc SILENT {
  exec "$py" -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
print(s.getsockname()[1], flush=True); time.sleep(120)'
}
silent_pid=$SILENT_PID
pids+=("$silent_pid")
read -r silent_port <&"${SILENT[0]}" || die "the silent listener did not start"
expect 1 "did not answer within the time-out of 700 ms" --no-reconnect --timeout 700 ls "smb://127.0.0.1:$silent_port/media"
# With reconnects on (the default) the lost first logon is tried again, a
# bounded number of times.
expect 1 "3 reconnect attempts failed (no reply within the time-out of 700 ms)" --reconnect 3 --timeout 700 ls "smb://127.0.0.1:$silent_port/media"
stop_pid "$silent_pid"

# ---- Samba, signing mandatory ------------------------------------------------
start mandatory mandatory
mbase="smb://$user:$pw@127.0.0.1:$srv_port"
expect 0 "big.bin" ls "$mbase/media"
expect 0 "" get "$mbase/media/big.bin" "$work/m.bin"
same_file "$share_dir/big.bin" "$work/m.bin"
peak_get "$mbase/media/big.bin" "$work/mpeak.bin"
expect 0 "" get -r "$mbase/media/Music" "$work/mtree"
diff -r "$share_dir/Music" "$work/mtree" >/dev/null || fail "get -r (mandatory): the tree differs"
expect 0 "" get -r -j 4 "$mbase/media" "$work/mjtree"
diff -r --exclude=.hidden.txt --exclude=@eaDir "$share_dir" "$work/mjtree" >/dev/null ||
  fail "get -r -j 4 (mandatory): the tree differs"

# ---- Samba with raw NTLMv2 auth: the logon without extended security ---------
start raw auto yes
rbase="smb://$user:$pw@127.0.0.1:$srv_port"
expect 0 "big.bin" --no-spnego ls "$rbase/media"
expect 0 "" --no-spnego get "$rbase/media/Films/Ünïcødé film.mkv" "$work/r.mkv"
same_file "$share_dir/Films/Ünïcødé film.mkv" "$work/r.mkv"
expect 1 "a wrong user name or password, or a server that refuses a logon without extended security" \
  --no-spnego ls "smb://$user:not-$pw@127.0.0.1:$srv_port/media"
# Samba signs no such logon: a session that must sign is refused.
expect 1 "did not sign the logon without extended security (--no-spnego; Samba signs none)" \
  --no-spnego --signing required ls "$rbase/media"

# ---- a share list past the bound ---------------------------------------------
many=""
for ((i = 0; i < 260; i++)); do many+=$'\n'"[s$i]"$'\n'"path = $share_dir"$'\n'; done
sections=$many
start many auto
expect 3 "the share list stopped at the library's bound of 256" shares "smb://$user:$pw@127.0.0.1:$srv_port"
[ "$(printf '%s\n' "$out" | wc -l)" = 256 ] || fail "shares past the bound: $(printf '%s\n' "$out" | wc -l) lines"

# ---- a Samba without SMB1 ----------------------------------------------------
# A second [global] section overrides the NT1-only protocol range.
sections="[global]
server min protocol = SMB2_02
server max protocol = SMB3

[media]
path = $share_dir"
start smb2 auto
expect 1 "does not offer SMB1 (NT LM 0.12), and this client speaks only SMB1" \
  ls "smb://$user:$pw@127.0.0.1:$srv_port/media"

# ---- impacket ----------------------------------------------------------------
mkdir -p "$work/imp"
impacket_start "$work/imp" MEDIA "$share_dir" "$user" "$pw" "impacket media"
ibase="smb://$user:$pw@127.0.0.1:$srv_port"
expect 0 "big.bin" ls "$ibase/MEDIA"
expect 0 "notes.txt" ls "$ibase/MEDIA/Films/notes.txt"
expect 0 "MEDIA" shares "$ibase"
expect 0 "size:     41943040 (40M)" stat "$ibase/MEDIA/big.bin"
expect 0 "" get "$ibase/MEDIA/Films/Ünïcødé film.mkv" "$work/i.mkv"
same_file "$share_dir/Films/Ünïcødé film.mkv" "$work/i.mkv"
expect 0 "" get -r "$ibase/MEDIA/Music" "$work/itree"
expect 1 "signing is required" --signing required ls "$ibase/MEDIA"
diff -r "$share_dir/Music" "$work/itree" >/dev/null || fail "get -r (impacket): the tree differs"

if [ "$fails" != 0 ]; then
  echo "$fails case(s) failed"
  exit 1
fi
echo "all cases passed"
