# Installation (make install PREFIX=...): the eight programs, the line and
# modem simulators, a manual page for each, the page of the script
# language and the example scripts.  Included once every program's target is defined.  For the
# Debian package (DEBIAN_PACKAGE, see Makefile) the pages go in compressed,
# with the alias pages as links to their compressed page.
include(GNUInstallDirs)
set(suite_programs plover wren xsend1k xsendcrc xsendsum xrecv1k xrecvsum kestrel linesim modemsim)
install(TARGETS ${suite_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(man_pages plover.1 wren.1 xsend1k.1 xrecv1k.1 kestrel.1 linesim.1 modemsim.1 plover-script.5)
# Alias pages: symbolic links in man/, so man -l works in the source tree.
set(man_aliases xsendcrc.1 xsendsum.1 xrecvsum.1)
set(man_source ${CMAKE_SOURCE_DIR}/man)
set(man_built ${CMAKE_BINARY_DIR}/man)
foreach(page ${man_pages} ${man_aliases})
  string(REGEX MATCH "[0-9]$" section ${page})
  if(NOT DEBIAN_PACKAGE)
    install(FILES ${man_source}/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  elseif(page IN_LIST man_aliases)
    file(READ_SYMLINK ${man_source}/${page} target)
    file(MAKE_DIRECTORY ${man_built})
    file(CREATE_LINK ${target}.gz ${man_built}/${page}.gz SYMBOLIC)
    install(FILES ${man_built}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  else()
    add_custom_command(OUTPUT ${man_built}/${page}.gz
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${man_built}
                       COMMAND gzip -9n -c ${man_source}/${page} > ${man_built}/${page}.gz
                       DEPENDS ${man_source}/${page} VERBATIM)
    list(APPEND man_compressed ${man_built}/${page}.gz)
    install(FILES ${man_built}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
if(DEBIAN_PACKAGE)
  add_custom_target(man_pages ALL DEPENDS ${man_compressed})
endif()

# The example scripts, as a first reference for the script language.
install(FILES ${CMAKE_SOURCE_DIR}/examples/demo.scr ${CMAKE_SOURCE_DIR}/examples/console.scr
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/serialsuite/examples)
