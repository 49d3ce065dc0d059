# Included where the program is built for musl (toolchains/musl.cmake), once
# its link (staticLink) is known. musl starts a program by relocating it, in
# its loader or, in a static PIE, in rcrt1.o, and applies only the kinds of
# relocation its version knows: before 1.2.4 (Debian 12 has 1.2.3) there are
# no packed relative ones (DT_RELR, from -z pack-relative-relocs), and a
# program linked with them crashes before main. So a small program is linked
# as this one is, with the packager's flags, and run (by the emulator, in a
# cross build); configuring stops where it does not start.
if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
    find_program(emulatorFound ${emulator} NO_CACHE)
    if(NOT emulatorFound)
        message(STATUS "Not checked that musl starts a program linked with these flags: no ${emulator} to run it")
        return()
    endif()
endif()
set(start ${CMAKE_BINARY_DIR}/musl-start)
file(WRITE ${start}/start.c [[
static const char* const words[] = {"started", "here"};
int main(void) { return words[0][0] != 's'; }
]])
set(startLink ${staticLink})
if(NOT startLink)
    set(startLink -pie)
endif()
try_compile(linked ${start} ${start}/start.c NO_CACHE
    COMPILE_DEFINITIONS -fPIE
    LINK_OPTIONS ${startLink}
    OUTPUT_VARIABLE linkLog
    COPY_FILE ${start}/start)
if(NOT linked)
    message(FATAL_ERROR "A small program linked with musl as the program is, with these flags, does not link: ${linkLog}")
endif()
execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${start}/start RESULT_VARIABLE started
    OUTPUT_VARIABLE runLog ERROR_VARIABLE runLog)
if(NOT started STREQUAL "0")
    message(FATAL_ERROR "A small program linked with musl as the program is (${startLink}), with these flags, "
        "does not start (${started}${runLog}). musl before 1.2.4 can't start a program with packed relative "
        "relocations: leave -z pack-relative-relocs out of LDFLAGS. Linker flags: ${CMAKE_EXE_LINKER_FLAGS}")
endif()
message(STATUS "musl starts a program linked with these flags")
