# Debian's build flags with every hardening feature on, as a Debian package
# build gets them from dpkg-buildflags in the source tree, with CPPFLAGS folded
# into CFLAGS and CXXFLAGS as Debian's CMake helper does, and nothing added:
# what this system's dpkg gives (Debian 13's adds stack clash and control flow
# protection to Debian 12's). Included before project() (the hardened preset's
# CMAKE_PROJECT_INCLUDE_BEFORE), it makes them the build's flags where none are
# given; run with `cmake -P`, it prints them as shell assignments, which the
# tools eval.

find_program(dpkgBuildflags dpkg-buildflags)
if(NOT dpkgBuildflags)
    message(FATAL_ERROR "dpkg-buildflags not found: install dpkg-dev")
endif()
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH sourceTree)
foreach(name CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${dpkgBuildflags} --get ${name}
        WORKING_DIRECTORY ${sourceTree} OUTPUT_VARIABLE ${name} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(name CFLAGS CXXFLAGS)
    string(APPEND ${name} " ${CPPFLAGS}")
endforeach()

if(CMAKE_SCRIPT_MODE_FILE)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "CFLAGS='${CFLAGS}' CXXFLAGS='${CXXFLAGS}' LDFLAGS='${LDFLAGS}'")
else()
    set(CMAKE_C_FLAGS "${CFLAGS}" CACHE STRING "Debian's C flags (cmake/debian-flags.cmake)")
    set(CMAKE_CXX_FLAGS "${CXXFLAGS}" CACHE STRING "Debian's C++ flags (cmake/debian-flags.cmake)")
    set(CMAKE_EXE_LINKER_FLAGS "${LDFLAGS}" CACHE STRING "Debian's link flags (cmake/debian-flags.cmake)")
endif()
