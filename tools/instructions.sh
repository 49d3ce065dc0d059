# Sourced by the tools that count a program's start-up. `instructions PROGRAM
# [ARG...]` prints the instructions that PROGRAM runs, the loader's and the C
# library's with its own, to write a 4 KiB input.txt into a pipe (callgrind,
# user space), in a folder of its own; on a failure it prints callgrind's log
# on standard error and returns 1.
# It runs a stripped copy of PROGRAM, under one name whatever the program's
# path, which the C library reads as it starts: valgrind 3.19 gives up on
# clang 14's debugging information, and a symbol table is never loaded, so
# stripping changes no instruction that runs.
instructions() {
    local dir status=0 count
    dir=$(mktemp -d)
    head -c 4096 /dev/urandom >"$dir/input.txt"
    strip -o "$dir/program" "$1" &&
        (cd "$dir" && set -o pipefail && valgrind --tool=callgrind --callgrind-out-file=/dev/null ./program "${@:2}" \
            2>callgrind.log | cat >/dev/null) || status=$?
    count=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$dir/callgrind.log" 2>/dev/null)
    if [ "$status" != 0 ] || [ -z "$count" ]; then
        echo "callgrind counted nothing for $1 (status $status): $(cat "$dir/callgrind.log" 2>/dev/null)" >&2
        rm -rf "$dir"
        return 1
    fi
    rm -rf "$dir"
    echo "$count"
}
