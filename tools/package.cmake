# make package: a Debian package of the programs, the simulators, their
# manual pages and the example scripts, built in build-package with
# DEBIAN_PACKAGE on (see Makefile).
if(NOT DEBIAN_PACKAGE)
  return()
endif()
include(GNUInstallDirs)
set(package_files ${CMAKE_SOURCE_DIR}/tools/package)
set(package_doc ${CMAKE_INSTALL_DATADIR}/doc/serialsuite)
install(FILES ${package_files}/copyright DESTINATION ${package_doc})
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.Debian.gz
                   COMMAND gzip -9n -c ${package_files}/changelog > ${CMAKE_BINARY_DIR}/changelog.Debian.gz
                   DEPENDS ${package_files}/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz DESTINATION ${package_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME serialsuite)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "Serial suite maintainers <serialsuite@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Debian's plover (a stenography engine) installs another /usr/bin/plover.
set(CPACK_DEBIAN_PACKAGE_CONFLICTS plover)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-line scripts, XMODEM transfers and terminal emulation files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Eight small command-line programs for work over a serial line, from the
shell or from batch jobs that test exit codes: plover runs a script that
dials a modem, logs in, watches for texts, branches, retries and runs
commands; wren checks such a script without running it; xsend1k, xsendcrc
and xsendsum send a file with XMODEM and xrecv1k and xrecvsum receive one;
kestrel edits terminal emulation files.
.
The programs name serial ports by number, as on a PC, with the device
behind each taken from COM1 to COM4. The package also holds linesim, a
serial line between two pseudo-terminals, and modemsim, a simulated modem
and remote host, for trying scripts and transfers without hardware.")
include(CPack)
