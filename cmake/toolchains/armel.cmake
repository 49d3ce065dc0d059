# 32-bit Arm with software floating point (ARMv5), run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(crossTriple arm-linux-gnueabi)
set(crossEmulator qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
