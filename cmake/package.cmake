# What `cmake --install` puts beside the programs, and the packages CPack makes of it: a .deb
# from the Linux build, a .zip from the Windows build (scripts/package makes both).
include(GNUInstallDirs)

set(CPACK_PACKAGE_CONTACT "combridge maintainers <maintainers@combridge.example>" CACHE STRING
    "The packages' maintainer, name and address")

if(WIN32)
    # The programs (bin/combridge.exe, bin/combridge-ctl.exe) and a short README at the top of the
    # archive.
    configure_file(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt ${CMAKE_BINARY_DIR}/packaging/README.txt
                   @ONLY NEWLINE_STYLE WIN32)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/README.txt DESTINATION .)
    # The licence travels with the programs, in the line ends Notepad shows.
    configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/packaging/LICENSE.txt
                   @ONLY NEWLINE_STYLE WIN32)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/LICENSE.txt DESTINATION .)
    # The Wireshark dissector, for the user's own plugin folder (README.txt says where).
    install(FILES ${PROJECT_SOURCE_DIR}/contrib/wireshark/combridge.lua DESTINATION wireshark)
    # The live view's interface, for the user's own extcap folder (README.txt says where).
    if(TARGET combridge-extcap)
        install(TARGETS combridge-extcap RUNTIME DESTINATION wireshark)
    endif()
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
else()
    # Section 1 manual pages, compressed as Debian installs them; -n leaves the time out of the
    # header, so the same page gives the same file. The tools' pages come with the tools.
    set(pages combridge)
    if(COMBRIDGE_BUILD_TOOLS)
        list(APPEND pages combridge-ctl combridge-device)
    endif()
    set(compressed)
    foreach(page IN LISTS pages)
        set(source ${PROJECT_SOURCE_DIR}/man/${page}.1)
        set(page_text ${CMAKE_BINARY_DIR}/man/${page}.1)
        configure_file(${source} ${page_text} @ONLY)
        add_custom_command(OUTPUT ${page_text}.gz
                           COMMAND gzip -9 -n -c ${page_text} > ${page_text}.gz
                           DEPENDS ${page_text} ${source}
                           VERBATIM)
        list(APPEND compressed ${page_text}.gz)
    endforeach()
    add_custom_target(manual_pages ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

    # Bash completions, one file a command where the bash-completion package loads them from when
    # the command is first completed.
    set(completions combridge)
    if(COMBRIDGE_BUILD_TOOLS)
        list(APPEND completions combridge-ctl combridge-device)
    endif()
    list(TRANSFORM completions PREPEND ${PROJECT_SOURCE_DIR}/packaging/bash-completion/)
    install(FILES ${completions} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

    # The unit names the bridge where this install puts it, which only the install knows: the
    # prefix of `cmake --install --prefix DIR`, or the package's /usr.
    set(unit ${CMAKE_BINARY_DIR}/packaging/combridge@.service)
    install(CODE "
        set(COMBRIDGE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        configure_file(\"${PROJECT_SOURCE_DIR}/packaging/combridge@.service.in\" \"${unit}\" @ONLY)
    ")
    set(COMBRIDGE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
        "Where the systemd unit goes, under the install prefix unless absolute")
    install(FILES ${unit} DESTINATION ${COMBRIDGE_SYSTEMD_UNIT_DIR})

    # Debian wants a copyright file and a changelog beside every package's documentation.
    configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                       COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                       DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
                       VERBATIM)
    add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # The nftables examples that keep the controller's link to the users and cgroups an
    # administrator names in them (README: Who may drive the device): to be edited and loaded by
    # hand, so documentation, not configuration the package would load.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/nftables/combridge.nft
                  ${PROJECT_SOURCE_DIR}/packaging/nftables/combridge-receivers.nft
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/nftables)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME combridge)

    # The rotation of the services' traces (/var/log/combridge), a configuration file of the
    # package's that an operator may change and an upgrade keeps (a conffile).
    set(control_extra)
    if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/logrotate)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate
                DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME combridge)
        file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/combridge\n")
        list(APPEND control_extra ${CMAKE_BINARY_DIR}/packaging/conffiles)
    endif()

    # What dpkg runs around an install, an upgrade and a removal: the unit read again, the bridges
    # that run restarted on an upgrade and stopped on a removal (packaging/postinst, prerm, postrm).
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
        ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm ${control_extra})
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # The strip of a Debian build: the compiler's name (.comment) goes with the symbols.
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/strip-comments.cmake)
    set(CPACK_COMBRIDGE_STRIP "${CMAKE_STRIP}")
    # The Wireshark dissector, where Wireshark looks for Lua plugins of every version of its own
    # ("Global Lua Plugins" of `tshark -G folders`: /usr/lib/<multiarch>/wireshark/plugins).
    set(COMBRIDGE_WIRESHARK_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins CACHE STRING
        "Where the Wireshark dissector goes, under the install prefix unless absolute")
    install(FILES ${PROJECT_SOURCE_DIR}/contrib/wireshark/combridge.lua DESTINATION ${COMBRIDGE_WIRESHARK_PLUGIN_DIR})
    # The live view's interface, where Wireshark looks for extcap programs ("Extcap path" of
    # `tshark -G folders`: /usr/lib/<multiarch>/wireshark/extcap).
    if(TARGET combridge-extcap)
        set(COMBRIDGE_WIRESHARK_EXTCAP_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/extcap CACHE STRING
            "Where combridge-extcap goes, under the install prefix unless absolute")
        install(TARGETS combridge-extcap RUNTIME DESTINATION ${COMBRIDGE_WIRESHARK_EXTCAP_DIR})
    endif()

    set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME combridge)
set(CPACK_PACKAGE_VENDOR "the combridge developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bridge between a serial device, a UDP controller and a console")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
# The installed programs carry no debug information; the build tree's keep theirs.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries, as dpkg-shlibdeps finds them in the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What reads the captures with the dissector the package installs; the bridge needs neither.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark | wireshark")
# The synopsis is the summary above; this is the long description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "combridge connects a device on a serial line (115200 bits per second, 8N1), a
controller program that talks to it over UDP on 127.0.0.1, and an operator at
the console. It checks the CRC-8 of every controller datagram, turns the good
ones into device frames, and sends device replies and alerts back as
checksummed datagrams.
.
Also here: combridge-device, a simulated device on a pseudo-terminal, and
combridge-ctl, a controller on the command line; combridge@.service, a
systemd template unit that runs a bridge for /dev/INSTANCE (not enabled); and a
Wireshark dissector for the captures that combridge --capture writes.")

include(CPack)
