# What a host vendor installs: the plug-in, its public header and
# jabber-inspect, with a CMake package (find_package(inspector_jabber) gives
# the imported target inspector_jabber::inspector_jabber) and a pkg-config
# file; CPack turns a native Linux build into a .deb.
include(CMakePackageConfigHelpers)

target_include_directories(inspector_jabber INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS inspector_jabber EXPORT inspector_jabber-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/iminsp/host_api.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/iminsp)
install(FILES ${CMAKE_SOURCE_DIR}/docs/INTEGRATION.md ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(TARGET jabber-inspect)
  install(TARGETS jabber-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(IMINSP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/inspector_jabber)
install(EXPORT inspector_jabber-targets NAMESPACE inspector_jabber:: DESTINATION ${IMINSP_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/inspector_jabber-config.cmake.in
  ${CMAKE_BINARY_DIR}/inspector_jabber-config.cmake INSTALL_DESTINATION ${IMINSP_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/inspector_jabber-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/inspector_jabber-config.cmake ${CMAKE_BINARY_DIR}/inspector_jabber-config-version.cmake
  DESTINATION ${IMINSP_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so that the
# installed tree may move (cmake --install --prefix, the .deb's /usr).
file(RELATIVE_PATH IMINSP_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" IMINSP_PC_TO_PREFIX "${IMINSP_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/inspector_jabber.pc.in ${CMAKE_BINARY_DIR}/inspector_jabber.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/inspector_jabber.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME inspector-jabber)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Jabber (XMPP) inspection plug-in and its reference host jabber-inspect")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "inspector_jabber maintainers <inspector-jabber@localhost>")
  # dpkg-shlibdeps works out the Depends line (libpcap, libtins, OpenSSL,
  # zlib, Boost) from the binaries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()
