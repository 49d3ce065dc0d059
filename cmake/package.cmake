# The Debian package: `cmake --workflow --preset package`, or cpack in a build.

# The changelog's newest entry names the version the package is built as (and
# its date stamps the package: package-time.cmake), and the manual page's .TH
# line names it too: both must be the project's. A change to either configures
# again. (Checked, not generated: the page stays the one that `man -l` and
# tools/lint read as it stands.)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog doc/input-echo.1)
file(READ packaging/changelog newest LIMIT 200)
string(REGEX MATCH "^input-echo \\(([^)]*)\\)" newest "${newest}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog's newest entry is for \"${CMAKE_MATCH_1}\", the project is ${PROJECT_VERSION}")
endif()
file(STRINGS doc/input-echo.1 title REGEX "^\\.TH " LIMIT_COUNT 1)
string(REGEX MATCH "\"input-echo ([^\"]*)\"" named "${title}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "doc/input-echo.1's .TH line is for \"${CMAKE_MATCH_1}\", the project is ${PROJECT_VERSION}: ${title}")
endif()

set(CPACK_PACKAGE_NAME input-echo)
set(CPACK_PACKAGE_VENDOR "the input-echo developers")
set(CPACK_PACKAGE_CONTACT "input-echo maintainers <maintainers@users.noreply.c-seed-1787f3cb.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/description)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped, and finished as Debian finishes a package, by the script below.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package-finish.cmake)
set(CPACK_STRIP_COMMAND ${CMAKE_STRIP})
# The package's own members given their mode (cpack takes the umask's).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package-members.cmake)
# Read by cpack when it runs: the time stamps inside the package.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package-time.cmake)
# One format named keeps cpack's options for the others out of the cache.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
# For package-finish.cmake: the changelog as the build compressed it.
set(CPACK_CHANGELOG_GZ ${changelog})
include(CPack)
# cpack's source package (package_source) would pack the build tree too, and
# with the package's finishing steps: its configuration only refuses. The
# source release is the last commit, as tools/dist packs it.
file(WRITE ${CPACK_SOURCE_OUTPUT_CONFIG_FILE}
    "message(FATAL_ERROR \"cpack does not make the source release: run tools/dist in the clone\")\n")
