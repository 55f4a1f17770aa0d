# Installation and the Debian package: every program of the project with
# its manual page, and the documents a user looks for.
include(GNUInstallDirs)

# Manual pages and the changelog are compressed as man and Debian expect
# them (-n: no name or time inside, so equal sources give equal files).
find_program(TW_GZIP gzip REQUIRED)
set(TW_PROGRAMS tarnwick tarnwick-blocks tarnwick-rescue)
set(TW_DOC_FILES)
set(TW_BUILT_PROGRAMS)
foreach(program IN LISTS TW_PROGRAMS)
  if(TARGET ${program})
    list(APPEND TW_BUILT_PROGRAMS ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # Every page's footer carries the version and date of this file's project().
    configure_file(${CMAKE_SOURCE_DIR}/docs/${program}.1.in ${CMAKE_BINARY_DIR}/man/${program}.1 @ONLY)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${program}.1.gz
                       COMMAND ${TW_GZIP} -9nkf ${CMAKE_BINARY_DIR}/man/${program}.1
                       DEPENDS ${CMAKE_BINARY_DIR}/man/${program}.1)
    list(APPEND TW_DOC_FILES ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
    install(FILES ${CMAKE_BINARY_DIR}/man/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
# The project's changelog is the upstream one (changelog.gz); the package's
# own, in Debian's format, says which release it packages
# (changelog.Debian.gz), dated by the release date above.
set(TW_PACKAGE_RELEASE 1)
set(TW_PACKAGE_CONTACT "Tarnwick maintainers <maintainers@tarnwick.invalid>"
    CACHE STRING "Maintainer named in the Debian package")
string(REGEX MATCH "^([0-9]+)-0?([0-9]+)-0?([0-9]+)$" tw_date ${TW_RELEASE_DATE})
set(tw_y ${CMAKE_MATCH_1})
set(tw_m ${CMAKE_MATCH_2})
set(tw_d ${CMAKE_MATCH_3})
# Zeller's congruence: the weekday an RFC 2822 date names.
if(tw_m LESS 3)
  math(EXPR tw_m "${tw_m} + 12")
  math(EXPR tw_y "${tw_y} - 1")
endif()
math(EXPR tw_wd "(${tw_d} + (13 * (${tw_m} + 1)) / 5 + ${tw_y} + ${tw_y} / 4 - ${tw_y} / 100 + ${tw_y} / 400) % 7")
set(tw_weekdays Sat Sun Mon Tue Wed Thu Fri)
list(GET tw_weekdays ${tw_wd} tw_weekday)
string(REGEX MATCH "^([0-9]+)-0?([0-9]+)-([0-9]+)$" tw_date ${TW_RELEASE_DATE})
set(tw_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR tw_mi "${CMAKE_MATCH_2} - 1")
list(GET tw_months ${tw_mi} tw_month)
file(WRITE ${CMAKE_BINARY_DIR}/man/changelog.Debian
     "tarnwick (${PROJECT_VERSION}-${TW_PACKAGE_RELEASE}) unstable; urgency=medium\n\n"
     "  * Tarnwick ${PROJECT_VERSION}; its changes are in changelog.gz.\n\n"
     " -- ${TW_PACKAGE_CONTACT}  ${tw_weekday}, ${CMAKE_MATCH_3} ${tw_month} ${CMAKE_MATCH_1} 00:00:00 +0000\n")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/changelog.gz
                   COMMAND ${TW_GZIP} -9nc ${CMAKE_SOURCE_DIR}/CHANGELOG.md > ${CMAKE_BINARY_DIR}/man/changelog.gz
                   DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/changelog.Debian.gz
                   COMMAND ${TW_GZIP} -9nkf ${CMAKE_BINARY_DIR}/man/changelog.Debian
                   DEPENDS ${CMAKE_BINARY_DIR}/man/changelog.Debian)
list(APPEND TW_DOC_FILES ${CMAKE_BINARY_DIR}/man/changelog.gz ${CMAKE_BINARY_DIR}/man/changelog.Debian.gz)
add_custom_target(tw_docs ALL DEPENDS ${TW_DOC_FILES})
# What the package holds, without the tests and benchmarks:
# `cmake --build build/release -j --target programs`. Installing and
# packaging take what was built and build nothing more.
add_custom_target(programs DEPENDS ${TW_BUILT_PROGRAMS} tw_docs)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(FILES README.md LICENSE docs/inspection.md docs/copyright ${CMAKE_BINARY_DIR}/man/changelog.gz
              ${CMAKE_BINARY_DIR}/man/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TW_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cassette tape recordings to tape images for emulators")
# The long description, in lines of Debian's width (the summary above is
# its first line in the package).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tarnwick turns audio recordings of home-computer cassette tapes
(1200/2400 Hz FSK, the 1200-baud block format) into tape images:
FREXO text, CSW and UEF files for emulators.
.
tarnwick decodes a recording, tarnwick-blocks reports what an image
holds block by block, and tarnwick-rescue brings the blocks of a worn
tape back from one or more recordings.")
set(CPACK_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TW_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library packages the programs need, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
