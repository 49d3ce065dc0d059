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
        'ClonesTaken\..*/Xfs(IntoANewFile|FarPastItsEnd)'
        # The copy through memory (preadv, pwritev) where the kernel's stops
        # partway, at offsets past the start; where the kernel copies nothing;
        # an output that takes no range (fcntl's O_APPEND, fstat's st_dev,
        # RLIMIT_FSIZE and SIGXFSZ), or past 2 GiB without O_LARGEFILE (a
        # 32-bit program's); a clone refused.
        'CloneOutOfSpace\..*/Xfs'
        'CloneLikeAWrite\..*/Xfs(IntoAnImmutableFile|Appending|IntoAnotherFileSystem|PastTheFileSizeLimit)'
        'CloneLikeAWrite\..*/Xfs(PastWhatItsDescriptorMayReach|WithoutReflink)'
        # A snapshot sent: into a pipe (splice), a socket (sendfile or
        # sendfile64), past 2 GiB, and as one message (getsockopt's SO_TYPE,
        # EMSGSIZE).
        'SnapshotsSent\..*/Xfs(IntoAPipe|IntoASocket|AsADatagram)'
        'DeliveriesFromASnapshot\..*/Xfs(Pipe|Socket)OverTwoGiB'
        'DatagramsFromASnapshot\..*/Xfs[A-Za-z]+'
        # Refused: SIGPIPE and EPIPE by splice, ENOSPC by sendfile, EAGAIN
        # after sendfile is refused, EIO as the snapshot is read.
        'RefusalsFromASnapshot\..*/Xfs(BrokenPipe|BrokenPipeIgnored|FullDevice|EventCounterThatTakesNoMore)'
        'SnapshotsUnreadable\..*/IntoAPipe'
    )
    local IFS='|'
    # Each row whole: a name, then its parameter's text or nothing.
    local kept="/(${rows[*]})([^A-Za-z]|\$)"
    case $1 in
        amd64)
            echo "-L memory|strace -LE mount"
            echo "-L mount -R $kept"
            ;;
        i386)
            echo "-LE mount"
            echo "-L mount -R ($kept|/(SnapshotFaults|CloneFails)\\..*/Xfs)"
            ;;
        arm64)
            echo "-LE mount -E /Faults\\."
            echo "-L mount -R $kept"
            ;;
        *)
            echo "-LE memory|mount -E /Faults\\."
            echo "-L mount -R $kept"
            ;;
    esac
}
