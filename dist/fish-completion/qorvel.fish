# fish completion for qorvel, as the bash one completes:
#
#   qorvel [-h|-?] list | check SERVICE | call SERVICE CODE [i32 INT | s16 STR | null |
#                                                            intent KEY=VALUE ...] ...
#
# Service names come from a live "qorvel list" (at most 3 seconds of it): with no service
# manager nothing is offered.

# The registered names. The list shows each as "INDEX<tab>NAME: [DESCRIPTOR]"; a name that
# holds ": [" itself cannot be told apart and is cut there.
function __qorvel_services
    set -l list qorvel list
    command -q timeout; and set list timeout 3 qorvel list
    $list 2>/dev/null | string match -r '^[0-9]+\t.*' | string replace -r '^[0-9]+\t' '' |
        string replace -r ': \[.*' ''
end

function __qorvel_complete
    # The words before the one being completed, qorvel first. Options come first; the first
    # other word is the command.
    set -l words (commandline -opc)
    set -l current (math (count $words) + 1)
    set -l at 2
    while test $at -lt $current; and string match -q -- '-*' $words[$at]
        set at (math $at + 1)
    end
    if test $at -eq $current
        if string match -q -- '-*' (commandline -ct)
            printf '%s\n' -h '-?'
        else
            printf '%s\n' list check call
        end
        return
    end
    set -l command $words[$at]
    set at (math $at + 1)
    contains -- $command check call; or return
    if test $at -eq $current
        __qorvel_services
        return
    end
    test $command = call; or return
    set at (math $at + 2) # the service, and the code (a number)
    test $at -le $current; or return
    # The typed arguments: each type word, then its value where it takes one.
    while test $at -lt $current
        switch $words[$at]
            case i32 s16
                set at (math $at + 2)
            case null
                set at (math $at + 1)
            case intent
                # Every argument after intent is one of its pairs.
                string match -q -- '*=*' (commandline -ct); and return
                printf '%s\n' action= data= type= launchFlags= component= categories=
                return
            case '*'
                return # qorvel would stop here
        end
    end
    test $at -eq $current; or return # the value of i32 or s16
    printf '%s\n' i32 s16 null intent
end

complete -c qorvel -f -a '(__qorvel_complete)'
