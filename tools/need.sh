# Sourced by the tools, for what they need that Debian packages. `need THING
# PACKAGE` notes PACKAGE as missing where THING, a command, is not on PATH,
# or, a path, does not exist; `needPackage PACKAGE` where PACKAGE (such as
# musl-dev:arm64, of another architecture) is not installed. `stopIfMissing
# TOOL` then stops, naming what to install; .ci/run installs it instead.
missing=()
need() {
    if [[ $1 == /* ]]; then [ -e "$1" ] || missing+=("$2"); else command -v "$1" >/dev/null || missing+=("$2"); fi
}
needPackage() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed' || missing+=("$1")
}
# The missing packages, each once, on one line; nothing when none is.
missingPackages() {
    [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}" | sort -u | paste -sd ' '
}
# A package of another architecture (NAME:ARCH) needs that architecture added first.
stopIfMissing() {
    [ ${#missing[@]} -eq 0 ] && return
    local arches
    arches=$(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)/\1/p' | sort -u | paste -sd ' ')
    echo "$1: missing Debian packages; install them with:${arches:+ for a in $arches; do dpkg --add-architecture \$a; done; apt-get update;}" \
        "apt-get install $(missingPackages)" >&2
    exit 1
}
