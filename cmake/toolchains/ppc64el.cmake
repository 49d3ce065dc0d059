# 64-bit POWER, little-endian, run under qemu-user. Debian's kernels for it
# use 64 KiB pages, but qemu-ppc64le 7.2 crashes the programs it runs with
# them (-p 65536): the 64 KiB pages are shown on arm64.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(crossTriple powerpc64le-linux-gnu)
set(crossEmulator qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
