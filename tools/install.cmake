# Installation (make install PREFIX=...): the eight programs, a manual page for
# each, and the page of the script language.  Included once every program's
# target is defined.
include(GNUInstallDirs)
set(suite_programs plover wren xsend1k xsendcrc xsendsum xrecv1k xrecvsum kestrel)
foreach(program ${suite_programs})
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/man/plover-script.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
