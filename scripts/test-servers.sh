# Sourced by the scripts that start private test servers (after
# scripts/procs.sh, with a `die` of their own): the [global] section of an
# NT1-only smbd on 127.0.0.1 whose every state folder lies under one
# temporary folder, the start of such an smbd on a free port, and the start
# of impacket's SMB1 server likewise.
# Usage: samba_global_conf DIR PORT SIGNING [RAW] > smb.conf
# RAW is "raw NTLMv2 auth": no (Samba's default, which refuses a logon
# without extended security) unless yes is given.
samba_global_conf() {
  local d=$1 port=$2 sign=$3 raw=${4:-no}
  cat <<EOF
[global]
smb ports = $port
interfaces = 127.0.0.1
bind interfaces only = yes
server role = standalone server
server min protocol = NT1
server max protocol = NT1
ntlm auth = ntlmv2-only
raw NTLMv2 auth = $raw
server signing = $sign
private dir = $d/private
lock directory = $d/lock
state directory = $d/state
cache directory = $d/cache
pid directory = $d/pid
ncalrpc dir = $d/ncalrpc
log file = $d/log.smbd
log level = 0
max log size = 0
passdb backend = tdbsam:$d/passdb.tdb
usershare max shares = 0
load printers = no
printing = bsd
printcap name = /dev/null
disable spoolss = yes
map to guest = Bad User
EOF
}

# Records the server just started in the background ($!) in `pids` and
# waits until it listens on 127.0.0.1:PORT: 0 with srv_pid and srv_port set,
# or 1 when it exited (a lost bind race at worst: worth another port). A
# time-out is not worth another port: it dies with the tail of LOGS.
# Usage: server_up PORT NAME LOGS
server_up() {
  local port=$1 rc=0
  srv_pid=$!
  pids+=("$srv_pid")
  wait_listening "$srv_pid" "$port" || rc=$?
  if [ "$rc" = 0 ]; then
    srv_port=$port
    return 0
  fi
  stop_group "$srv_pid"
  # shellcheck disable=SC2086 # LOGS is a list of files
  [ "$rc" = 1 ] || die "$2 did not listen on 127.0.0.1:$port: $(tail -c 1500 $3 2>/dev/null)"
  return 1
}

# Starts smbd with its state under DIR, "server signing" SIGNING and the
# share sections SECTIONS, the account USER with password PW, "raw NTLMv2
# auth" RAW (default no), on a free port (a lost bind race is tried again).
# Sets srv_pid and srv_port; the pid is added to `pids`.
# Usage: samba_start DIR SIGNING SECTIONS USER PW [RAW]
samba_start() {
  local d=$1 sign=$2 sections=$3 user=$4 pw=$5 raw=${6:-no} try port
  mkdir -p "$d"/{lock,state,cache,pid,ncalrpc}
  mkdir -p -m 700 "$d/private"
  for try in 1 2 3 4 5; do
    port=$(free_port)
    {
      samba_global_conf "$d" "$port" "$sign" "$raw"
      printf '\n%s\n' "$sections"
    } >"$d/smb.conf"
    if [ "$try" = 1 ]; then
      printf '%s\n%s\n' "$pw" "$pw" | smbpasswd -c "$d/smb.conf" -s -a "$user" >"$d/smbpasswd.out" 2>&1 ||
        die "smbpasswd failed: $(cat "$d/smbpasswd.out")"
    fi
    samba_launch "$d"
    server_up "$port" smbd "$d/smbd.out $d/log.smbd" && return 0
  done
  die "smbd could not bind a loopback port: $(tail -c 1500 "$d/smbd.out" 2>/dev/null)"
}

# Starts smbd in the background with the configuration DIR/smb.conf; $! is
# smbd itself (the caller is no process group leader, so setsid execs smbd
# in place, and smbd leads a group of its own).
samba_launch() {
  setsid smbd --foreground --no-process-group -l "$1" --configfile="$1/smb.conf" \
    </dev/null >>"$1/smbd.out" 2>&1 &
}

# Kills the smbd that samba_start left in srv_pid, its whole group at once
# (as a server that crashed or lost power: a worker blocked on a client
# that reads nothing would outlast a TERM), and starts it again with its
# state in DIR, the same configuration and the same port srv_port, tried
# again a few times while the port is not free yet. Sets srv_pid; the new
# pid is added to `pids`.
samba_restart() {
  local d=$1 try
  stop_group "$srv_pid" KILL
  for try in 1 2 3 4 5; do
    samba_launch "$d"
    server_up "$srv_port" smbd "$d/smbd.out $d/log.smbd" && return 0
    sleep 0.2
  done
  die "smbd could not listen on 127.0.0.1:$srv_port again: $(tail -c 1500 "$d/smbd.out" 2>/dev/null)"
}

# Starts impacket's smbserver.py (python3-impacket's example) serving FOLDER
# as SHARE with the comment COMMENT to the account USER/PW, with its log in
# DIR, on a free port. Sets srv_pid and srv_port; the pid is added to `pids`.
impacket_start() {
  local d=$1 share=$2 folder=$3 user=$4 pw=$5 comment=$6 try port
  local py=${py:-/usr/bin/python3}
  local server=/usr/share/doc/python3-impacket/examples/smbserver.py
  [ -r "$server" ] || die "impacket missing (scripts/setup.sh installs python3-impacket)"
  for try in 1 2 3 4 5; do
    port=$(free_port)
    setsid "$py" -u "$server" -ip 127.0.0.1 -port "$port" -username "$user" -password "$pw" \
      -comment "$comment" "$share" "$folder" </dev/null >>"$d/impacket.log" 2>&1 &
    server_up "$port" smbserver.py "$d/impacket.log" && return 0
  done
  die "smbserver.py could not bind a loopback port: $(tail -c 1500 "$d/impacket.log")"
}
