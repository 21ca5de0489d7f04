#!/usr/bin/env bash
# Real clients written elsewhere judge `vhsmb1c serve`: Samba's smbclient
# (NT1 only) lists the shares over srvsvc, lists a folder of 1200 names in
# several scripts over many search pages, gets a small file, resumes a 5 GiB
# synthetic file past 4 GiB and describes it, logs on with signing required
# (a damaged signature either way must fail), is refused a wrong password and
# logs on as a guest, and is refused every write (put, mkdir, rm, rmdir,
# rename); impacket's SMB client, forced to SMB1, lists the shares and the
# folder and gets the file. Every process started here is stopped by its
# pid on exit.
# Usage: judges_test.sh TOOL [EMULATOR...]   (exit 77: smbclient or impacket
# missing, skipped; under CI=true that fails instead)
set -uo pipefail
tool=("${@:2}" "$(realpath "$1")")
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
py=/usr/bin/python3
fails=0

die() {
  echo "judges_test: $*" >&2
  exit 1
}
missing() {
  [ "${CI:-}" = true ] && die "$1 (CI needs it)"
  echo "skipped: $1"
  exit 77
}
command -v smbclient >/dev/null || missing "smbclient is not installed (scripts/setup.sh installs it)"
"$py" -c 'import impacket' 2>/dev/null ||
  missing "impacket is not installed for $py (scripts/setup.sh installs python3-impacket)"

# shellcheck source=scripts/procs.sh
. "$top/scripts/procs.sh"

scratch_setup judges

fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}
started=$(date +%s%N)
lap() { # NAME: how long the step since the last lap took
  local now
  now=$(date +%s%N)
  printf 'time %-34s %6d ms\n' "$1" $(((now - started) / 1000000))
  started=$now
}

"$py" "$here/make_tree.py" "$work" || die "the tree could not be made"
user=judge
pw=Judge-pw1
huge=$((5 * 1024 * 1024 * 1024))
huge_id=$(cat "$work/huge.id")

