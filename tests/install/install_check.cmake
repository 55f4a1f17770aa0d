# Installs the build into a fresh DESTDIR and runs each installed program's
# --version there: the programs, their manual pages and the documents must
# all have arrived, and every program must start from where it was put.
# -DBUILD_DIR, -DSOURCE_DIR, -DWORK_DIR, -DPROGRAMS (the built programs).
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}
                        ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

set(root ${WORK_DIR}/usr)
foreach(doc README.md LICENSE changelog.gz copyright inspection.md)
  if(NOT EXISTS ${root}/share/doc/tarnwick/${doc})
    message(FATAL_ERROR "not installed: share/doc/tarnwick/${doc}")
  endif()
endforeach()
file(READ ${root}/share/doc/tarnwick/LICENSE licence LIMIT 200)
if(NOT licence MATCHES "GNU GENERAL PUBLIC LICENSE[ \n]+Version 3")
  message(FATAL_ERROR "LICENSE is not the GPL version 3 text")
endif()

foreach(program IN LISTS PROGRAMS)
  set(bin ${root}/bin/${program})
  if(NOT EXISTS ${bin})
    message(FATAL_ERROR "not installed: bin/${program}")
  endif()
  if(NOT EXISTS ${root}/share/man/man1/${program}.1.gz)
    message(FATAL_ERROR "manual page not installed: share/man/man1/${program}.1.gz")
  endif()
  execute_process(COMMAND ${bin} --version WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "[0-9]+\\.[0-9]+\\.[0-9]+")
    message(FATAL_ERROR "${program} --version: status ${rc}, output:\n${out}${err}")
  endif()
  message(STATUS "${program} --version: ${out}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
