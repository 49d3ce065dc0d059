# Run by cpack on the package it made: each member of its ar archive
# (debian-binary, control.tar.gz, data.tar.gz) given 0644, as dpkg-deb has
# them. cpack writes each with the mode of the file it staged, which the umask
# sets, and has no setting for it.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    file(SIZE ${deb} size)
    set(at 8)  # after "!<arch>\n"
    while(at LESS size)
        # A member's header: name 16, date 12, owner 6, group 6, mode 8, size
        # 10 (in decimal), "`\n"; its data follows, padded to an even length.
        file(READ ${deb} header OFFSET ${at} LIMIT 60)
        string(SUBSTRING "${header}" 58 2 end)
        if(NOT end STREQUAL "`\n")
            message(FATAL_ERROR "${deb}: no ar member header at byte ${at}")
        endif()
        string(SUBSTRING "${header}" 48 10 length)
        string(STRIP "${length}" length)
        math(EXPR mode "${at} + 40")
        execute_process(COMMAND printf "100644  " COMMAND dd of=${deb} bs=1 seek=${mode} conv=notrunc status=none
            COMMAND_ERROR_IS_FATAL ANY)
        math(EXPR at "${at} + 60 + ${length} + ${length} % 2")
    endwhile()
endforeach()
