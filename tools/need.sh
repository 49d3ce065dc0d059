# Sourced by the tools, for what they need that Debian packages. `need THING
# PACKAGE` notes PACKAGE as missing where THING, a command, is not on PATH,
# or, a path, does not exist. `stopIfMissing TOOL` then stops, naming what to
# install; .ci/run installs it instead.
missing=()
need() {
    if [[ $1 == /* ]]; then [ -e "$1" ] || missing+=("$2"); else command -v "$1" >/dev/null || missing+=("$2"); fi
}
# The missing packages, each once, on one line; nothing when none is.
missingPackages() {
    [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}" | sort -u | paste -sd ' '
}
stopIfMissing() {
    [ ${#missing[@]} -eq 0 ] || { echo "$1: missing Debian packages; install them with: apt-get install $(missingPackages)" >&2; exit 1; }
}
