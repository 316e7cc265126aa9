# What is installed, and the packages made of it: a Debian package (cpack -G
# DEB) on Linux, a zip (cpack -G ZIP) for Windows.
include(GNUInstallDirs)

# The man page takes its version from project(); the source keeps a
# placeholder in its .TH line.
configure_file(doc/quorvane.1 ${PROJECT_BINARY_DIR}/doc/quorvane.1 @ONLY)

# The maintainer of the Debian package: a host lintian accepts (a domain name
# with a dot; it refuses localhost and the like). example.org is reserved for
# examples: a distribution sets its own address here.
set(QUORVANE_MAINTAINER "quorvane authors <quorvane@example.org>" CACHE STRING
    "Maintainer of the Debian package, name and mail address")

if(WIN32)
  # The zip holds quorvane.exe, the licence, the README and the man page as
  # plain text, side by side.
  find_program(GROFF groff REQUIRED)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/quorvane.txt
    COMMAND ${GROFF} -man -Tascii -P-cbou ${PROJECT_BINARY_DIR}/doc/quorvane.1 > ${PROJECT_BINARY_DIR}/doc/quorvane.txt
    DEPENDS ${PROJECT_BINARY_DIR}/doc/quorvane.1
    COMMENT "Writing the man page as text")
  add_custom_target(man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/quorvane.txt)
  install(TARGETS quorvane RUNTIME DESTINATION .)
  install(FILES LICENSE README.md ${PROJECT_BINARY_DIR}/doc/quorvane.txt DESTINATION .)
else()
  # Debian wants the man page and the changelog compressed at the highest
  # level and without a time stamp. The changelog and the copyright file are
  # the Debian source package's own (debian/), so the package dpkg-buildpackage
  # makes and this one carry the same.
  find_program(GZIP gzip REQUIRED)
  configure_file(debian/changelog ${PROJECT_BINARY_DIR}/doc/changelog COPYONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/quorvane.1.gz ${PROJECT_BINARY_DIR}/doc/changelog.gz
    COMMAND ${GZIP} -9nkf quorvane.1 changelog
    DEPENDS ${PROJECT_BINARY_DIR}/doc/quorvane.1 ${PROJECT_BINARY_DIR}/doc/changelog
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/doc
    COMMENT "Compressing the man page and the changelog")
  add_custom_target(man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/quorvane.1.gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)
  install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/doc/quorvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES debian/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The completion of the options, where bash-completion loads it on first use.
  install(FILES completion/quorvane DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  # A nightly pass under cron and as a systemd timer, and the example list.
  install(FILES examples/files.bbs examples/quorvane-nightly.cron examples/quorvane-nightly.service
                examples/quorvane-nightly.timer
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the quorvane authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sort a BBS files.bbs list in place, by 8.3 name or newest first")
set(CPACK_PACKAGE_DESCRIPTION
  "quorvane rewrites the files.bbs list of a bulletin-board system's file area so
that its entries stand in 8.3 file-name order or, with the order letter d,
newest file first. Description lines move with their entry, the header stays on
top, and the list is replaced in one step through a flushed temporary copy, so
it is always either the old list or the complete new one.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${QUORVANE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  # dpkg-shlibdeps finds no symbols of the target's libraries on the build
  # machine (Debian's cross libraries carry none), so a cross build states the
  # native build's Depends; the package test checks that the binary asks for
  # no newer libc than that. The architecture comes from the toolchain file.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 6)")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(NOT WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
include(CPack)
