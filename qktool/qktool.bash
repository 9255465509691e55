# bash completion for qktool. The commands and their options are read from
# qktool's own help texts, so they never disagree with the program.

# The command words of "qktool help", one command a line ("rsa sign").
_qktool_commands() {
  "$1" help 2>/dev/null | sed -n '/^Commands:/,/^$/{/^  [a-z]/{s/^  //;s/  .*//;s/ [^a-z].*//;p}}'
}

# The options of a command, each as NAME or NAME=VALUE, short and long
# forms alike, from the Options section of its help ("-i, --input FILE").
_qktool_options() {
  "$1" $2 --help 2>/dev/null | awk '
    /^Options:/ {on = 1; next}
    on && /^$/ {exit}
    on && /^ +-/ {
      sub(/^ +/, ""); sub(/  .*/, "")
      value = ""
      if (match($0, / [^ ,-][^ ]*$/)) { value = substr($0, RSTART + 1); $0 = substr($0, 1, RSTART - 1) }
      n = split($0, names, /, /)
      for (k = 1; k <= n; k++) print (value == "" ? names[k] : names[k] "=" value)
    }'
}

_qktool() {
  local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()

  # The words typed so far that are not options or their values.
  local -a typed=()
  local i w
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    case $w in
      --pid|--serial|--token|--pin-file|--new-pin-file) ((i++)) ;;
      -*) ;;
      *) typed+=("$w") ;;
    esac
  done

  local commands command= c
  commands=$(_qktool_commands "$tool")
  while read -r c; do
    [ -n "$c" ] || continue
    [ "${typed[*]:0:$(wc -w <<<"$c")}" = "$c" ] && command=$c
  done <<<"$commands"

  if [ -z "$command" ]; then
    if [[ $cur != -* ]]; then
      local level=${#typed[@]} choices
      choices=$(awk -v n="$((level + 1))" -v have="${typed[*]}" '
        { prefix = ""; for (k = 1; k < n; k++) prefix = prefix (k > 1 ? " " : "") $k
          if (prefix == have && NF >= n) print $n }' <<<"$commands" | sort -u)
      [ "$level" -eq 0 ] && choices="$choices help"
      COMPREPLY=($(compgen -W "$choices" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "--pid --serial --token --pin-file --new-pin-file --help --version" -- "$cur"))
    fi
    return
  fi

  local options opt value=
  options=$(_qktool_options "$tool" "$command")
  for opt in $options; do
    [ "${opt%%=*}" = "$prev" ] && [ "$opt" != "${opt#*=}" ] && value=${opt#*=}
  done
  if [ -n "$value" ]; then
    case $value in
      FILE) COMPREPLY=($(compgen -f -- "$cur")) ;;
      *'|'*) COMPREPLY=($(compgen -W "${value//|/ }" -- "$cur")) ;;
    esac
    return
  fi
  if [[ $cur == -* ]]; then
    local names=
    for opt in $options; do names="$names ${opt%%=*}"; done
    COMPREPLY=($(compgen -W "$names" -- "$cur"))
  fi
}
complete -o default -F _qktool qktool
