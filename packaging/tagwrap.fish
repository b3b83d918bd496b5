# SPDX-License-Identifier: MIT
# fish completion for tagwrap: a file name, then a model key; or one option.

# The keys come from the usage text of the tagwrap being completed, so they
# are always its own.
function __tagwrap_models
    set -l tokens (commandline -opc)
    command $tokens[1] --help 2>/dev/null | awk '/supported model strings:/ { list = 1; next }
        list && /^  [^ ]+$/ { print $1 }'
end

# An option is given alone: nothing follows it, and it comes first.
set -l __tagwrap_no_option 'not __fish_seen_argument -l help -l version'
complete -c tagwrap -f
complete -c tagwrap -n "__fish_is_nth_token 1; and $__tagwrap_no_option" -F
complete -c tagwrap -n 'test (count (commandline -opc)) -eq 1' -l help -d 'print the usage text, with the models'
complete -c tagwrap -n 'test (count (commandline -opc)) -eq 1' -l version -d 'print the usage text, which states the version'
complete -c tagwrap -n "__fish_is_nth_token 2; and $__tagwrap_no_option" -a '(__tagwrap_models)' -d model
