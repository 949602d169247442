#compdef zelvorn
# zsh completion for zelvorn
#
# The candidates come from the program itself (`zelvorn __complete`), so
# every command, alias and option it has is completed, at any depth. Works
# both sourced (after compinit) and as an autoloaded function on $fpath.

_zelvorn() {
    local prog=${words[1]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
    [[ $prog == */* && -x $prog ]] || prog=zelvorn

    local -a lines candidates descriptions
    lines=("${(@f)$("$prog" __complete zsh -- "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null)}")
    (( ${#lines} )) || return 1
    if [[ ${lines[1]} == files ]]; then
        _files
        return
    fi
    local line word
    for line in "${(@)lines[2,-1]}"; do
        [[ -n $line ]] || continue
        word=${line%%$'\t'*}
        candidates+=("$word")
        if [[ $line == *$'\t'* ]]; then
            descriptions+=("$word -- ${line#*$'\t'}")
        else
            descriptions+=("$word")
        fi
    done
    (( ${#candidates} )) || return 1
    compadd -l -d descriptions -a -- candidates
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _zelvorn "$@"
else
    compdef _zelvorn zelvorn
fi
