# bash completion for vhsmb1c: the commands, the tool's options and each
# command's, the values of --signing and serve's --fault, and file names
# where an option or a command takes a file. Installed as
# share/bash-completion/completions/vhsmb1c, where bash-completion loads it
# the first time vhsmb1c is completed.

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
    --signing --reconnect --no-reconnect --trace"
  # The options that take the next word as their value.
  local valued=" --fake --domain --password-file --timeout --deadline --signing --reconnect
    -j --jobs --offset --length --listen --port --max-connections --idle-timeout --fault "

  # The values an option takes.
  case $prev in
    --signing)
      COMPREPLY=($(compgen -W "default supported required" -- "$cur"))
      return
      ;;
    --fault)
      COMPREPLY=($(compgen -W "sign_required no_signing refuse_nt1 garbage logon_fail drop_after
        no_ipc no_extsec no_path_info page" -- "$cur"))
      return
      ;;
    --fake | --password-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    -j | --jobs)
      COMPREPLY=($(compgen -W "1 2 3 4 5 6 7 8" -- "$cur"))
      return
      ;;
    --listen)
      COMPREPLY=($(compgen -W "127.0.0.1 [::1]" -- "$cur"))
      return
      ;;
    --domain | --timeout | --deadline | --reconnect | --offset | --length | --port | \
      --max-connections | --idle-timeout)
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
      COMPREPLY=($(compgen -W "$tool_opts" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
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
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$own ${tool_opts/--version/}" -- "$cur"))
    return
  fi
  case $command in
    demo | serve) COMPREPLY=($(compgen -f -- "$cur")) ;;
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
      if ((n >= 1)); then COMPREPLY=($(compgen -f -- "$cur")); fi
      ;;
    *) ;;
  esac
}
complete -F _vhsmb1c vhsmb1c
