# bash completion for vhsmb1c: the commands, the tool's options and each
# command's, the values of --signing and serve's --fault, and file names
# where an option or a command takes a file. Installed as
# share/bash-completion/completions/vhsmb1c, where bash-completion loads it
# the first time vhsmb1c is completed.

# The words of compgen ARGS that start with the word being completed, one
# reply each (a file name with blanks stays whole).
_vhsmb1c_reply() {
  mapfile -t COMPREPLY < <(compgen "$@" -- "$cur")
}

_vhsmb1c() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null 2>&1; then
    _init_completion -n =: || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  local commands="version selftest demo session shares ls stat cat get serve help"
  local tool_opts="--help --version --fake --domain --password-file --timeout --deadline
    --signing --reconnect --no-reconnect --no-spnego --trace -U -A -N -p -L"
  # The options that take the next word as their value.
  local valued=" --fake --domain --password-file --timeout --deadline --signing --reconnect
    -U -A -p -L -j --jobs --offset --length --listen --port --max-connections --idle-timeout --fault "

  # The values an option takes.
  case $prev in
    --signing)
      _vhsmb1c_reply -W "default supported required"
      return
      ;;
    --fault)
      _vhsmb1c_reply -W "sign_required no_signing refuse_nt1 garbage logon_fail drop_after
        no_ipc no_extsec no_path_info page"
      return
      ;;
    --fake | --password-file | -A)
      _vhsmb1c_reply -f
      return
      ;;
    -j | --jobs)
      _vhsmb1c_reply -W "1 2 3 4 5 6 7 8"
      return
      ;;
    --listen)
      _vhsmb1c_reply -W "127.0.0.1 [::1]"
      return
      ;;
    --domain | --timeout | --deadline | --reconnect | --offset | --length | --port | \
      --max-connections | --idle-timeout | -U | -p | -L)
      return
      ;;
  esac

  # The command: the first word that is neither an option nor its value.
  local i command=""
  for ((i = 1; i < cword; i++)); do
    if [[ $valued == *" ${words[i]} "* ]]; then
      ((i++))
    elif [[ ${words[i]} != -* ]]; then
      command=${words[i]}
      break
    fi
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      _vhsmb1c_reply -W "$tool_opts"
    else
      _vhsmb1c_reply -W "$commands"
    fi
    return
  fi

  local own=""
  case $command in
    ls) own="-a -h --json" ;;
    cat) own="--offset --length" ;;
    get) own="-r -a -j --jobs --continue" ;;
    serve) own="--listen --port --max-connections --idle-timeout --fault" ;;
    help)
      _vhsmb1c_reply -W "$commands"
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    # serve takes none of the options of a connecting command.
    if [[ $command == serve ]]; then
      _vhsmb1c_reply -W "$own --trace --help"
    else
      _vhsmb1c_reply -W "$own ${tool_opts/--version/}"
    fi
    return
  fi
  case $command in
    demo | serve) _vhsmb1c_reply -f ;;
    get)
      # The URL first, then a local destination.
      local n=0
      for ((i = i + 1; i < cword; i++)); do
        if [[ $valued == *" ${words[i]} "* ]]; then
          ((i++))
        elif [[ ${words[i]} != -* ]]; then
          ((n++))
        fi
      done
      if ((n >= 1)); then _vhsmb1c_reply -f; fi
      ;;
    *) ;;
  esac
}
complete -F _vhsmb1c vhsmb1c
