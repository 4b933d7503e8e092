# bash completion for olvek(1)                             -*- shell-script -*-

# _olvek_unused WORD...: the words that are not on the command line yet
# (--volume-claim may be given again and again).
_olvek_unused()
{
    local w given
    for w; do
        for given in "${words[@]:0:cword}"; do
            [[ $w == "$given" && $w != --volume-claim ]] && continue 2
        done
        printf '%s\n' "$w"
    done
}

_olvek()
{
    local cur prev words cword
    # Keep "host:port" and "--opt=value" whole: the option-value pairs of
    # vm create are counted by word.
    _init_completion -n =: || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W 'init ssh ssh-config status vm ca --version' -- "$cur"))
        return
    fi

    case ${words[1]} in
        init)
            # The value of --token is a secret: nothing to offer for it.
            [[ $prev == --token ]] && return
            COMPREPLY=($(compgen -W "$(_olvek_unused --token) --help" -- "$cur"))
            ;;
        vm)
            if ((cword == 2)); then
                COMPREPLY=($(compgen -W 'create --help' -- "$cur"))
                return
            fi
            [[ ${words[2]} == create ]] || return
            # After "create" the words come in pairs: an option, its value.
            if (((cword - 3) % 2 == 1)); then
                [[ $prev == --cloud-init ]] && _filedir
                return
            fi
            COMPREPLY=($(compgen -W "$(_olvek_unused --host --name --vcpus \
                --mem-mb --disk-gb --image-url --image-sha256 --cloud-init \
                --network --volume-claim)" -- "$cur"))
            # Help only as the one word after "create".
            ((cword == 3)) && COMPREPLY+=($(compgen -W '--help' -- "$cur"))
            ;;
        ssh)
            if ((cword == 2)); then
                # The VM name: there is no list to offer, only the help word.
                [[ $cur == -* ]] && COMPREPLY=($(compgen -W '--help' -- "$cur"))
                return
            fi
            # After the VM name, ssh's own completion, with the VM name where
            # ssh has its destination: the words go to ssh after it.
            _command_offset 1
            ;;
        ssh-config)
            # One of --install and --uninstall, --multiplex at most once and
            # never with --uninstall; the help word only first.
            local w action= mux= offer=
            for w in "${words[@]:2:cword-2}"; do
                case $w in
                    --install | --uninstall) action=$w ;;
                    --multiplex | --multiplex=*) mux=1 ;;
                    *) return ;;
                esac
            done
            [[ -z $action ]] && offer+=" --install"
            [[ -z $action && -z $mux ]] && offer+=" --uninstall"
            [[ -z $mux && $action != --uninstall ]] && offer+=" --multiplex"
            ((cword == 2)) && offer+=" --help"
            COMPREPLY=($(compgen -W "$offer" -- "$cur"))
            ;;
        status)
            COMPREPLY=($(compgen -W "$(_olvek_unused --json --offline --help)" -- "$cur"))
            ;;
        ca)
            if ((cword == 2)); then
                COMPREPLY=($(compgen -W 'upload' -- "$cur"))
                return
            fi
            # upload [<tenant>] <ca-public-key-file>
            [[ ${words[2]} == upload ]] && ((cword <= 4)) && _filedir
            ;;
    esac
} &&
    complete -F _olvek olvek

# ex: filetype=sh
