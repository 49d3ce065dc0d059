# Run by cpack on the package it made. cpack gives each member of the
# package's ar archive (debian-binary, control.tar.gz, data.tar.gz) the mode
# of the file it wrote, which the umask sets: each is set to 0644 here, as
# dpkg-deb has them.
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
