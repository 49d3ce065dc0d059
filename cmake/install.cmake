# What `cmake --install` puts in place: the program and its manual page. What
# only the Debian package holds (its copyright and changelog) is added to the
# package alone, by package-finish.cmake.

install(TARGETS input-echo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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

install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
