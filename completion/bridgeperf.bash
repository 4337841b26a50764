# Bash completion of bridgeperf: the subcommands (and "help SUBCOMMAND"),
# each subcommand's options, files for FILE options, folders for DIR ones, and
# the values of --kind and --format.  Options that take a value are listed as
# --option=VALUE, VALUE being the value's name in the subcommand's --help.

_bridgeperf_subcommands="replay records logs serve simulate plot export"

# The options of subcommand $1, in the order of its --help.
_bridgeperf_options() {
    case $1 in
    replay)
        echo "-h --help --directory=FILE --capture=FILE --db=FILE --results=FILE" \
            "--notifications=FILE --library=PATH --busy-timeout=SECONDS --max-ahead=SECONDS --no-progress --quiet"
        ;;
    records)
        echo "-h --help --db=FILE --bridge=NAME --kind=KIND --since=TIME --until=TIME" \
            "--port=PORT --first=N --limit=N --format=FORMAT --summary --step=STEP"
        ;;
    logs)
        echo "-h --help --db=FILE --bridge=NAME --port=ADDR --kind=KIND --format=FORMAT" \
            "--set-newest=TIME --max-ahead=SECONDS"
        ;;
    serve)
        echo "-h --help --directory=FILE --db=FILE --http=ADDR:PORT --ingest=ADDR:PORT" \
            "--capture=FILE --ready-file=FILE --results=FILE --notifications=FILE" \
            "--max-ahead=SECONDS --busy-timeout=SECONDS --ingest-settings --idle-timeout=SECONDS --library=PATH" \
            "--web-config=FILE --insecure-listen --quiet"
        ;;
    simulate)
        echo "-h --help --out=DIR --twoport=N --multiport=N --ports=N --hours=HOURS" \
            "--interval=SECONDS --seed=N --force --quiet"
        ;;
    plot)
        echo "-h --help --db=FILE --bridge=NAME --out=FILE --width=PIXELS --height=PIXELS" \
            "--since=TIME --until=TIME --port=PORT --range=RANGE --metric=METRIC --quiet"
        ;;
    export)
        echo "-h --help --db=FILE --format=FORMAT --out=FILE --bridge=NAME --kind=KIND" \
            "--since=TIME --until=TIME --port=PORT"
        ;;
    esac
}

# Fills COMPREPLY with the values of an option whose value is named $1 that
# begin with $2, for subcommand $3.  Values that cannot be listed (names, times, numbers) get
# nothing rather than file names.
_bridgeperf_values() {
    local words=
    case $1 in
    FILE | PATH)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$2")
        return
        ;;
    DIR)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$2")
        return
        ;;
    KIND) words="twoport multiport" ;;
    FORMAT) [[ $3 == export ]] && words=openmetrics || words="table csv json" ;;
    RANGE) words="day week month year" ;;
    METRIC) words="frames bits utilisation" ;;
    esac
    [[ -n $words ]] && mapfile -t COMPREPLY < <(compgen -W "$words" -- "$2")
}

_bridgeperf() {
    COMPREPLY=()
    local cword=$COMP_CWORD
    local cur=${COMP_WORDS[cword]} prev= i sub= at=0

    # --option=value: bash splits it at "=" when "=" is in COMP_WORDBREAKS;
    # otherwise the value begins after the "=" of the current word.
    local glued=
    if [[ $cur == = ]]; then
        prev=${COMP_WORDS[cword - 1]}
        cur=
    elif ((cword >= 2)) && [[ ${COMP_WORDS[cword - 1]} == = ]]; then
        prev=${COMP_WORDS[cword - 2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        glued=$prev=
        cur=${cur#*=}
    elif ((cword >= 1)); then
        prev=${COMP_WORDS[cword - 1]}
    fi

    for ((i = 1; i < cword; i++)); do
        case " $_bridgeperf_subcommands help " in
        *" ${COMP_WORDS[i]} "*)
            sub=${COMP_WORDS[i]}
            at=$i
            break
            ;;
        esac
    done

    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "-h --help --version" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$_bridgeperf_subcommands help" -- "$cur")
        fi
        return
    fi
    if [[ $sub == help ]]; then
        ((cword == at + 1)) &&
            mapfile -t COMPREPLY < <(compgen -W "$_bridgeperf_subcommands" -- "$cur")
        return
    fi

    local known opt options=
    known=$(_bridgeperf_options "$sub")
    # The value of an option that takes one.
    if [[ $prev == --* ]] && ((cword - 1 > at || ${#glued} > 0)); then
        for opt in $known; do
            if [[ $opt == "$prev="* ]]; then
                _bridgeperf_values "${opt#*=}" "$cur" "$sub"
                if [[ -n $glued ]]; then
                    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$glued${COMPREPLY[i]}; done
                fi
                return
            fi
        done
    fi
    [[ -n $glued ]] && return
    # The options not given yet; the subcommands take no other arguments.
    local given=" " word
    for word in "${COMP_WORDS[@]:at+1:cword-at-1}"; do given+="${word%%=*} "; done
    for opt in $known; do
        opt=${opt%%=*}
        [[ $given == *" $opt "* ]] || options+=" $opt"
    done
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}

complete -F _bridgeperf bridgeperf
