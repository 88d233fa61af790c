# What `cmake --install BUILD --prefix P` puts where, in components that a
# packager takes one by one (cmake --install BUILD --component tools):
#
#   tools        P/bin/pkgtool, P/bin/devsim, P/bin/mbr
#   man          P/share/man/man1/pkgtool.1, devsim.1, mbr.1 (help2man,
#                from the programs' --help at build time)
#   completion   P/share/bash-completion/completions/pkgtool, devsim
#   arm-updater  P/lib/updater/arm/updater, the reader's static ARM updater,
#                where a recovery image's build takes it: the host build's
#                board updater (updater_arm) or a cross build's updater
#
# `make package` (CPack) makes the Debian package of the first three, its
# dependencies named by dpkg-shlibdeps from the libraries the tools link.
set(UPDATER_ARM_DESTINATION lib/updater/arm)

if(CMAKE_CROSSCOMPILING)
  # A cross build makes the device program alone (the host tools are the PC's).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    install(TARGETS updater RUNTIME DESTINATION ${UPDATER_ARM_DESTINATION} COMPONENT arm-updater)
  endif()
  return()
endif()

if(TARGET updater_arm)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/arm/updater DESTINATION ${UPDATER_ARM_DESTINATION}
          COMPONENT arm-updater)
  # install(PROGRAMS) strips nothing: --strip takes the ARM tool to it.
  find_program(ARM_LINUX_STRIP arm-linux-gnueabihf-strip)
  if(ARM_LINUX_STRIP)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND ${ARM_LINUX_STRIP}
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${UPDATER_ARM_DESTINATION}/updater\")
      endif()" COMPONENT arm-updater)
  endif()
endif()

if(NOT UPDATER_HOST_TOOLS)
  return()
endif()

install(TARGETS pkgtool devsim mbr RUNTIME DESTINATION bin COMPONENT tools)

# One file completes both tools; bash-completion loads it by the name typed.
foreach(tool pkgtool devsim)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/reader-tools.bash
          DESTINATION share/bash-completion/completions RENAME ${tool} COMPONENT completion)
endforeach()

# The pages' NAME lines; the rest of each page is the program's --help.
set(MANPAGE_NAME_pkgtool "build and check update packages for the e-ink reader's firmware updater")
set(MANPAGE_NAME_devsim "the e-ink reader simulated on a PC, to try update packages on")
set(MANPAGE_NAME_mbr "write or print the partition table of the e-ink reader's eMMC")
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(manpages)
  foreach(tool pkgtool devsim mbr)
    set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/manpage.sh ${HELP2MAN} $<TARGET_FILE:${tool}> ${page}
              ${MANPAGE_NAME_${tool}}
      DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/manpage.sh
      COMMENT "Making the manual page ${tool}.1 from ${tool} --help"
      VERBATIM)
    list(APPEND manpages ${page})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${manpages})
  install(FILES ${manpages} DESTINATION share/man/man1 COMPONENT man)
else()
  message(STATUS "help2man not found (Debian: help2man): the manual pages are not made")
  add_custom_target(manpages COMMAND ${CMAKE_COMMAND} -E echo "help2man not found: no manual pages")
endif()

# The Debian package of the host tools: `make package`, or cpack in BUILD.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME eink-updater-tools)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "build, check and try update packages for an e-ink reader's firmware updater")
set(CPACK_PACKAGE_DESCRIPTION
    "pkgtool builds, signs and checks update packages with the updater's own reader and
write rules; devsim runs the updater on a sandbox device on the PC; mbr writes or
prints the reader's partition table on a disk image.")
set(UPDATER_PACKAGE_MAINTAINER "E-ink reader updater maintainers" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${UPDATER_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL tools man completion)
include(CPack)
