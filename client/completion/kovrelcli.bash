# bash completion for kovrelcli: the client itself computes the candidates
# (commands, options, sections, connection names, device paths).

_kovrelcli() {
    local program=${1:-kovrelcli}
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD}")
    # The client gives up on a silent daemon after 2 s and prints nothing when
    # it cannot reach it, so this never blocks the shell for long.
    mapfile -t COMPREPLY < <("$program" -q complete -- "${words[@]}" 2>/dev/null)
    # Paths: let readline quote them and mark directories.
    if [[ ${COMPREPLY[0]} == /* ]]; then
        compopt -o filenames 2>/dev/null
    fi
    return 0
}

complete -F _kovrelcli kovrelcli
