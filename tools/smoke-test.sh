# Sourced by the tools that check a built program where it runs.
# `smokeTest PROGRAM [EMULATOR [ARG...]]` runs PROGRAM, under the emulator's
# command where one is given, in a folder of its own: it must write the bytes
# of examples/input.txt, and of an input with a carriage return, a NUL and no
# final newline, exactly, with nothing on standard error, and exit 0; and
# where there is no input.txt, write nothing on standard output, the one
# stamped line on standard error, and exit 1. On a failure it says what
# differed, on standard error, and returns 1.
smokeTest() {
    local program dir status problem=
    local -a command
    program=$(realpath -e "$1") || return 1
    command=("${@:2}" "$program")
    dir=$(mktemp -d)
    cp "$(dirname "${BASH_SOURCE[0]}")/../examples/input.txt" "$dir/example"
    printf 'one\r\ntwo\0three' >"$dir/awkward"
    for input in example awkward; do
        cp "$dir/$input" "$dir/input.txt"
        status=0
        (cd "$dir" && "${command[@]}" >out 2>err) || status=$?
        if [ "$status" != 0 ] || [ -s "$dir/err" ] || ! cmp -s "$dir/input.txt" "$dir/out"; then
            problem="with the $input input: status $status, $(stat -c %s "$dir/out") of $(stat -c %s "$dir/input.txt")"
            problem+=" bytes out, on standard error: $(cat "$dir/err")"
            break
        fi
    done
    if [ -z "$problem" ]; then
        rm "$dir/input.txt"
        status=0
        (cd "$dir" && "${command[@]}" >out 2>err) || status=$?
        [ "$status" = 1 ] && [ ! -s "$dir/out" ] && [ "$(wc -l <"$dir/err")" = 1 ] &&
            grep -Eqx '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open input.txt: no such file or directory' \
                "$dir/err" ||
            problem="without input.txt: status $status, $(stat -c %s "$dir/out") bytes out, on standard error: $(cat "$dir/err")"
    fi
    rm -rf "$dir"
    [ -z "$problem" ] || { echo "smoke test of $program: $problem" >&2; return 1; }
}
