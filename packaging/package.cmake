# The Debian package "tarvo": everything the tree installs, and the CPack settings that
# turn it into one .deb (`cpack -G DEB` in a build tree; scripts/package does the whole
# release build). Included by the top-level CMakeLists after every module, so that it sees
# every program target the tree builds.
#
# Installed, below the prefix (/usr in the package):
#   lib/tarvo/fenwa.lumoth.Tarvo.PrivilegedHelper    the root helper, 0755, never setuid
#   lib/tarvo/TarvoShell, bin/TarvoShell (a link)     the desktop app, when the tree builds it;
#                                                     the helper accepts by default only the one beside it
#   share/applications/fenwa.lumoth.Tarvo.desktop     its launcher entry
#   share/icons/hicolor/scalable/apps/..., status/... its icon and its status item's symbolic icon
#   lib/systemd/system/<helper>.socket, .service      the helper starts only through these
#   lib/systemd/system/fenwa.lumoth.Tarvo.UndoChanges.service
#                                                     at boot, undoes what a helper left
#   lib/tmpfiles.d/tarvo.conf                         the log directory
# The maintainer scripts (packaging/debian) create the tarvo group whose members the helper
# serves, add the installing sudo user to it and enable the boot unit.

if(TARVO_FUZZ OR TARVO_SANITIZE STREQUAL "thread")
  return()  # these trees build tests only, not the programs
endif()

set(TARVO_PACKAGE_COMPONENT tarvo)
set(tarvo_helper fenwa.lumoth.Tarvo.PrivilegedHelper)
set(tarvo_units_source ${PROJECT_SOURCE_DIR}/helper-service/service/systemd)
set(tarvo_units_binary ${PROJECT_BINARY_DIR}/packaging/systemd)

# Directories the install creates are 0755 whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The programs that go into the package; scripts/package builds this target only.
add_custom_target(package-programs DEPENDS ${tarvo_helper})

install(TARGETS ${tarvo_helper} RUNTIME DESTINATION lib/tarvo COMPONENT ${TARVO_PACKAGE_COMPONENT})
if(TARGET TarvoShell)
  add_dependencies(package-programs TarvoShell)
  install(TARGETS TarvoShell RUNTIME DESTINATION lib/tarvo COMPONENT ${TARVO_PACKAGE_COMPONENT})
  # The command on the PATH is a relative link, installed as a link.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/bin)
  file(CREATE_LINK ../lib/tarvo/TarvoShell ${PROJECT_BINARY_DIR}/packaging/bin/TarvoShell SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/bin/TarvoShell DESTINATION bin COMPONENT ${TARVO_PACKAGE_COMPONENT})
  set(tarvo_shell_data ${PROJECT_SOURCE_DIR}/shell/app)
  install(FILES ${tarvo_shell_data}/fenwa.lumoth.Tarvo.desktop DESTINATION share/applications
          COMPONENT ${TARVO_PACKAGE_COMPONENT})
  install(FILES ${tarvo_shell_data}/icons/fenwa.lumoth.Tarvo.svg DESTINATION share/icons/hicolor/scalable/apps
          COMPONENT ${TARVO_PACKAGE_COMPONENT})
  install(FILES ${tarvo_shell_data}/icons/ZevStatus-connected-symbolic.svg
          DESTINATION share/icons/hicolor/scalable/status COMPONENT ${TARVO_PACKAGE_COMPONENT})
endif()

# The service unit names the helper where this install puts it, so the prefix is only
# known at install time (cpack installs with /usr, `cmake --install --prefix` with its own).
# The boot unit that undoes what a helper left when the machine went down is named the same way.
set(tarvo_boot_unit fenwa.lumoth.Tarvo.UndoChanges.service)
install(CODE "
  set(TARVO_HELPER_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/lib/tarvo/${tarvo_helper}\")
  configure_file(\"${tarvo_units_source}/${tarvo_helper}.service.in\" \"${tarvo_units_binary}/${tarvo_helper}.service\" @ONLY)
  configure_file(\"${tarvo_units_source}/${tarvo_boot_unit}.in\" \"${tarvo_units_binary}/${tarvo_boot_unit}\" @ONLY)"
  COMPONENT ${TARVO_PACKAGE_COMPONENT})
install(FILES ${tarvo_units_source}/${tarvo_helper}.socket ${tarvo_units_binary}/${tarvo_helper}.service
              ${tarvo_units_binary}/${tarvo_boot_unit}
        DESTINATION lib/systemd/system COMPONENT ${TARVO_PACKAGE_COMPONENT})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME tarvo.conf
        COMPONENT ${TARVO_PACKAGE_COMPONENT})

set(TARVO_PACKAGE_MAINTAINER "Tarvo developers <tarvo@localhost>" CACHE STRING "Maintainer field of the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VERSION ${TARVO_APP_VERSION})  # what the updater compares with the manifest
set(CPACK_PACKAGE_CONTACT ${TARVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rule-based proxy client for Linux desktops")
# The long description; CPack puts the summary above it.
set(CPACK_PACKAGE_DESCRIPTION "\
Tarvo sends each connection direct or through a chosen Shadowsocks, Trojan or
Hysteria2 proxy by its rule sets, as a local HTTP proxy on 127.0.0.1:1289 or as a
TUN device with fake-IP DNS. The root helper that runs the engine starts on demand
through its systemd socket, for root and the members of the tarvo group.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tarvo_<version>_<arch>.deb
# Library dependencies from dpkg-shlibdeps; the rest by hand: addgroup in postinst, systemd
# for the units and the log directory, gsettings and its proxy schema for the desktop proxy.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, systemd")
# Libraries the engine loads only when used (the QUIC stack) are invisible to dpkg-shlibdeps.
get_property(loaded_libraries GLOBAL PROPERTY TARVO_LOADED_LIBRARIES)
foreach(library IN LISTS loaded_libraries)
  execute_process(COMMAND dpkg-query -S ${library} OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:]+):")
    message(WARNING "no package owns ${library}; the package won't depend on it")
    continue()
  endif()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${CMAKE_MATCH_1}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libglib2.0-bin, gsettings-desktop-schemas")
if(TARGET TarvoShell)
  # The app registers the helper and installs updates through the authentication dialog;
  # without it, root enables the socket and installs updates by hand.
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", pkexec")
  # Profile and proxy names carry flag and other emoji; without a colour emoji font they
  # show as boxes.
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", fonts-noto-color-emoji")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Only what the package holds, installed under /usr; DESTDIR keeps CMAKE_INSTALL_PREFIX the
# real one while cpack installs, for the service unit above.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};${TARVO_PACKAGE_COMPONENT};/")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
include(CPack)

add_test(NAME tarvo_package
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/package_test.sh
          ${PROJECT_BINARY_DIR} ${TARVO_APP_VERSION} $<TARGET_EXISTS:TarvoShell>)
set_tests_properties(tarvo_package PROPERTIES LABELS "helper;package;helper-access" TIMEOUT 300)
