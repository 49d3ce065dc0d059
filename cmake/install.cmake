# What `cmake --install` puts in place: the program and its manual page. What
# only the Debian package holds (its copyright and changelog) is added to the
# package alone, by package-finish.cmake.

install(TARGETS input-echo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Compressed, as Debian has manual pages; gzip -n leaves out the name and
# time that would differ between builds.
set(manual ${CMAKE_CURRENT_BINARY_DIR}/input-echo.1.gz)
add_custom_command(OUTPUT ${manual}
    COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/doc/input-echo.1 > ${manual}
    DEPENDS doc/input-echo.1
    COMMENT "Compressing doc/input-echo.1")
add_custom_target(manual ALL DEPENDS ${manual})
install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
