# The client developer's kit: libkavora-client as a static and a shared
# library, its public headers under include/kavora, a CMake package
# (find_package(Kavora): Kavora::client, Kavora::client-shared) and
# kavora-client.pc. Both libraries are built from the sources of the
# kavora-client target, so they always hold the same code, and link only what
# a client needs.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KAVORA_CLIENT_SOVERSION 0)
set(KAVORA_CLIENT_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kavora)
set(KAVORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kavora)
set(KAVORA_KIT_DIR ${CMAKE_CURRENT_LIST_DIR})

# The same sources, relative ones taken from the directory that defined the target.
get_target_property(kavora_client_sources kavora-client SOURCES)
get_target_property(kavora_client_dir kavora-client SOURCE_DIR)
set(kavora_shared_sources "")
foreach(source ${kavora_client_sources})
  if(NOT source MATCHES "^\\$<" AND NOT IS_ABSOLUTE ${source})
    set(source ${kavora_client_dir}/${source})
  endif()
  list(APPEND kavora_shared_sources ${source})
endforeach()
add_library(kavora-client-shared SHARED ${kavora_shared_sources})
set_target_properties(kavora-client-shared PROPERTIES
  OUTPUT_NAME kavora-client
  VERSION ${PROJECT_VERSION}
  SOVERSION ${KAVORA_CLIENT_SOVERSION}
  EXPORT_NAME client-shared)
set_target_properties(kavora-client PROPERTIES EXPORT_NAME client)

# The public headers do not include Boost, so consumers need only what the
# libraries link: Crypto++, LZ4 and threads.
foreach(target kavora-client kavora-client-shared)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${KAVORA_CLIENT_INCLUDE_DIR}>)
  if(KAVORA_GENERATED_DIR)
    target_include_directories(${target} PRIVATE ${KAVORA_GENERATED_DIR})
  endif()
  # Public for programs built against the installed library: every unit that
  # meets its Asio code must see the same Asio configuration, or inline
  # functions disagree about layouts (inside this tree it is set for all).
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(${target} PRIVATE
    $<BUILD_INTERFACE:Boost::headers> PkgConfig::CRYPTOPP PkgConfig::LZ4 Threads::Threads)
  if(KAVORA_SANITIZE)
    # Instrumented code links only into instrumented programs.
    target_link_options(${target} INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  endif()
endforeach()
add_library(Kavora::client ALIAS kavora-client)
add_library(Kavora::client-shared ALIAS kavora-client-shared)

# Public headers: those of the client and the wire headers a client program
# uses, with every project header they include, keeping their folders.
file(GLOB kavora_client_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/client/*.h)
set(kavora_pending ${kavora_client_headers}
  network/CommandNumber.h network/Encoding.h network/Frame.h crypto/Encrypter.h)
set(KAVORA_CLIENT_PUBLIC_HEADERS "")
while(kavora_pending)
  list(POP_FRONT kavora_pending header)
  if(header IN_LIST KAVORA_CLIENT_PUBLIC_HEADERS OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
    continue()
  endif()
  list(APPEND KAVORA_CLIENT_PUBLIC_HEADERS ${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^#include \"")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND kavora_pending ${included})
  endforeach()
endwhile()
foreach(header ${KAVORA_CLIENT_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
    DESTINATION ${KAVORA_CLIENT_INCLUDE_DIR}/${dir} COMPONENT client_dev)
endforeach()

install(TARGETS kavora-client kavora-client-shared EXPORT KavoraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client_dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client_runtime NAMELINK_COMPONENT client_dev)
install(EXPORT KavoraTargets NAMESPACE Kavora:: DESTINATION ${KAVORA_CMAKE_DIR} COMPONENT client_dev)
configure_package_config_file(${KAVORA_KIT_DIR}/KavoraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/KavoraConfig.cmake INSTALL_DESTINATION ${KAVORA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/packaging/KavoraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/KavoraConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/packaging/KavoraConfigVersion.cmake
  DESTINATION ${KAVORA_CMAKE_DIR} COMPONENT client_dev)

# The wire reference; Debian names the documentation directory after the package.
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkavora-client-dev COMPONENT client_dev)

# The pkg-config files (kavora-client.pc links the shared library, and with
# --static adds what a static link needs; kavora-client-static.pc links the
# static library) name the prefix it is installed under, known only when
# installing (a package installs under /usr).
if(KAVORA_SANITIZE)
  set(KAVORA_PC_LINK_OPTIONS " -fsanitize=address,undefined")
endif()
install(CODE "
  set(KAVORA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KAVORA_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KAVORA_PC_INCLUDEDIR \"${KAVORA_CLIENT_INCLUDE_DIR}\")
  set(KAVORA_PC_VERSION \"${PROJECT_VERSION}\")
  set(KAVORA_PC_LINK_OPTIONS \"${KAVORA_PC_LINK_OPTIONS}\")
  foreach(pc kavora-client kavora-client-static)
    configure_file(\"${KAVORA_KIT_DIR}/\${pc}.pc.in\"
                   \"${CMAKE_CURRENT_BINARY_DIR}/packaging/\${pc}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
         FILES \"${CMAKE_CURRENT_BINARY_DIR}/packaging/\${pc}.pc\")
  endforeach()
" COMPONENT client_dev)
