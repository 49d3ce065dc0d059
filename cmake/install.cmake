# What `cmake --install` puts in place: the program and its manual page. What
# only the Debian package holds (its copyright and changelog) is added to the
# package alone, by package-finish.cmake.

# Every mode given, so that neither the umask nor the source tree's modes (a
# `git archive` tree has 0664) reach an installed file or directory; cpack
# takes the directories' mode from here too.
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${runnable})

install(TARGETS input-echo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} PERMISSIONS ${runnable})

# The manual page and the changelog are compressed, as Debian has them; gzip -n
# leaves out the name and time that would differ between builds.
# gzipped(FILE VAR): VAR names FILE's compressed copy in the build tree.
function(gzipped doc var)
    cmake_path(GET doc FILENAME name)
    set(gz ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${gz}
        COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/${doc} > ${gz}
        DEPENDS ${doc}
        COMMENT "Compressing ${doc}")
    set(${var} ${gz} PARENT_SCOPE)
endfunction()
gzipped(doc/input-echo.1 manual)
gzipped(packaging/changelog changelog)
add_custom_target(compressed-docs ALL DEPENDS ${manual} ${changelog})

install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 PERMISSIONS ${readable})
