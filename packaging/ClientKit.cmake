# The client developer's kit: libkavora-client as a static and a shared
# library, its public headers under include/kavora, a CMake package
# (find_package(Kavora): Kavora::client, Kavora::client-shared) and
# kavora-client.pc. Both libraries are built from the sources of the
# kavora-client target, so they always hold the same code, and link only what
# a client needs.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KAVORA_CLIENT_SOVERSION 0)
set(KAVORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kavora)
set(KAVORA_KIT_DIR ${CMAKE_CURRENT_LIST_DIR})

# Both libraries: the client's sources and the objects of the parts it
# stands on, compiled once for both.
kavora_part_view(client kavora_client_view)
set(kavora_client_sources "")
foreach(source ${KAVORA_CLIENT_SOURCES})
  list(APPEND kavora_client_sources ${PROJECT_SOURCE_DIR}/kavora/client/${source})
endforeach()
# The server's signing key stays out: a client only checks signatures.
list(APPEND kavora_client_sources
  "$<FILTER:${KAVORA_PART_OBJECTS_crypto},EXCLUDE,/(AtomicFile|Signature|SigningKeyFile)\\.cpp\\.o$>" ${KAVORA_PART_OBJECTS_wire})
add_library(kavora-client STATIC ${kavora_client_sources})
add_library(kavora-client-shared SHARED ${kavora_client_sources})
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
    $<BUILD_INTERFACE:${kavora_client_view}> $<BUILD_INTERFACE:${KAVORA_PART_VIEW_wire}>
    $<BUILD_INTERFACE:${KAVORA_PART_VIEW_crypto}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_include_directories(${target} PRIVATE ${KAVORA_GENERATED_DIR})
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
# uses, with every project header they include, installed as
# include/kavora/PART/File.h.
file(GLOB kavora_client_headers RELATIVE ${PROJECT_SOURCE_DIR}/kavora CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/kavora/client/*.h)
set(kavora_pending ${kavora_client_headers}
  wire/CommandNumber.h wire/Encoding.h wire/Frame.h crypto/Encrypter.h)
set(KAVORA_CLIENT_PUBLIC_HEADERS "")
while(kavora_pending)
  list(POP_FRONT kavora_pending header)
  if(header IN_LIST KAVORA_CLIENT_PUBLIC_HEADERS OR NOT EXISTS ${PROJECT_SOURCE_DIR}/kavora/${header})
    continue()
  endif()
  list(APPEND KAVORA_CLIENT_PUBLIC_HEADERS ${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/kavora/${header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/kavora/${header} includes REGEX "^#include <kavora/")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include <kavora/([^>]+)>.*" "\\1" included "${line}")
    list(APPEND kavora_pending ${included})
  endforeach()
endwhile()
foreach(header ${KAVORA_CLIENT_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/kavora/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavora/${dir} COMPONENT client_dev)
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
  set(KAVORA_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(KAVORA_PC_VERSION \"${PROJECT_VERSION}\")
  set(KAVORA_PC_LINK_OPTIONS \"${KAVORA_PC_LINK_OPTIONS}\")
  foreach(pc kavora-client kavora-client-static)
    configure_file(\"${KAVORA_KIT_DIR}/\${pc}.pc.in\"
                   \"${CMAKE_CURRENT_BINARY_DIR}/packaging/\${pc}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
         FILES \"${CMAKE_CURRENT_BINARY_DIR}/packaging/\${pc}.pc\")
  endforeach()
" COMPONENT client_dev)
