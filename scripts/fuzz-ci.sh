#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs every fuzz
# target for a bounded time from its seed corpus, a few at a time. Each run
# starts from a fresh working corpus in a temporary folder (the seeds are only
# read), with leak detection on and limits on input size, time per input and
# memory. Any crash, leak, time-out, out-of-memory or sanitizer report fails
# the script, naming the target and keeping its log and the input that broke
# it. Prints per target the executions and the coverage libFuzzer reached.
#
#   FUZZ_SECONDS  seconds per target (default 20)
#   FUZZ_JOBS     targets run at once (default 4)
#   FUZZ_TARGETS  space-separated subset of targets (default: all)
#   FUZZ_KEEP     1 keeps the working folder even when every run passes
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh --fuzz

seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-4}
[[ $seconds =~ ^[0-9]+$ && $seconds -ge 1 ]] || { echo "fuzz-ci: FUZZ_SECONDS must be a positive number" >&2; exit 2; }
[[ $jobs =~ ^[0-9]+$ && $jobs -ge 1 ]] || { echo "fuzz-ci: FUZZ_JOBS must be a positive number" >&2; exit 2; }

echo "== fuzz build =="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
bin=$root/build/fuzz/fuzz

# The targets as CMake knows them (one ctest entry "fuzz.<name>" each).
mapfile -t all < <(ctest --preset fuzz -N | sed -n 's/^ *Test *#[0-9]*: fuzz\.//p')
((${#all[@]})) || { echo "fuzz-ci: no fuzz targets found" >&2; exit 1; }
if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
  for t in "${targets[@]}"; do
    [[ " ${all[*]} " == *" $t "* ]] || { echo "fuzz-ci: unknown target $t" >&2; exit 2; }
  done
else
  targets=("${all[@]}")
fi

# Largest input per target: whole search pages, 64 KiB READ replies and
# share lists for the wire targets, a few KiB for texts and tokens.
max_len_of() {
  case $1 in
    client) echo 100000 ;;
    reply_decoders | find_parse | srvsvc_parse | rpc_join | nbss_stream | fake_session | tunnel_reply) echo 70000 ;;
    fake_frame | fake_load) echo 16384 ;;
    adapters | canned | b64dec | ntlm_* | spnego_*) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vhsmb1c-fuzz.XXXXXX")
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:handle_abort=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Each run is bounded twice: libFuzzer stops itself after FUZZ_SECONDS, and
# timeout(1) ends a run that overstays that by two minutes (a hang outside an
# input). Runs are tracked by process id; an interrupted script stops them.
declare -A target_of=() rc_of=()
stop_runs() {
  local p
  for p in "${!target_of[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap 'stop_runs; exit 130' INT TERM
launch() {
  local t=$1 d=$work/$1
  mkdir -p "$d/corpus"
  timeout -k 10 $((seconds + 120)) "$bin/fuzz_$t" -max_total_time="$seconds" \
    -max_len="$(max_len_of "$t")" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
    -print_final_stats=1 -artifact_prefix="$d/" "$d/corpus" "$root/fuzz/corpus/$t" \
    >"$d/log" 2>&1 &
  target_of[$!]=$t
}
reap() {
  local p= rc=0
  wait -n -p p "${!target_of[@]}" || rc=$?
  rc_of[${target_of[$p]}]=$rc
  unset "target_of[$p]"
}

echo "== fuzz runs: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time =="
start=$SECONDS
for t in "${targets[@]}"; do
  [[ -d fuzz/corpus/$t ]] || { echo "fuzz-ci: fuzz/corpus/$t is missing" >&2; stop_runs; exit 1; }
  while ((${#target_of[@]} >= jobs)); do reap; done
  launch "$t"
done
while ((${#target_of[@]})); do reap; done
trap - INT TERM

# A report of a sanitizer or a broken property counts even if the process
# somehow exited 0.
report='ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|fuzz property broken|SUMMARY: '
failed=()
printf '%-16s %12s %7s %8s  %s\n' target executions cov ft result
for t in "${targets[@]}"; do
  d=$work/$t
  rc=${rc_of[$t]:-1}
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$d/log" | tail -n1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$d/log" | tail -n1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  result=ok
  if [[ $rc != 0 ]] || grep -qE "$report" "$d/log" || [[ -z $done_line ]]; then
    result="FAILED (exit $rc)"
    failed+=("$t")
  fi
  printf '%-16s %12s %7s %8s  %s\n' "$t" "${execs:--}" "${cov:--}" "${ft:--}" "$result"
done
echo "fuzz runs took $((SECONDS - start)) s"

if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    d=$work/$t
    echo
    echo "== fuzz target $t failed; its log ends: =="
    tail -n 40 "$d/log"
    for a in "$d"/crash-* "$d"/leak-* "$d"/timeout-* "$d"/oom-* "$d"/slow-unit-*; do
      [[ -e $a ]] && echo "input: $a (replay: $bin/fuzz_$t $a)"
    done
  done
  echo
  echo "fuzz-ci: failed: ${failed[*]} (logs and inputs kept under $work)" >&2
  exit 1
fi
if [[ ${FUZZ_KEEP:-0} == 1 ]]; then
  echo "working corpora kept under $work"
else
  rm -rf "$work"
fi
