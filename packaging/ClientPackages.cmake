# One CPack run writes three Debian packages: kavora-server (everything
# installed without a component of its own), libkavora-client0 (the shared
# client library) and kavora-client-dev (headers, static library, CMake and
# pkg-config files). The server's package settings, made as single-package
# defaults, become the server component's own so the client packages do not
# inherit its dependencies and maintainer scripts.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server client_runtime client_dev)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kavora-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA "${CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA}")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION ${CPACK_DEBIAN_PACKAGE_SECTION})
# CPack would put the one summary on top of every package's description.
set(CPACK_COMPONENT_SERVER_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
unset(CPACK_DEBIAN_PACKAGE_DEPENDS)
unset(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)

set(KAVORA_CLIENT_RUNTIME_PACKAGE libkavora-client${KAVORA_CLIENT_SOVERSION})
set(CPACK_DEBIAN_CLIENT_RUNTIME_PACKAGE_NAME ${KAVORA_CLIENT_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_CLIENT_RUNTIME_PACKAGE_SECTION libs)
# The runtime packages of what libkavora-client.so loads (Debian 12).
set(CPACK_DEBIAN_CLIENT_RUNTIME_PACKAGE_DEPENDS
  "libcrypto++8, liblz4-1, libstdc++6 (>= 12), libgcc-s1, libc6 (>= 2.34)")
# A shlibs file for every package with a shared library (only this one).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_CLIENT_RUNTIME_DESCRIPTION
  "Client library of the Kavora protocol\nThe shared library libkavora-client: a blocking client of the Kavora\nserver's framed TCP protocol and its UDP status query.")

set(CPACK_DEBIAN_CLIENT_DEV_PACKAGE_NAME kavora-client-dev)
set(CPACK_DEBIAN_CLIENT_DEV_PACKAGE_SECTION libdevel)
# The CMake package finds Crypto++ and LZ4 through pkg-config.
set(CPACK_DEBIAN_CLIENT_DEV_PACKAGE_DEPENDS
  "${KAVORA_CLIENT_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), libcrypto++-dev, liblz4-dev, pkgconf | pkg-config")
set(CPACK_COMPONENT_CLIENT_DEV_DESCRIPTION
  "Client library of the Kavora protocol (development files)\nHeaders under /usr/include/kavora, the static library, the CMake package\n(find_package(Kavora), Kavora::client), kavora-client.pc and the wire\nreference.")