# first_line FILE PID: waits (at most 20 s) for the first line PID writes
# to FILE; sets $line.
first_line() {
  local i
  for ((i = 0; i < 200; i++)); do
    if [ "$(wc -l <"$1")" -ge 1 ]; then
      line=$(head -n 1 "$1")
      return 0
    fi
    alive "$2" || break
    sleep 0.1
  done
  die "no line from $2 in $1: $(cat "$1" "$work/serve.err" 2>/dev/null | tail -c 1500)"
}
# serve [ARGS...]: starts the server on a free port; sets serve_pid and port.
serve() {
  : >"$work/serve.out"
  "${tool[@]}" serve "$work/tree.json" --port 0 "$@" >>"$work/serve.out" 2>>"$work/serve.err" &
  serve_pid=$!
  pids+=("$serve_pid")
  first_line "$work/serve.out" "$serve_pid"
  [[ $line == "listening on 127.0.0.1:"* ]] || die "serve printed '$line'"
  port=${line##*:}
}
# stop_serve: SIGTERM ends the server with status 0.
stop_serve() {
  local rc
  kill -TERM "$serve_pid"
  wait "$serve_pid"
  rc=$?
  forget_pid "$serve_pid"
  [ "$rc" = 0 ] || fail "serve ended with status $rc on SIGTERM"
}
# received COMMAND: how many COMMAND frames the server stopped last counted.
received() {
  awk -v c="$1" '$1 == c { print $2 }' "$work/serve.err" | tail -n 1
}

# smb ARGS...: smbclient with NT1 only, no configuration file, at most 120 s;
# its standard output in $out, with its errors after it in $all, its status
# in $rc.
smb() {
  out=$(timeout 120 smbclient -m NT1 --option='client min protocol=NT1' -s /dev/null \
    -p "$port" "$@" 2>"$work/smb.err" </dev/null)
  rc=$?
  all="$out"$'\n'$(cat "$work/smb.err")
}
has() { # TEXT WHAT: the last output or errors hold TEXT
  [[ "$all" == *"$1"* ]] || {
    fail "$2: no '$1' in:"
    printf '%s\n' "$all" | head -12
  }
}
ok() { # WHAT: the last command succeeded
  [ "$rc" = 0 ] || {
    fail "$1: status $rc"
    printf '%s\n' "$all" | head -12
  }
}
# same_names CLIENT WHAT: the listing in $out names exactly ".", ".." and
# the 1200 names of Many, each once.
same_names() {
  local want got
  want=$(printf '.\n..\n'; cat "$work/names.txt")
  got=$(printf '%s\n' "$out" | "$py" "$here/listed_names.py" "$1")
  if [ "$(printf '%s\n' "$got" | sort)" != "$(printf '%s\n' "$want" | sort)" ]; then
    fail "$2: the names differ ($(printf '%s\n' "$got" | wc -l) listed, 1202 expected)"
    diff <(printf '%s\n' "$want" | sort) <(printf '%s\n' "$got" | sort) | head -8
  fi
}
named="$user%$pw"
lap "the tree"

# ---- smbclient -----------------------------------------------------------------
serve
lap "serve starts"

smb -U "$named" -L 127.0.0.1
ok "smbclient -L"
grep -Eq '^[[:space:]]+Media[[:space:]]+Disk' <<<"$out" || fail "-L: no disk share Media: $all"
grep -Eq '^[[:space:]]+IPC\$[[:space:]]+IPC' <<<"$out" || fail "-L: no IPC\$: $out"
lap "smbclient -L"

stop_serve
# A server of its own for the listing, whose counters then tell the pages:
# at 50 entries a page, 1202 entries take 25 search requests.
serve --fault page=50
smb -U "$named" //127.0.0.1/Media -c 'ls Many\*'
ok "smbclient ls Many"
same_names smbclient "smbclient ls Many"
stop_serve
pages=$(received TRANSACTION2)
[ "${pages:-0}" -ge 25 ] || fail "the listing took ${pages:-no} TRANSACTION2 requests, not 25 search pages"
serve
lap "smbclient ls (1202 entries)"

smb -U "$named" //127.0.0.1/Media -c "get small.txt $work/small.got"
ok "smbclient get small.txt"
cmp -s "$work/small.txt" "$work/small.got" || fail "smbclient get small.txt: the bytes differ"
lap "smbclient get small.txt"

# The last 3 MiB of the 5 GiB file, resumed from a local file of all but
# them: read at offsets past 4 GiB, the bytes the fake's formula gives.
from=$((huge - 3 * 1024 * 1024 + 777))
truncate -s "$from" "$work/huge.part"
smb -U "$named" //127.0.0.1/Media -c "reget Big\\huge.bin $work/huge.part; allinfo Big\\huge.bin; ls Big\\huge.bin"
ok "smbclient reget"
[ "$(stat -c %s "$work/huge.part")" = "$huge" ] || fail "reget: $(stat -c %s "$work/huge.part") bytes, not $huge"
"$py" "$here/check_bytes.py" "$work/huge.part" "$from" "$huge" "$huge_id" || fail "reget: not the synthetic content"
has "attributes: RA (21)" "allinfo"
has "stream: [::\$DATA]" "allinfo"
grep -Eq '^  huge\.bin +[A-Z]* +5368709120  ' <<<"$out" || fail "ls: huge.bin is not 5368709120 bytes: $out"
lap "smbclient reget past 4 GiB"

# Signing required by the client: the fake signs and checks; one damaged
# signature, in a request or in a reply, ends the logon's use.
smb --option='client signing=required' -U "$named" //127.0.0.1/Media -c "ls Many\\*; get small.txt $work/small.signed"
ok "smbclient signing required"
same_names smbclient "signed ls Many"
cmp -s "$work/small.txt" "$work/small.signed" || fail "signed get small.txt: the bytes differ"
relay() { # MODE: smbclient signing required through sig_proxy.py
  local proxy_pid real=$port
  : >"$work/proxy.out"
  "$py" "$here/sig_proxy.py" "$real" "$1" >>"$work/proxy.out" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
  first_line "$work/proxy.out" "$proxy_pid"
  port=$line
  rm -f "$work/small.relayed"
  smb --option='client signing=required' -U "$named" //127.0.0.1/Media -c "get small.txt $work/small.relayed"
  port=$real
  stop_pid "$proxy_pid"
}
relay pass
ok "signing through the relay"
cmp -s "$work/small.txt" "$work/small.relayed" || fail "relayed get: the bytes differ"
for mode in request reply; do
  relay "$mode"
  [ "$rc" != 0 ] && [ ! -s "$work/small.relayed" ] || {
    fail "a damaged $mode signature went unnoticed (status $rc)"
    printf '%s\n' "$all" | head -8
  }
done

# A server that requires signing signs and checks without being asked.
stop_serve
serve --fault sign_required
smb -U "$named" //127.0.0.1/Media -c "get small.txt $work/small.required"
ok "signing required by the server"
cmp -s "$work/small.txt" "$work/small.required" || fail "get under required signing: the bytes differ"
relay request
[ "$rc" != 0 ] && [ ! -s "$work/small.relayed" ] || fail "the server took a damaged request signature"
stop_serve
serve
lap "smbclient signing"

smb -U "$user%wrong-password" //127.0.0.1/Media -c ls
[ "$rc" != 0 ] || fail "a wrong password logged on"
has "NT_STATUS_LOGON_FAILURE" "wrong password"

# The fake lets an anonymous logon in as a guest, to every tree.
smb -N -U% //127.0.0.1/Media -c "get small.txt $work/small.guest"
ok "smbclient guest"
cmp -s "$work/small.txt" "$work/small.guest" || fail "guest get small.txt: the bytes differ"
lap "smbclient refused and guest logons"

# A read-only server: every write smbclient tries is refused with
# ACCESS_DENIED, which smbclient names in its own words, and nothing of
# the tree changes.
smb -U "$named" //127.0.0.1/Media -c "put $work/small.txt up.txt; mkdir newdir; rm small.txt; rmdir Many; rename small.txt moved.txt; ls small.txt"
for said in "opening remote file \\up.txt" "making remote directory \\newdir" \
  "deleting remote file \\small.txt" "removing remote directory file \\Many" \
  "renaming files \\small.txt -> \\moved.txt"; do
  has "NT_STATUS_ACCESS_DENIED $said" "smbclient write"
done
grep -Eq '^  small\.txt +[A-Z]* +[0-9]+  ' <<<"$out" || fail "small.txt is gone after the refused writes: $out"
lap "smbclient writes refused"

# ---- impacket ------------------------------------------------------------------
mkdir -p "$work/imp"
out=$(timeout 120 "$py" "$here/impacket_smb1.py" "$port" "$user" "$pw" "$work/imp" \
  shares "use Media" "cd Many" ls "cd .." "get small.txt" 2>"$work/imp.err")
rc=$?
all="$out"$'\n'$(cat "$work/imp.err")
ok "impacket"
has "dialect NT LM 0.12" "impacket's dialect"
grep -qx 'Media' <<<"$out" || fail "impacket shares: no Media: $out"
grep -qx 'IPC\$' <<<"$out" || fail "impacket shares: no IPC\$"
same_names impacket "impacket ls Many"
cmp -s "$work/small.txt" "$work/imp/small.txt" || fail "impacket get small.txt: the bytes differ"
lap "impacket shares, ls, get"

stop_serve
[ "$fails" = 0 ] || die "$fails check(s) failed"
echo "judges_test: all passed"
