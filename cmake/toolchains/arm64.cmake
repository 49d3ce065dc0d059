# 64-bit Arm, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(crossTriple aarch64-linux-gnu)
set(crossEmulator qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
