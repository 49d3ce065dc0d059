# 32-bit x86. The x86-64 kernel runs its binaries itself: no emulator.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(crossTriple i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
