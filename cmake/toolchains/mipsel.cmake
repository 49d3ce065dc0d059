# 32-bit MIPS, little-endian, run under qemu-user; its errnos and signals are
# numbered as on 64-bit MIPS.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(crossTriple mipsel-linux-gnu)
set(crossEmulator qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
