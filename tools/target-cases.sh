# Sourced by the tools that run the suite on another architecture.
# `targetCases ARCH` prints the ctest options that pick the cases which can
# fail there and not on amd64, where every case runs. On i386, run by the
# kernel itself, every case: its traces are the program's own 32-bit calls.
# Under qemu-user, not the faults injected with strace (/Faults.): those
# calls are the emulator's, and the program's answer to them is its own
# logic, the same on every target (the clone's traced cases stay: the
# emulator rebuilds the offsets it traces from the target's halves); and but
# on arm64, whose 64 KiB pages they lend, not the inputs past 2 GiB
# (memory), which take an emulator minutes and hold nothing of a target
# that i386 (32-bit) and arm64 (64-bit) don't.
targetCases() {
    case $1 in
        amd64 | i386) ;;
        arm64) echo "-E /Faults\\." ;;
        *) echo "-LE memory -E /Faults\\." ;;
    esac
}
