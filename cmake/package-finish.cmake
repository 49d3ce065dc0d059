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
# copies take their source's mode, and new directories the umask's: each is
# given its mode.
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
foreach(dir usr/share/doc usr/share/doc/input-echo usr/share/lintian usr/share/lintian/overrides)
    file(MAKE_DIRECTORY ${root}/${dir})
    file(CHMOD ${root}/${dir} PERMISSIONS ${runnable})
endforeach()
# put(FROM TO): FROM copied to TO in the package, mode 0644.
function(put from to)
    file(COPY_FILE ${from} ${root}/${to} ONLY_IF_DIFFERENT)
    file(CHMOD ${root}/${to} PERMISSIONS ${readable})
endfunction()
put(${CPACK_SOURCE_ROOT}/packaging/copyright usr/share/doc/input-echo/copyright)
put(${CPACK_CHANGELOG_GZ} usr/share/doc/input-echo/changelog.gz)
put(${CPACK_SOURCE_ROOT}/packaging/lintian-overrides usr/share/lintian/overrides/input-echo)
