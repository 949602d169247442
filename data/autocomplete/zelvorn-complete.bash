# bash completion for zelvorn                              -*- shell-script -*-
#
# The candidates come from the program itself (`zelvorn __complete`), so
# every command, alias and option it has is completed, at any depth.

_zelvorn_program() {
    local prog=$1
    # shellcheck disable=SC2088  # a literal "~/" the user typed
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
    if [[ $prog == */* && -x $prog ]]; then
        printf '%s\n' "$prog"
    else
        printf '%s\n' zelvorn
    fi
}

_zelvorn() {
    local cur words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -n =: || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi

    local prog output
    prog=$(_zelvorn_program "${words[0]}")
    output=$("$prog" __complete bash -- "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return

    local mode=${output%%$'\n'*}
    local candidates=
    [[ $output == *$'\n'* ]] && candidates=${output#*$'\n'}
    COMPREPLY=()
    if [[ $mode == files ]]; then
        if declare -F _filedir >/dev/null 2>&1; then
            _filedir
        else
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return
    fi
    [[ -n $candidates ]] && mapfile -t COMPREPLY <<<"$candidates"
    # A candidate of the form --option=value replaces only what follows the
    # "=" when bash splits words there.
    if [[ $cur == *=* && $COMP_WORDBREAKS == *=* ]]; then
        local i
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#*=}
        done
    fi
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
}

complete -F _zelvorn zelvorn
