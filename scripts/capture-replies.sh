#!/usr/bin/env bash
# Records the SMB1 replies real servers send to the library's CLI and keeps
# them as test fixtures in tests/fixtures/replies/: a private smbd (signing
# auto and mandatory, and one with raw NTLMv2 auth for the logon without
# extended security) and impacket's SMB1 server, all on 127.0.0.1 ports, all
# state in one temporary folder. Only replies are kept (request frames carry
# NTLM responses). Every process started here is stopped by its pid on exit.
#
# Usage: bash scripts/capture-replies.sh [OUTPUT_DIR]
#   VHSMB1C_CLI overrides the CLI (default build/default/cli/vhsmb1c).
set -euo pipefail
# shellcheck source=scripts/test-servers.sh
. "$(dirname "$0")/test-servers.sh"

top=$(cd "$(dirname "$0")/.." && pwd)
cli=${VHSMB1C_CLI:-$top/build/default/cli/vhsmb1c}
out=${1:-$top/tests/fixtures/replies}
py=/usr/bin/python3

# Test password of the private servers started here; nothing else knows it.
user=root
pw=vhb-Fixture-pw1
share=Media
many_samba=230 # two search pages
many_imp=100   # one page: impacket's FIND_NEXT2 pages are malformed

die() {
  echo "capture-replies: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "smbd and smbpasswd -a root need root"
[ -x "$cli" ] || die "no CLI at $cli (build first: cmake --preset default && cmake --build --preset default)"
for p in smbd smbpasswd smbclient; do
  command -v "$p" >/dev/null || die "$p missing (scripts/setup.sh installs it)"
done

# shellcheck source=scripts/procs.sh
. "$top/scripts/procs.sh"
scratch_setup capture

# ---- share content -------------------------------------------------------

# $1: folder, $2: number of files in "many".
make_tree() {
  mkdir -p "$1/many" "$1/empty" "$1/Médiathèque"
  "$py" -c 'import sys; sys.stdout.buffer.write(bytes((i * 37 + 11) & 255 for i in range(100)))' \
    >"$1/small.bin"
  local i
  for ((i = 0; i < $2; i++)); do printf 'file %03d\n' "$i" >"$(printf '%s/many/f%03d.txt' "$1" "$i")"; done
  printf 'clip\n' >"$1/Médiathèque/clip.txt"
  chmod -R a+rX "$1"
}

# ---- servers --------------------------------------------------------------

srv_pid=
srv_port=

# $1: folder, $2: "server signing" value, $3: "raw NTLMv2 auth" (default
# no). Sets srv_pid and srv_port.
start_samba() {
  local d=$1 sign=$2
  make_tree "$d/share" "$many_samba"
  tags+=("--configfile=$d/smb.conf")
  samba_start "$d" "$sign" "[$share]
path = $d/share
comment = fixture share
read only = yes
guest ok = no" "$user" "$pw" "${3:-no}"
}

# $1: folder. Sets srv_pid and srv_port.
start_impacket() {
  make_tree "$1/share" "$many_imp"
  impacket_start "$1" "$share" "$1/share" "$user" "$pw" "fixture share"
}

# ---- captures --------------------------------------------------------------

cap=$work/replies
mkdir -p "$cap"

# One CLI run: $1 server label, $2 case, $3 expected exit code, $4 command
# (ls prints its JSON), $5 URL path after host:port, then the tool's own
# options. Output goes to $work/<label>-<case>.out.
capture() {
  local label=$1 name=$2 want=$3 cmd=$4 path=$5 rc=0
  local dump=$cap/$label-$name.dump o=$work/$label-$name args=()
  shift 5
  [ "$cmd" = ls ] && args=(--json)
  rm -f "$dump"
  VHSMB1C_PASSWORD=$pw VHSMB1C_DUMPREP=$dump timeout 60 \
    "$cli" "$@" "$cmd" "${args[@]}" "smb://$user@127.0.0.1:$srv_port$path" >"$o.out" 2>"$o.err" || rc=$?
  [ "$rc" = "$want" ] || die "$label $name: exit $rc, expected $want: $(head -c 600 "$o.err")"
  [ -s "$dump" ] || die "$label $name: no replies recorded"
}

# Checks what the CLI printed, so a fixture records the intended exchange.
expect_out() {
  grep -qF -- "$2" "$work/$1.out" || die "$1: output lacks '$2': $(head -c 600 "$work/$1.out")"
}
expect_err() {
  grep -qF -- "$2" "$work/$1.err" || die "$1: error text lacks '$2': $(cat "$work/$1.err")"
}

# The cases every server answers; $1 label, $2 files in "many", $3 the
# server's folder, $4 the share name it answers to (impacket upper-cases its
# share names and matches TREE_CONNECT paths against that exactly).
run_cases() {
  local l=$1 m=$2 share=$4 n
  capture "$l" shares 0 shares /
  awk '{ print $1 }' "$work/$l-shares.out" | grep -qixF "$share" || die "$l shares: $share missing: $(cat "$work/$l-shares.out")"
  capture "$l" ls-root 0 ls "/$share"
  expect_out "$l-ls-root" '"small.bin"'
  expect_out "$l-ls-root" '"Médiathèque"'
  capture "$l" ls-many 0 ls "/$share/many"
  n=$(grep -o '"f[0-9][0-9][0-9]\.txt"' "$work/$l-ls-many.out" | sort -u | wc -l)
  [ "$n" = "$m" ] || die "$l ls-many: $n names listed, $m expected"
  capture "$l" ls-empty 0 ls "/$share/empty"
  capture "$l" ls-nonascii 0 ls "/$share/Médiathèque"
  expect_out "$l-ls-nonascii" '"clip.txt"'
  capture "$l" cat-small 0 cat "/$share/small.bin"
  cmp -s "$work/$l-cat-small.out" "$3/share/small.bin" || die "$l cat-small: bytes differ"
  capture "$l" cat-missing 1 cat "/$share/missing.bin"
  expect_err "$l-cat-missing" 'was not found'
  capture "$l" ls-missing 1 ls "/$share/nothere"
  expect_err "$l-ls-missing" 'was not found'
  capture "$l" stat-file 0 stat "/$share/small.bin"
  expect_out "$l-stat-file" 'size:     100'
  capture "$l" stat-folder 0 stat "/$share/many"
  expect_out "$l-stat-folder" 'type:     folder'
}

# A non-extended logon of another client: smbclient (told not to use
# SPNEGO) logs on through a relay that records the server's frames in the
# same format. $1: output dump.
relay_py=$work/relay.py
cat >"$relay_py" <<'EOF'
# One-connection TCP relay: 127.0.0.1:<any> -> 127.0.0.1:argv[1], appending
# every NBSS session message the server sends to argv[2]; writes its port to
# argv[3]. Gives up after 60 s.
import select, socket, sys, time
up_port, dump, port_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
with open(port_file + ".tmp", "w") as f:
    f.write(str(ls.getsockname()[1]))
import os
os.rename(port_file + ".tmp", port_file)
end = time.monotonic() + 60
ls.settimeout(30)
c, _ = ls.accept()
s = socket.create_connection(("127.0.0.1", up_port), timeout=30)
pending = b""
with open(dump, "ab") as out:
    while time.monotonic() < end:
        r, _, _ = select.select([c, s], [], [], 1)
        if c in r:
            b = c.recv(65536)
            if not b:
                break
            s.sendall(b)
        if s in r:
            b = s.recv(65536)
            if not b:
                break
            c.sendall(b)
            pending += b
            while len(pending) >= 4:
                n = int.from_bytes(pending[1:4], "big")
                if len(pending) < 4 + n:
                    break
                if pending[0] == 0:
                    out.write(pending[: 4 + n])
                pending = pending[4 + n :]
EOF

capture_nonext() {
  local dump=$1 rport="" rpid i rc=0 pf=$work/relay.port o=$work/nonext
  rm -f "$dump" "$pf"
  setsid "$py" "$relay_py" "$srv_port" "$dump" "$pf" </dev/null >"$o.relay" 2>&1 &
  rpid=$!
  pids+=("$rpid")
  for ((i = 0; i < 100; i++)); do
    [ -s "$pf" ] && break
    alive "$rpid" || die "relay exited: $(cat "$o.relay")"
    sleep 0.1
  done
  rport=$(cat "$pf" 2>/dev/null) || die "relay did not start"
  PASSWD=$pw timeout 60 smbclient -s /dev/null -p "$rport" \
    --option='client min protocol=NT1' --option='client max protocol=NT1' \
    --option='client use spnego=no' --option='client ntlmv2 auth=yes' \
    "//127.0.0.1/$share" -U "$user" -c 'ls' >"$o.out" 2>&1 || rc=$?
  [ "$rc" = 0 ] || die "smbclient non-extended logon failed ($rc): $(tail -c 800 "$o.out")"
  grep -qF small.bin "$o.out" || die "smbclient listing lacks small.bin: $(tail -c 800 "$o.out")"
  for ((i = 0; i < 100; i++)); do
    alive "$rpid" || break
    sleep 0.1
  done
  stop_group "$rpid"
  [ -s "$dump" ] || die "relay recorded nothing"
}

for sign in auto mandatory; do
  d=$work/samba-$sign
  start_samba "$d" "$sign"
  run_cases "samba-$sign" "$many_samba" "$d" "$share"
  if [ "$sign" = auto ]; then
    # Samba's default refuses the logon without extended security.
    capture samba-auto nonext-refused 1 ls "/$share" --no-spnego
    expect_err samba-auto-nonext-refused 'refused a logon without extended security'
  fi
  stop_group "$srv_pid"
  stop_tagged "--configfile=$d/smb.conf"
done

# With raw NTLMv2 auth (signing auto) Samba takes it: the library's logon
# without extended security, and smbclient's (the file keeps its name of
# the Samba it was first recorded from).
d=$work/samba-raw
start_samba "$d" auto yes
capture samba-raw nonext-ls-root 0 ls "/$share" --no-spnego
expect_out samba-raw-nonext-ls-root '"small.bin"'
capture samba-raw nonext-cat-small 0 cat "/$share/small.bin" --no-spnego
cmp -s "$work/samba-raw-nonext-cat-small.out" "$d/share/small.bin" || die "samba-raw nonext-cat-small: bytes differ"
capture_nonext "$cap/samba-auto-nonext-smbclient-ls.dump"
stop_group "$srv_pid"
stop_tagged "--configfile=$d/smb.conf"

d=$work/impacket
mkdir -p "$d"
start_impacket "$d"
run_cases impacket "$many_imp" "$d" "${share^^}"
stop_group "$srv_pid"

# The new set replaces the old one only once every case went as intended.
mkdir -p "$out"
rm -f "$out"/*.dump
for f in "$cap"/*.dump; do
  install -m 0644 "$f" "$out/"
done

# One line per file: the replies as command(status), in arrival order.
"$py" - "$out" <<'EOF'
import os, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if not name.endswith(".dump"):
        continue
    b = open(os.path.join(d, name), "rb").read()
    i, seq = 0, []
    while i + 4 <= len(b):
        n = int.from_bytes(b[i + 1 : i + 4], "big")
        m = b[i + 4 : i + 4 + n]
        i += 4 + n
        st = int.from_bytes(m[5:9], "little")
        seq.append("%02x" % m[4] + ("" if st == 0 else "(%08x)" % st))
    print("%-42s %6d  %s" % (name, len(b), " ".join(seq)))
EOF
