# Install rules of the server, the tools, the example configuration and the
# README, and the package tests.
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

# The commented example of a stage's configuration, /etc/kavora/example.json.
install(FILES ${KAVORA_PACKAGING_DIR}/config.json DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kavora
  RENAME example.json)
# The developer's README stays in the source tree: the package documents
# a stage in its man pages and README.Debian.

# The Debian packages (debian/, built with dpkg-buildpackage) take these
# files from the install tree; the systemd unit is debian/'s own.
if(KAVORA_TESTS)
  # Builds the packages from a copy of the source tree and checks them: the
  # file lists, control data, libraries, maintainer scripts and lintian;
  # then the unit with systemd-analyze and the examples against the client
  # packages. Skipped (77) where the packaging tools are missing.
  add_test(NAME kavora-package
    COMMAND ${KAVORA_PACKAGING_DIR}/check-package.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/package-check)
  set_tests_properties(kavora-package PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 1500 FIXTURES_SETUP kavora-package RESOURCE_LOCK kavora-package)
  add_test(NAME kavora-unit-verify
    COMMAND ${KAVORA_PACKAGING_DIR}/verify-unit.sh ${CMAKE_BINARY_DIR}/package-check)
  set_tests_properties(kavora-unit-verify PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 120 FIXTURES_REQUIRED kavora-package RESOURCE_LOCK kavora-package)
  # The Kubernetes manifests, offline. Skipped (77) without kubectl.
  add_test(NAME kavora-kubernetes-manifests
    COMMAND ${KAVORA_PACKAGING_DIR}/kubernetes/check-manifests.sh $<TARGET_FILE:kavora-server>)
  set_tests_properties(kavora-kubernetes-manifests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  # The container image built from those packages and run under podman.
  # Skipped (77) without root, podman, buildah, mmdebstrap or curl.
  if(TARGET kavora-chat-bot)
    add_test(NAME kavora-oci-image
      COMMAND ${KAVORA_PACKAGING_DIR}/oci/check-image.sh ${CMAKE_BINARY_DIR}/package-check
              $<TARGET_FILE:kavora-status> $<TARGET_FILE:kavora-load> $<TARGET_FILE:kavora-chat-bot>
              ${CMAKE_BINARY_DIR}/oci-check)
    set_tests_properties(kavora-oci-image PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT 900 FIXTURES_REQUIRED kavora-package RESOURCE_LOCK kavora-package)
  endif()
endif()

# A command-line tool (kavora-status, kavora-admin) checked by its script
# against real servers. Their start tests the global shared-memory object
# that the with-client tests create: they share that lock.
foreach(tool status admin)
  if(KAVORA_TESTS AND TARGET kavora-${tool})
    add_test(NAME kavora-${tool}-cli
      COMMAND ${PROJECT_SOURCE_DIR}/tools/${tool}/check-cli.sh $<TARGET_FILE:kavora-${tool}>
              $<TARGET_FILE:kavora-server> ${CMAKE_BINARY_DIR}/${tool}-check)
    set_tests_properties(kavora-${tool}-cli PROPERTIES RESOURCE_LOCK KVR_SERVER_WITH_CLIENT TIMEOUT 120)
  endif()
endforeach()
