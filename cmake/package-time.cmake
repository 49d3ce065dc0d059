# Run by cpack: every time stamp in the package is SOURCE_DATE_EPOCH, which
# defaults to the time of the last commit, so that one commit gives one
# package byte for byte, wherever and whenever it is built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND git -C ${CPACK_SOURCE_ROOT} log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(failed OR epoch STREQUAL "")
        message(WARNING "not a git checkout and SOURCE_DATE_EPOCH unset: the package is stamped with the time now")
    else()
        set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    endif()
endif()
