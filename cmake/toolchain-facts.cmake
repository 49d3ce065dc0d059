# Run with `cmake -P`, prints shell assignments for the tools to eval. Alone:
# targets, the architectures of toolchains/ (every file there but debian.cmake,
# which they share, and musl.cmake, a C library for any of them). With
# -DARCH=ARCH (one of them), what toolchains/ARCH.cmake says of it: crossTriple,
# crossEmulator and crossEmulatorArgs (empty where the host runs its programs
# itself), and emulator, the command that runs its programs here
# (CMAKE_CROSSCOMPILING_EMULATOR).
cmake_minimum_required(VERSION 3.25)
file(GLOB files RELATIVE ${CMAKE_CURRENT_LIST_DIR}/toolchains ${CMAKE_CURRENT_LIST_DIR}/toolchains/*.cmake)
list(TRANSFORM files REPLACE "\\.cmake$" "")
list(REMOVE_ITEM files debian musl)
list(SORT files)
if(NOT DEFINED ARCH)
    list(JOIN files " " targets)
    set(facts "targets='${targets}'\n")
elseif(NOT ARCH IN_LIST files)
    message(FATAL_ERROR "ARCH=${ARCH}: not an architecture of ${CMAKE_CURRENT_LIST_DIR}/toolchains (${files})")
else()
    include(${CMAKE_CURRENT_LIST_DIR}/toolchains/${ARCH}.cmake)
    set(facts "")
    foreach(name crossTriple crossEmulator crossEmulatorArgs CMAKE_CROSSCOMPILING_EMULATOR)
        list(JOIN ${name} " " value)
        if(value MATCHES "'")
            message(FATAL_ERROR "toolchains/${ARCH}.cmake: ${name} holds a quote: ${value}")
        endif()
        string(REPLACE CMAKE_CROSSCOMPILING_EMULATOR emulator name ${name})
        string(APPEND facts "${name}='${value}'\n")
    endforeach()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${facts}")
