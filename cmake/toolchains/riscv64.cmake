# 64-bit RISC-V, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(crossTriple riscv64-linux-gnu)
set(crossEmulator qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
