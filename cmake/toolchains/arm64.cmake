# 64-bit Arm, run under qemu-user with 64 KiB pages, as some arm64 kernels
# have them (the program sees the page size qemu gives it).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(crossTriple aarch64-linux-gnu)
set(crossEmulator qemu-aarch64)
set(crossEmulatorArgs -p 65536)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
