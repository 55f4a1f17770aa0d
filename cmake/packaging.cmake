# Installation and the Debian package: every program of the project with
# its manual page, and the documents a user looks for.
include(GNUInstallDirs)

set(TW_PROGRAMS tarnwick tarnwick-blocks tarnwick-rescue)
foreach(program IN LISTS TW_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(EXISTS ${CMAKE_SOURCE_DIR}/docs/${program}.1)
      install(FILES ${CMAKE_SOURCE_DIR}/docs/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endif()
endforeach()
install(FILES README.md LICENSE CHANGELOG.md docs/inspection.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(TW_PACKAGE_CONTACT "Tarnwick maintainers <maintainers@tarnwick.invalid>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TW_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cassette tape recordings to tape images for emulators")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarnwick turns audio recordings of home-computer cassette tapes (1200/2400 Hz FSK, \
the 1200-baud block format) into tape images: FREXO text, CSW and UEF files for emulators. \
tarnwick decodes a recording, tarnwick-blocks reports what an image holds block by block, \
and tarnwick-rescue brings the blocks of a worn tape back from one or more recordings.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library packages the programs need, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
