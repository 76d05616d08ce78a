# Manual pages go in compressed (gzip -9n: no name, no time stamp), as
# distributions ship them; without gzip they go in as they are.
find_program(SONVEX_GZIP gzip)
set(SONVEX_GZIP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake)

function(sonvex_install_man page)
  get_filename_component(source ${page} ABSOLUTE)
  get_filename_component(name ${source} NAME)
  string(REGEX MATCH "[1-9]$" section ${name})
  if(NOT section)
    message(FATAL_ERROR "sonvex_install_man: ${name} does not end in a section number")
  endif()
  if(SONVEX_GZIP)
    set(packed ${CMAKE_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${packed}
      COMMAND ${CMAKE_COMMAND} -DGZIP=${SONVEX_GZIP} -DIN=${source} -DOUT=${packed} -P ${SONVEX_GZIP_SCRIPT}
      DEPENDS ${source} VERBATIM)
    add_custom_target(man_${name} ALL DEPENDS ${packed})
    install(FILES ${packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  else()
    install(FILES ${source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endfunction()
