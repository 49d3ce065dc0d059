# 32-bit Arm with hardware floating point (ARMv7), run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(crossTriple arm-linux-gnueabihf)
set(crossEmulator qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
