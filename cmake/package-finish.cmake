# Run by cpack on the staged files, as Debian's own tools finish a package:
# the program stripped, with the compiler's .comment and .note sections
# removed; then what the package alone holds put in place: the copyright, the
# changelog the build compressed (install.cmake) and the lintian overrides.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program IN LISTS programs)
    execute_process(COMMAND ${CPACK_STRIP_COMMAND} --remove-section=.comment --remove-section=.note ${program}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Not file(INSTALL): cpack's DESTDIR would be put in front of the path. The
# copies take their source's mode, and each is given its own.
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
file(MAKE_DIRECTORY ${root}/usr/share/doc/input-echo ${root}/usr/share/lintian/overrides)
# Every directory 0755: cpack and install() make the parents of what they
# stage (usr, usr/bin, usr/share/man ...) with the umask's mode, whatever
# CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS says.
file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${root}/*")
foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir})
        file(CHMOD ${dir} PERMISSIONS ${runnable})
    endif()
endforeach()
# put(FROM TO): FROM copied to TO in the package, mode 0644.
function(put from to)
    file(COPY_FILE ${from} ${root}/${to} ONLY_IF_DIFFERENT)
    file(CHMOD ${root}/${to} PERMISSIONS ${readable})
endfunction()
put(${CPACK_SOURCE_ROOT}/packaging/copyright usr/share/doc/input-echo/copyright)
put(${CPACK_CHANGELOG_GZ} usr/share/doc/input-echo/changelog.gz)
put(${CPACK_SOURCE_ROOT}/packaging/lintian-overrides usr/share/lintian/overrides/input-echo)
