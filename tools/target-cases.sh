# Sourced by the tools that run the suite on another architecture.
# `targetCases ARCH` prints the ctest options that pick the cases which can
# fail there and not on amd64, where every case runs: all of them on i386
# (32-bit, run by the kernel itself, so its traces are the program's own
# calls) and on arm64 (64 KiB pages); elsewhere, under qemu-user, all but
# the inputs past 2 GiB (i386 holds the 32-bit answer, arm64 the 64-bit one
# with other pages) and the faults injected with strace into the program's
# calls, which there are the emulator's: the program's answer to them is its
# own logic, the same on every target. The clone's traced cases stay: the
# emulator rebuilds the offsets it traces from the target's halves.
targetCases() {
    case $1 in
        amd64 | i386 | arm64) ;;
        *) echo "-LE memory -E /Faults\\." ;;
    esac
}
