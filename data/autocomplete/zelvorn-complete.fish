# fish completion for zelvorn
#
# The candidates come from the program itself (`zelvorn __complete`), so
# every command, alias and option it has is completed, at any depth.

function __zelvorn_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l prog $words[1]
    if not string match -q -- '*/*' $prog; or not test -x $prog
        set prog zelvorn
    end
    set -l lines ($prog __complete fish -- $words[2..-1] $current 2>/dev/null)
    or return
    if test "$lines[1]" = files
        __fish_complete_path $current
        return
    end
    for line in $lines[2..-1]
        echo $line
    end
end

complete -c zelvorn -f -a '(__zelvorn_complete)'
