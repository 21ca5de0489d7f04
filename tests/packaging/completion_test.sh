#!/usr/bin/env bash
# The bash completion as bash runs it: the script is sourced in a fresh
# bash, COMP_WORDS and COMP_CWORD are set as readline sets them, and the
# replies of the completion function are compared with each case's. Runs
# once on plain bash and once more with bash-completion's library loaded
# (when installed), whose _init_completion the script then uses.
# Usage: completion_test.sh SCRIPT
set -euo pipefail
script=$1
tmp=$(mktemp -d /tmp/vhb-compl-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/tree.json" "$tmp/pass.txt"

# words (the last one is the word being completed) | the replies, sorted
cases=(
  "vhsmb1c g|get"
  "vhsmb1c s|selftest serve session shares stat"
  "vhsmb1c --signing |default required supported"
  "vhsmb1c ls smb://h/s --signing s|supported"
  "vhsmb1c --sig|--signing"
  "vhsmb1c --no|--no-reconnect --no-spnego"
  "vhsmb1c -U alice -p 445 g|get"
  "vhsmb1c -A $tmp/tr|$tmp/tree.json"
  "vhsmb1c ls --j|--json"
  "vhsmb1c get --j|--jobs"
  "vhsmb1c get -j |1 2 3 4 5 6 7 8"
  "vhsmb1c --signing required get --con|--continue"
  "vhsmb1c cat smb://h/s/f --o|--offset"
  "vhsmb1c serve $tmp/tree.json --fault no_|no_extsec no_ipc no_path_info no_signing"
  "vhsmb1c serve $tmp/tree.json --m|--max-connections"
  "vhsmb1c serve $tmp/tree.json --s|"
  "vhsmb1c serve $tmp/tree.json -|--fault --help --idle-timeout --listen --max-connections --port --trace"
  "vhsmb1c help s|selftest serve session shares stat"
  "vhsmb1c --fake $tmp/tr|$tmp/tree.json"
  "vhsmb1c --password-file $tmp/pa|$tmp/pass.txt"
  "vhsmb1c --timeout 5 --fake $tmp/tree.json l|ls"
  "vhsmb1c get -j 4 smb://h/s/f $tmp/tr|$tmp/tree.json"
  "vhsmb1c get -j 4 $tmp/tr|"
  "vhsmb1c --timeout |"
)

complete_words() { # library-or-empty words...
  local lib=$1
  shift
  bash --norc --noprofile -c '
    [ -n "$1" ] && source "$1"
    source "$2"
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _vhsmb1c vhsmb1c "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$lib" "$script" "$@"
}

libs=("")
[ -f /usr/share/bash-completion/bash_completion ] && libs+=(/usr/share/bash-completion/bash_completion)
fails=0 n=0
for lib in "${libs[@]}"; do
  for c in "${cases[@]}"; do
    line=${c%%|*} want=${c#*|}
    read -r -a words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    got=$(complete_words "$lib" "${words[@]}" | paste -sd ' ')
    n=$((n + 1))
    if [ "$got" != "$want" ]; then
      echo "FAIL${lib:+ (with bash-completion)}: '$line' completes to '$got', not '$want'"
      fails=$((fails + 1))
    fi
  done
done
# A file name with a blank is one reply, not two.
touch "$tmp/my tree.json"
for lib in "${libs[@]}"; do
  got=$(complete_words "$lib" vhsmb1c --fake "$tmp/my")
  n=$((n + 1))
  [ "$got" = "$tmp/my tree.json" ] || {
    echo "FAIL: a file name with a blank completes to '$got'"
    fails=$((fails + 1))
  }
done
echo "$n completions checked, $fails failed"
[ "$fails" -eq 0 ]
