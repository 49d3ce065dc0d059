# musl, the C library of Alpine and of single-file static programs, built with
# Debian's musl packages (musl-dev, musl-tools) and the system's g++: musl's
# specs file for gcc gives the compiler musl's headers and the link musl's
# start files and libc.a; the C++ headers stay g++'s, and the program takes
# nothing from the C++ library's binaries. The program is static, so that one
# file runs on any Linux of this architecture.
#
# What makes the build musl and static is part of the compiler's command,
# which a packager's flags (CXXFLAGS, LDFLAGS, CMAKE_CXX_FLAGS, a build type)
# add to but never replace; the build checks the program it links
# (static-check.cmake).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_HOST_SYSTEM_PROCESSOR})

execute_process(COMMAND g++ -dumpmachine OUTPUT_VARIABLE gnuTriple OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE gccVersion OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "-linux-gnu" "-linux-musl" muslTriple "${gnuTriple}")
set(muslSpecs /usr/lib/${muslTriple}/musl-gcc.specs)
if(NOT EXISTS ${muslSpecs})
    message(FATAL_ERROR "${muslSpecs} not found: install musl-tools and musl-dev")
endif()

# libstdc++'s configuration header asks glibc's version (__GLIBC_PREREQ), which
# musl.h answers: none.
set(CMAKE_CXX_COMPILER g++ -specs=${muslSpecs} -include ${CMAKE_CURRENT_LIST_DIR}/musl.h -static)
# The program is linked by the C compiler (CMakeLists.txt): gcc, as musl's.
set(CMAKE_C_COMPILER gcc -specs=${muslSpecs} -static)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES /usr/include/c++/${gccVersion} /usr/include/${gnuTriple}/c++/${gccVersion})
set(INPUT_ECHO_STATIC ON)

# Libraries and packages of musl only, so that no glibc build of one (such as
# GoogleTest) is taken for musl's; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/lib/${muslTriple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
