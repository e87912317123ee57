# Bash completion for ombrixctl: options, commands, parameter names and
# their choices, saved setup names, ports and files.
#
# The lists below follow the command table (cli/CommandLine.cpp) and the
# parameter table (model/Parameters.cpp); cli/Completion_test.cpp checks
# that they still do.

_ombrixctl_commands="ports info get set apply setup fpga watch diagram help"
_ombrixctl_setup_commands="save list show delete"
_ombrixctl_options="--port --device --output --from --to --json --quiet --panel --version --help"
_ombrixctl_ports="COM1 COM2 COM3 COM4 USB1 USB2 USB3 USB4"
_ombrixctl_parameters="period1 enable1 period2 enable2 dead1 external1 dead2 external2
  delayA durationA outputA sourceA delayB durationB outputB sourceB delayC durationC outputC sourceC
  delayD durationD outputD sourceD delayE durationE outputE sourceE"
_ombrixctl_sources="off gen1 gen2 ext1-rise ext1-fall ext2-rise ext2-fall"
_ombrixctl_outputs="pulse-high pulse-low level-high level-low"
_ombrixctl_switches="on off"

# The names of the saved setups.
_ombrixctl_setups() {
  local folder=$HOME/.config/Ombrix/setups file
  [[ $XDG_CONFIG_HOME == /* ]] && folder=$XDG_CONFIG_HOME/Ombrix/setups
  for file in "$folder"/*.ini; do
    [[ -f $file ]] || continue
    file=${file##*/}
    printf '%s\n' "${file%.ini}"
  done
}

# Adds the words of $1 that begin with $2 to COMPREPLY.
_ombrixctl_add() {
  local word
  for word in $1; do
    [[ $word == "$2"* ]] && COMPREPLY+=("$word")
  done
}

_ombrixctl() {
  COMPREPLY=()
  # Bash splits NAME=VALUE at the "=" (COMP_WORDBREAKS); put the pieces
  # together again so that each word is what ombrixctl will see.
  local -a words=()
  local i piece
  for ((i = 0; i <= COMP_CWORD; i++)); do
    piece=${COMP_WORDS[i]}
    if ((i > 1)) && [[ $piece == "=" || ${words[-1]} == *= ]]; then
      words[-1]+=$piece
    else
      words+=("$piece")
    fi
  done
  local cur=${words[-1]} prev=""
  ((${#words[@]} > 1)) && prev=${words[-2]}

  case $prev in
    --from | --to)
      # A time: nothing to offer.
      return
      ;;
    --port)
      _ombrixctl_add "$_ombrixctl_ports" "$cur"
      return
      ;;
    --device | --output | -o)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    _ombrixctl_add "$_ombrixctl_options" "$cur"
    return
  fi

  # The words after the options: the command and its arguments so far.
  local -a args=()
  for ((i = 1; i < ${#words[@]} - 1; i++)); do
    case ${words[i]} in
      --port | --device | --output | -o | --from | --to) ((i++)) ;;
      -*) ;;
      *) args+=("${words[i]}") ;;
    esac
  done

  if ((${#args[@]} == 0)); then
    _ombrixctl_add "$_ombrixctl_commands" "$cur"
    return
  fi
  case ${args[0]} in
    get)
      _ombrixctl_add "$_ombrixctl_parameters" "$cur"
      ;;
    set)
      if [[ $cur == *=* ]]; then
        local name=${cur%%=*} value=${cur#*=} choices=""
        case ${name,,} in
          source[a-e]) choices=$_ombrixctl_sources ;;
          output[a-e]) choices=$_ombrixctl_outputs ;;
          enable[12] | external[12]) choices=$_ombrixctl_switches ;;
        esac
        # What bash replaces is the part after the last "=" when it split
        # the word there, else the whole word.
        if [[ $COMP_WORDBREAKS == *=* ]]; then
          _ombrixctl_add "$choices" "$value"
        else
          local choice
          for choice in $choices; do
            [[ $choice == "$value"* ]] && COMPREPLY+=("$name=$choice")
          done
        fi
      else
        local parameter
        for parameter in $_ombrixctl_parameters; do
          [[ $parameter == "$cur"* ]] && COMPREPLY+=("$parameter=")
        done
        compopt -o nospace 2>/dev/null
      fi
      ;;
    apply | diagram)
      ((${#args[@]} == 1)) && COMPREPLY=($(compgen -f -- "$cur") $(compgen -W "$(_ombrixctl_setups)" -- "$cur"))
      ;;
    fpga)
      ((${#args[@]} == 1)) && COMPREPLY=($(compgen -f -- "$cur"))
      ;;
    setup)
      if ((${#args[@]} == 1)); then
        _ombrixctl_add "$_ombrixctl_setup_commands" "$cur"
      elif ((${#args[@]} == 2)); then
        case ${args[1]} in
          show | delete | save) _ombrixctl_add "$(_ombrixctl_setups)" "$cur" ;;
        esac
      elif ((${#args[@]} == 3)) && [[ ${args[1]} == save ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    help)
      if ((${#args[@]} == 1)); then
        _ombrixctl_add "$_ombrixctl_commands" "$cur"
      elif ((${#args[@]} == 2)) && [[ ${args[1]} == setup ]]; then
        _ombrixctl_add "$_ombrixctl_setup_commands" "$cur"
      fi
      ;;
  esac
}

complete -F _ombrixctl ombrixctl
