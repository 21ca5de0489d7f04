#!/usr/bin/env bash
# Streamed listings against a private Samba (signing auto) through
# bench_delay_proxy at 0 and 5 ms one way: for folders of 20000 and 50000
# files, the time to the first 50 entries and to the whole folder, through
# the folder backend (bench_backend_pages: after its open, pages of 50), the
# tool's `ls` and `smbclient -c ls` (both from the command's start, the
# first 50 being the 50th line printed). Medians of the runs.
#
# Usage: bash bench/list_stream.sh   (as root, after a default build)
#   BENCH_RUNS   timed runs per client and case (default 5)
#   BENCH_TOOL   the tool to time (default: this build's), e.g. an older one
#   BENCH_PAGES  bench_backend_pages built against the library to time
set -euo pipefail
export LC_ALL=C

name=list_stream
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
tool=${BENCH_TOOL:-$tool}
pages=${BENCH_PAGES:-$top/build/default/bench/bench_backend_pages}
runs=${BENCH_RUNS:-5}
sizes=(20000 50000)
delays=(0 5)
limit=600 # seconds any single client run may take

[ -x "$pages" ] || die "build first: cmake --preset default && cmake --build --preset default"
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "BENCH_RUNS must be a positive integer, not '$runs'"
bench_setup python3 bc # work, share, pids, tags; stops what they record on exit

for n in "${sizes[@]}"; do
  mkdir -p "$share/f$n"
  python3 -c '
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.close(os.open(os.path.join(d, "f%05d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644))
' "$share/f$n" "$n"
done
chmod -R a+rX "$share"

start_samba auto
for ms in "${delays[@]}"; do start_proxy "$ms"; done

# "first whole" seconds of a command printing one entry a line: when its
# 50th line came and when it ended, from its start.
lines_timed() {
  timeout "$limit" python3 -c '
import subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
n, first = 0, None
for line in p.stdout:
    n += 1
    if n == 50:
        first = time.monotonic() - t0
rc = p.wait()
whole = time.monotonic() - t0
if rc != 0 or first is None:
    sys.exit("run failed: status %d, %d lines" % (rc, n))
print("%.6f %.6f" % (first, whole))
' "$@"
}

printf '| folder | delay | backend first 50 s | backend whole s | ls first 50 s | ls whole s | smbclient first 50 s | smbclient whole s |\n'
printf '|-------:|------:|---:|---:|---:|---:|---:|---:|\n'
for n in "${sizes[@]}"; do
  for ms in "${delays[@]}"; do
    port=${proxy_port[$ms]}
    : >"$work/bf" && : >"$work/bw" && : >"$work/lf" && : >"$work/lw" && : >"$work/sf" && : >"$work/sw"
    for ((r = 1; r <= runs; r++)); do
      read -r _ bf bw cnt < <(timeout "$limit" "$pages" 127.0.0.1 "$port" "$user" "$pw" share "f$n" 50)
      [ "$cnt" = "$n" ] || die "the backend listed $cnt of $n entries"
      echo "$bf / 1000" | bc -l >>"$work/bf"
      echo "$bw / 1000" | bc -l >>"$work/bw"
      read -r lf lw < <(lines_timed "$tool" ls "smb://$user@127.0.0.1:$port/share/f$n")
      echo "$lf" >>"$work/lf"
      echo "$lw" >>"$work/lw"
      smbc "$port" -c "cd f$n; ls"
      read -r sf sw < <(lines_timed "${cmd[@]}")
      echo "$sf" >>"$work/sf"
      echo "$sw" >>"$work/sw"
    done
    printf '| %d | %d ms |' "$n" "$ms"
    for k in bf bw lf lw sf sw; do printf ' %.3f |' "$(median "$work/$k")"; done
    printf '\n'
    note "folder of $n at $ms ms done"
  done
done
