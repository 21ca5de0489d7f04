# Sourced by the scripts that start a private Samba: the [global] section of
# an NT1-only smbd on 127.0.0.1 whose every state folder lies under one
# temporary folder. Usage: samba_global_conf DIR PORT SIGNING > smb.conf
samba_global_conf() {
  local d=$1 port=$2 sign=$3
  cat <<EOF
[global]
smb ports = $port
interfaces = 127.0.0.1
bind interfaces only = yes
server role = standalone server
server min protocol = NT1
server max protocol = NT1
ntlm auth = ntlmv2-only
raw NTLMv2 auth = yes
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
