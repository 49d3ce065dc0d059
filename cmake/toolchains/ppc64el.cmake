# 64-bit POWER, little-endian, run under qemu-user with the 64 KiB pages that
# Debian's kernels for it use.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(crossTriple powerpc64le-linux-gnu)
set(crossEmulator qemu-ppc64le)
set(crossEmulatorArgs -p 65536)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
