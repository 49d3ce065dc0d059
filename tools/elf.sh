# Sourced by the tools that check a built program's ELF file: each property
# read one way, with readelf (binutils).
# elfNeeded FILE: the shared libraries it needs (NEEDED), on one line.
elfNeeded() {
    readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' '
}
# elfInterpreter FILE: the program interpreter it names, or nothing.
elfInterpreter() {
    readelf -lW "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p'
}
# elfHas FILE PROPERTY: whether FILE has PROPERTY, one of
#   pie         a position-independent executable (type DYN, flagged PIE)
#   relro       a segment made read-only after relocation (GNU_RELRO)
#   bindNow     every symbol bound at start (BIND_NOW)
#   glibcStart  glibc's start files, which mark what they start with a
#               .note.ABI-tag section
elfHas() {
    case $2 in
        pie) readelf -hW "$1" | grep -Eq 'Type: +DYN' && readelf -dW "$1" | grep -Eq '\(FLAGS_1\).*PIE' ;;
        relro) readelf -lW "$1" | grep -q GNU_RELRO ;;
        bindNow) readelf -dW "$1" | grep -Eq '\(FLAGS\).*BIND_NOW' ;;
        glibcStart) readelf -SW "$1" | grep -q '\.note\.ABI-tag' ;;
        *) echo "elfHas: no property $2" >&2; return 2 ;;
    esac
}
