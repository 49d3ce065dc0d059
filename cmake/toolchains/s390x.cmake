# 64-bit IBM Z, big-endian, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(crossTriple s390x-linux-gnu)
set(crossEmulator qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
