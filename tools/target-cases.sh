# Sourced by the tools that run the suite on another architecture, or
# against the static musl files. `targetCases ARCH` prints the ctest options
# of each run, one run a line, that together pick the cases which can fail
# there and not with glibc on amd64, where every case runs:
# - i386, run by the kernel itself, whose traces and injected faults are the
#   program's own 32-bit calls: every case but the mount tables' rows that
#   vary only logic (below).
# - Under qemu-user, not the faults injected with strace: those calls are
#   the emulator's, and the program's answer to them is its own logic, the
#   same on every target (the traced rows below stay: the emulator rebuilds
#   the offsets it traces from the target's halves); and but on arm64, whose
#   64 KiB pages they lend, not the inputs past 2 GiB (memory), which take an
#   emulator minutes and hold nothing of a target that i386 (32-bit) and
#   arm64 (64-bit) don't.
# - amd64, for the static musl file: what tools/flag-matrix --musl leaves
#   out, the cases labelled memory or strace, and the rows below.
targetCases() {
    # Of the tables on a file system of their own (mount), one row of XFS
    # for each of the program's calls there, each through the target's ABI
    # and its C library's wrappers; the other rows vary only the program's
    # logic or the file system's (another writer, a kill, a reader's pace,
    # btrfs), the same on every target, and run natively once.
    local rows=(
        # The clone (ioctl FICLONE, fstatfs or fstatfs64) into a range that
        # one move of the offset takes (lseek or _llseek, and prlimit64),
        # filled by copy_file_range: past 4 GiB, which 32-bit targets pass
        # in halves.
        'ClonesTaken\..*/XfsIntoANewFile'
        'ClonesTaken\..*/XfsFarPastItsEnd'
        # The copy through memory (preadv, pwritev) where the kernel's stops
        # partway, at offsets past the start, and where it copies nothing.
        'CloneOutOfSpace\..*/Xfs'
        'CloneLikeAWrite\..*/XfsIntoAnImmutableFile'
        # An output that takes no range: fcntl's O_APPEND, fstat's st_dev,
        # RLIMIT_FSIZE and SIGXFSZ, past 2 GiB without O_LARGEFILE (a 32-bit
        # program's); a clone refused.
        'CloneLikeAWrite\..*/XfsAppending'
        'CloneLikeAWrite\..*/XfsIntoAnotherFileSystem'
        'CloneLikeAWrite\..*/XfsPastTheFileSizeLimit'
        'CloneLikeAWrite\..*/XfsPastWhatItsDescriptorMayReach'
        'CloneLikeAWrite\..*/XfsWithoutReflink'
        # A snapshot sent: into a pipe (splice), a socket (sendfile or
        # sendfile64), past 2 GiB, and as one message (getsockopt's SO_TYPE,
        # EMSGSIZE).
        'SnapshotsSent\..*/XfsIntoAPipe'
        'SnapshotsSent\..*/XfsIntoASocket'
        'SnapshotsSent\..*/XfsAsADatagram'
        'DeliveriesFromASnapshot\..*/XfsPipeOverTwoGiB'
        'DeliveriesFromASnapshot\..*/XfsSocketOverTwoGiB'
        'DatagramsFromASnapshot\..*/Xfs[A-Za-z]+'
        # Refused: SIGPIPE and EPIPE by splice, ENOSPC by sendfile, EAGAIN
        # once sendfile is refused, EIO as the snapshot is read.
        'RefusalsFromASnapshot\..*/XfsBrokenPipe'
        'RefusalsFromASnapshot\..*/XfsBrokenPipeIgnored'
        'RefusalsFromASnapshot\..*/XfsFullDevice'
        'RefusalsFromASnapshot\..*/XfsEventCounterThatTakesNoMore'
        'SnapshotsUnreadable\..*/IntoAPipe'
    )
    # On i386, the faults injected into the snapshot's calls too.
    [ "$1" != i386 ] || rows+=('SnapshotFaults\..*/Xfs[A-Za-z]+' 'CloneFails\..*/Xfs[A-Za-z]+')
    # Each row whole: its name, then its parameter's text or nothing. (CMake's
    # expressions take at most nine groups.)
    local IFS='|'
    local mount="-L mount -R /(${rows[*]})([^A-Za-z]|\$)"
    case $1 in
        amd64) echo "-L memory|strace -LE mount" ;;
        i386) echo "-LE mount" ;;
        arm64) echo "-LE mount -E /Faults\\." ;;
        *) echo "-LE memory|mount -E /Faults\\." ;;
    esac
    echo "$mount"
}
