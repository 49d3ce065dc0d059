# What every cross target shares: Debian's cross compiler for `crossTriple`,
# with its libraries and headers under /usr/<triple>, and, when
# `crossEmulator` names one, the qemu-user emulator that runs its binaries
# here, given `crossEmulatorArgs` too. Included by the target's own toolchain
# file.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${crossTriple}-gcc)
set(CMAKE_CXX_COMPILER ${crossTriple}-g++)

# Libraries, headers and packages of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${crossTriple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(crossEmulator)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${crossEmulator} ${crossEmulatorArgs} -L /usr/${crossTriple})
endif()
