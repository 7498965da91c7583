# Install rules and the Debian package: the server, the tools, the systemd
# template unit and an example config.json. `cpack -G DEB` in the build
# directory writes kavora-server_<version>_<arch>.deb.
include(GNUInstallDirs)

set(KAVORA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
# Install rules without a component of their own belong to kavora-server.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME server)

install(TARGETS kavora-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Every tool under tools/ goes to bin/.
file(GLOB KAVORA_TOOL_DIRS LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/tools/*)
foreach(dir ${KAVORA_TOOL_DIRS})
  if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
    get_property(tool_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${tool_targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
      endif()
    endforeach()
  endif()
endforeach()

install(FILES ${KAVORA_PACKAGING_DIR}/config.json DESTINATION ${CMAKE_INSTALL_DATADIR}/kavora)
# Debian names the documentation directory after the package.
set(KAVORA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kavora-server)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KAVORA_DOC_DIR})

# The unit names the server by its installed path, which is known only when
# installing (cpack installs under its own prefix, /usr).
install(CODE "
  set(KAVORA_SERVER_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/kavora-server\")
  set(KAVORA_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${KAVORA_DOC_DIR}\")
  configure_file(\"${KAVORA_PACKAGING_DIR}/kavora-server@.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/packaging/kavora-server@.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/packaging/kavora-server@.service\")
")

set(CPACK_PACKAGE_NAME kavora-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kavora")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dedicated server of a small online multi-user world")
set(CPACK_PACKAGE_DESCRIPTION
  "Clients keep one TCP connection to the server and exchange compact framed\ncommands over it; a UDP socket on the same port answers a status query.\nRuns one instance per stage under systemd (kavora-server@STAGE) and ships\nthe kavora-status probe.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kavora maintainers <maintainers@kavora.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime packages of the shared libraries the binaries load (Debian 12).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libboost-json1.81.0, libboost-container1.81.0, libcrypto++8, liblz4-1, libstdc++6 (>= 12), libgcc-s1, libc6 (>= 2.34)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${KAVORA_PACKAGING_DIR}/postinst ${KAVORA_PACKAGING_DIR}/prerm ${KAVORA_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(${KAVORA_PACKAGING_DIR}/ClientPackages.cmake)
include(CPack)

if(KAVORA_TESTS)
  add_test(NAME kavora-package
    COMMAND ${KAVORA_PACKAGING_DIR}/check-package.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/package-check)
  set_tests_properties(kavora-package PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 300 FIXTURES_SETUP kavora-package RESOURCE_LOCK kavora-package)
  add_test(NAME kavora-unit-verify
    COMMAND ${KAVORA_PACKAGING_DIR}/verify-unit.sh ${CMAKE_BINARY_DIR}/package-check)
  set_tests_properties(kavora-unit-verify PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 120 FIXTURES_REQUIRED kavora-package RESOURCE_LOCK kavora-package)
endif()

if(KAVORA_TESTS AND TARGET kavora-status)
  # kavora-status against real servers. Their start tests the global
  # shared-memory object that the with-client tests create: share their lock.
  add_test(NAME kavora-status-cli
    COMMAND ${PROJECT_SOURCE_DIR}/tools/status/check-cli.sh $<TARGET_FILE:kavora-status>
            $<TARGET_FILE:kavora-server> ${CMAKE_BINARY_DIR}/status-check)
  set_tests_properties(kavora-status-cli PROPERTIES RESOURCE_LOCK KVR_SERVER_WITH_CLIENT TIMEOUT 120)
endif()

if(KAVORA_TESTS AND TARGET kavora-admin)
  # kavora-admin against a real server, under the same lock.
  add_test(NAME kavora-admin-cli
    COMMAND ${PROJECT_SOURCE_DIR}/tools/admin/check-cli.sh $<TARGET_FILE:kavora-admin>
            $<TARGET_FILE:kavora-server> ${CMAKE_BINARY_DIR}/admin-check)
  set_tests_properties(kavora-admin-cli PROPERTIES RESOURCE_LOCK KVR_SERVER_WITH_CLIENT TIMEOUT 120 LABELS e2e)
endif()
