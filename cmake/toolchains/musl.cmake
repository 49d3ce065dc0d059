# musl, the C library of Alpine and of single-file static programs, built with
# Debian's musl-dev and a Debian g++: musl's specs file for gcc gives the
# compiler musl's headers and the link musl's start files and C library; the
# C++ headers stay g++'s, and the program takes nothing from the C++ library's
# binaries.
#
# For the host's architecture with the system's g++, or with -DMUSL_ARCH=ARCH
# for another one that Debian ships musl-dev for (arm64, armhf, armel, i386,
# mips64el, mipsel, ppc64el, s390x: multiarch, `apt-get install
# musl-dev:ARCH`), with the cross compiler and emulator of that target's
# toolchain (ARCH.cmake).
#
# Static by default (INPUT_ECHO_STATIC), and then a static PIE: musl's rcrt1.o
# relocates the program itself before anything else runs. With
# -DINPUT_ECHO_STATIC=OFF, a dynamic PIE against musl's loader
# (/lib/ld-musl-ARCH.so.1, Debian's package musl), as Alpine ships programs.
#
# What makes the build musl is part of the compiler's command, which a
# packager's flags (CXXFLAGS, LDFLAGS, CMAKE_CXX_FLAGS, a build type) add to
# but never replace; a static build checks the program it links
# (static-check.cmake).
#
# On a system whose own compiler targets musl (Alpine), this file is not
# needed and refuses to run: plain cmake builds for musl there.

set(MUSL_ARCH "" CACHE STRING "Debian architecture to build for with musl (empty: the host's)")
# Read again for each check CMake compiles.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MUSL_ARCH)

set(CMAKE_SYSTEM_NAME Linux)
if(MUSL_ARCH STREQUAL "")
    set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_HOST_SYSTEM_PROCESSOR})
    set(gcc gcc)
    set(gxx g++)
elseif(MUSL_ARCH MATCHES "^(debian|musl.*)$" OR NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/${MUSL_ARCH}.cmake)
    message(FATAL_ERROR "MUSL_ARCH=${MUSL_ARCH}: not a target of ${CMAKE_CURRENT_LIST_DIR} (leave it empty for the "
        "host's architecture)")
else()
    # The architecture's processor, cross compiler and emulator; musl's
    # compiler, libraries and emulator command below take the place of glibc's.
    include(${CMAKE_CURRENT_LIST_DIR}/${MUSL_ARCH}.cmake)
    set(gcc ${crossTriple}-gcc)
    set(gxx ${crossTriple}-g++)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${crossEmulator} ${crossEmulatorArgs})
endif()

execute_process(COMMAND ${gxx} -dumpmachine OUTPUT_VARIABLE target OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${gxx} not found: install its Debian package (g++ or g++-${crossTriple})")
elseif(target MATCHES "musl")
    message(FATAL_ERROR "${gxx} targets musl already (${target}): build with plain cmake, without this toolchain file")
endif()
execute_process(COMMAND ${gxx} -print-multiarch OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
# aarch64-linux-gnu: aarch64-linux-musl; arm-linux-gnueabihf:
# arm-linux-musleabihf; mips64el-linux-gnuabi64: mips64el-linux-musl.
string(REGEX REPLACE "-gnu(abi64)?" "-musl" muslTriple "${multiarch}")
set(muslLib /usr/lib/${muslTriple})
if(NOT EXISTS ${muslLib}/musl-gcc.specs)
    if(MUSL_ARCH STREQUAL "")
        message(FATAL_ERROR "${muslLib}/musl-gcc.specs not found: install musl-tools and musl-dev")
    endif()
    message(FATAL_ERROR "${muslLib}/musl-gcc.specs not found: install musl-dev:${MUSL_ARCH} "
        "(dpkg --add-architecture ${MUSL_ARCH}; apt-get update; apt-get install musl-dev:${MUSL_ARCH})")
endif()

# The specs file leaves out g++'s C++ headers: the ones the compiler searches
# without it, in its order.
execute_process(COMMAND ${gxx} -xc++ -E -v /dev/null OUTPUT_QUIET ERROR_VARIABLE searched)
string(REGEX MATCH "search starts here:\n.*End of search list" searched "${searched}")
string(REGEX MATCHALL " [^\n]*/c\\+\\+/[^\n]*" cxxHeaders "${searched}")
list(TRANSFORM cxxHeaders STRIP)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES)
foreach(dir IN LISTS cxxHeaders)
    file(REAL_PATH ${dir} dir)
    list(APPEND CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${dir})
endforeach()

# -static-pie: musl's specs know -static and -shared only, and would start the
# program with Scrt1.o and name the dynamic loader. Read after them, this links
# a static PIE started by musl's rcrt1.o, which relocates the program itself.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/musl-static-pie.specs CONTENT [[
%rename startfile muslStartfile
%rename link muslLink

*startfile:
%{static-pie:@muslLib@/rcrt1.o @muslLib@/crti.o crtbeginS.o%s;:%(muslStartfile)}

*link:
%(muslLink) %{static-pie:-static -pie --no-dynamic-linker -z text}
]] @ONLY)
set(muslCommand -specs=${muslLib}/musl-gcc.specs -specs=${CMAKE_BINARY_DIR}/musl-static-pie.specs)
# The program is linked by the C compiler (CMakeLists.txt), static or not. The
# C++ compiler's own links are CMake's checks alone: static, since g++ links
# the C++ library, built for glibc, whose objects none of them pulls in.
# libstdc++'s configuration header asks glibc's version (__GLIBC_PREREQ), which
# musl.h answers: none.
set(CMAKE_C_COMPILER ${gcc} ${muslCommand})
set(CMAKE_CXX_COMPILER ${gxx} ${muslCommand} -include ${CMAKE_CURRENT_LIST_DIR}/musl.h -static)
if(INPUT_ECHO_SANITIZE)
    message(FATAL_ERROR "INPUT_ECHO_SANITIZE can't apply to musl: the sanitizers' runtimes here are built for glibc")
endif()
set(INPUT_ECHO_STATIC ON CACHE BOOL "Link input-echo statically, for the fastest start-up")
# For CMakeLists.txt: a static build is a static PIE, and musl must start a
# program linked with the packager's flags (musl-start.cmake).
set(INPUT_ECHO_MUSL ON)

# Libraries and packages of musl only, so that no glibc build of one (such as
# GoogleTest) is taken for musl's; programs of the host.
set(CMAKE_FIND_ROOT_PATH ${muslLib})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
