# Run by cpack on the staged files, as Debian's own tools finish a package:
# the program stripped, with the compiler's .comment and .note sections
# removed; then what the package alone holds put in place: the copyright, the
# changelog the build compressed (install.cmake) and the lintian overrides.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program IN LISTS programs)
    execute_process(COMMAND ${CPACK_STRIP_COMMAND} --remove-section=.comment --remove-section=.note ${program}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Not file(INSTALL): cpack's DESTDIR would be put in front of the path.
set(doc ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/input-echo)
file(MAKE_DIRECTORY ${doc})
file(COPY_FILE ${CPACK_SOURCE_ROOT}/packaging/copyright ${doc}/copyright ONLY_IF_DIFFERENT)
file(COPY_FILE ${CPACK_CHANGELOG_GZ} ${doc}/changelog.gz ONLY_IF_DIFFERENT)
set(overrides ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/lintian/overrides)
file(MAKE_DIRECTORY ${overrides})
file(COPY_FILE ${CPACK_SOURCE_ROOT}/packaging/lintian-overrides ${overrides}/input-echo ONLY_IF_DIFFERENT)
