# Debian packages made by cpack from the build tree:
#   vesk-updater       the updater, in the client's directory (/opt/vesk)
#   vesk-update-tools  the update server and the package builder, their manual pages, the
#                      server's systemd units, its tmpfiles.d and logrotate files
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VENDOR "Vesk")
set(CPACK_PACKAGE_CONTACT "Vesk developers <packages@vesk.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Installed with DESTDIR into /usr, so that the service unit names /usr/bin/vesk-update-server;
# the updater's destination is written relative to /usr (src/app/CMakeLists.txt).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME vesk-updater)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vesk-update-tools)
# A synopsis, then the extended description in lines that Debian's tools show as they are.
string(JOIN "\n" CPACK_COMPONENT_UPDATER_DESCRIPTION
    "graphical updater of the Vesk messenger"
    "The updater lives beside the messenger's client in its installation"
    "directory. It asks the update server for updates of the installed"
    "components, shows their changelog, downloads the update packages and"
    "installs them with backups, rolling back on a failure.")
string(JOIN "\n" CPACK_COMPONENT_TOOLS_DESCRIPTION
    "update server and package builder for the Vesk updater"
    "vesk-update-server answers the updater's update queries from a catalogue"
    "directory kept in memory; it runs as a systemd service on port 443"
    "through socket activation. vesk-mkpackage builds update packages and"
    "publishes their catalogue entries.")

# Every package carries its copyright file and a changelog, where Debian looks for them.
string(TIMESTAMP VESK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(vesk_packages vesk-updater vesk-update-tools)
set(vesk_components updater tools)
foreach(VESK_PACKAGE component IN ZIP_LISTS vesk_packages vesk_components)
    set(changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/${VESK_PACKAGE}/changelog)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${changelog} @ONLY)
    add_custom_command(OUTPUT ${changelog}.gz
        COMMAND gzip -9nkf ${changelog}
        DEPENDS ${changelog}
        VERBATIM)
    add_custom_target(${VESK_PACKAGE}-changelog ALL DEPENDS ${changelog}.gz)
    set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VESK_PACKAGE})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${changelog}.gz DESTINATION ${doc}
        COMPONENT ${component})
endforeach()

# Files that a Debian system reads from fixed places (systemd units, tmpfiles.d, logrotate,
# lintian overrides) go into the packages only: "cmake --install" below another prefix would put
# them where nothing reads them (the README says what to copy then).
set(vesk_system_files ${PROJECT_SOURCE_DIR}/tools/update-server/systemd)
set(vesk_staged ${CMAKE_CURRENT_BINARY_DIR}/packaging/system)
install(CODE "
    get_property(vesk_role GLOBAL PROPERTY CMAKE_ROLE)
    if(vesk_role STREQUAL \"CPACK\")
        file(INSTALL \"${CMAKE_CURRENT_LIST_DIR}/vesk-updater.lintian-overrides\"
            DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides\"
            RENAME vesk-updater)
    endif()" COMPONENT updater)
# The service unit names the installed server, wherever the prefix puts it.
install(CODE "
    get_property(vesk_role GLOBAL PROPERTY CMAKE_ROLE)
    if(vesk_role STREQUAL \"CPACK\")
        set(VESK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        configure_file(\"${vesk_system_files}/vesk-update-server.service.in\"
            \"${vesk_staged}/vesk-update-server.service\" @ONLY)
        file(INSTALL \"${vesk_staged}/vesk-update-server.service\"
            \"${vesk_system_files}/vesk-update-server.socket\"
            DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
        file(INSTALL \"${vesk_system_files}/vesk-update-server.tmpfiles\"
            DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d\"
            RENAME vesk-update-server.conf)
        file(INSTALL \"${vesk_system_files}/vesk-update-server.logrotate\"
            DESTINATION /etc/logrotate.d RENAME vesk-update-server)
    endif()" COMPONENT tools)
# The logrotate file is the administrator's to change; the maintainer scripts do what
# debhelper's would: the directories of tmpfiles.d now, and systemd told of the units.
set(vesk_control ${CMAKE_CURRENT_BINARY_DIR}/packaging/vesk-update-tools)
file(WRITE ${vesk_control}/conffiles "/etc/logrotate.d/vesk-update-server\n")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vesk-update-tools.postinst ${vesk_control}/postinst
    COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vesk-update-tools.postrm ${vesk_control}/postrm
    COPYONLY)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${vesk_control}/conffiles ${vesk_control}/postinst ${vesk_control}/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
