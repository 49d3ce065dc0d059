# Sourced by the tools that run the test suite. `ctestJobs [EMULATOR]` prints
# how many cases ctest is to run at once. Natively, three for each CPU: a
# native run waits more than it computes (strace starting, FIFOs, the zone's
# reference given time to hang), and three for each CPU take a third less
# time than one (.ci/log.md). Under an emulator, one for each CPU:
# there the cases compute, and more at once gains nothing.
ctestJobs() {
    if [ $# -eq 0 ] || [ -z "$1" ]; then echo $((3 * $(nproc))); else nproc; fi
}
