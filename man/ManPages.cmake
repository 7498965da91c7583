# The manual pages: one scdoc source per page under man/, turned into roff
# at build time and installed under share/man. KAVORA_MAN=AUTO builds them
# when scdoc is there, ON requires it (the package build), OFF skips them.
set(KAVORA_MAN AUTO CACHE STRING "Build the manual pages with scdoc (AUTO, ON or OFF)")
set_property(CACHE KAVORA_MAN PROPERTY STRINGS AUTO ON OFF)

if(NOT KAVORA_MAN STREQUAL "OFF")
  find_program(KAVORA_SCDOC scdoc)
  if(NOT KAVORA_SCDOC AND KAVORA_MAN STREQUAL "ON")
    message(FATAL_ERROR "KAVORA_MAN=ON, but scdoc is not installed")
  endif()
endif()

if(KAVORA_SCDOC AND NOT KAVORA_MAN STREQUAL "OFF")
  include(GNUInstallDirs)
  # page and section; the install rules' component is the package's
  set(KAVORA_MAN_PAGES kavora-server.8 kavora-status.1 kavora-admin.1 kavora-load.1 kavora-soak.1)
  set(KAVORA_MAN_OUTPUTS "")
  foreach(page ${KAVORA_MAN_PAGES})
    string(REGEX MATCH "[0-9]$" section ${page})
    set(source ${CMAKE_CURRENT_LIST_DIR}/${page}.scd)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${KAVORA_SCDOC} < ${source} > ${output}
      DEPENDS ${source} VERBATIM)
    list(APPEND KAVORA_MAN_OUTPUTS ${output})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(kavora-man ALL DEPENDS ${KAVORA_MAN_OUTPUTS})
endif()
