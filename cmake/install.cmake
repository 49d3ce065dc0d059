# What `cmake --install` puts in place, and the package holds.

install(TARGETS input-echo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page and the changelog are installed compressed, as Debian has
# them; gzip -n leaves out the name and time that would differ between builds.
foreach(doc doc/input-echo.1 packaging/changelog)
    cmake_path(GET doc FILENAME name)
    set(gz ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${gz}
        COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/${doc} > ${gz}
        DEPENDS ${doc}
        COMMENT "Compressing ${doc}")
    list(APPEND compressed ${gz})
endforeach()
add_custom_target(compressed-docs ALL DEPENDS ${compressed})
list(POP_FRONT compressed manual changelog)

install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The copyright file holds the licence, so LICENSE itself is not installed.
install(FILES README.md packaging/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
