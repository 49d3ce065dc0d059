# Run by cpack when it makes the package (CPACK_PROJECT_CONFIG_FILE).

# Every time stamp in the package is SOURCE_DATE_EPOCH, which defaults to the
# date of the newest entry of packaging/changelog, as Debian's tools stamp a
# package. A release carries it, clone or tarball, so one release gives one
# package byte for byte, wherever and whenever it is built, and no git
# repository, the release's own or one around it, has a say.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    execute_process(COMMAND dpkg-parsechangelog -l ${CPACK_SOURCE_ROOT}/packaging/changelog -STimestamp
        RESULT_VARIABLE status OUTPUT_VARIABLE epoch ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "dpkg-parsechangelog (dpkg-dev) gave no date for packaging/changelog's newest entry: ${status} ${error}")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
