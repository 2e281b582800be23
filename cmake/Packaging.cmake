# Installation layout and packages (CPack): a Debian package on Linux, an NSIS installer on
# Windows. Build first, then package:  cmake --build <dir> && cpack --config <dir>/CPackConfig.cmake
#
# Linux (GNUInstallDirs): <prefix>/bin/lumora and lumora-cli, resources in <prefix>/share/lumora
# (the program recognises this layout as an installed run and keeps config.json in the user's
# XDG config folder), a desktop entry, AppStream metadata, hicolor icons, manual pages, bash
# completion for lumora-cli, and the Debian copyright and changelog in share/doc/lumora.
# Windows: one folder, the executables beside their resources and Qt's DLLs, so the program
# keeps its files beside the executable as on every portable run.
include(GNUInstallDirs)

# Installing and packaging take what is built; they never start a build of every test program.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The release is the version version.json names: lumora reports it at run time, so the package
# and lumora-cli --version take the same one.
set(lumora_version_file ${PROJECT_SOURCE_DIR}/resources/version.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lumora_version_file})
file(READ ${lumora_version_file} lumora_version_json)
string(JSON LUMORA_RELEASE_VERSION GET "${lumora_version_json}" version)
if(NOT LUMORA_RELEASE_VERSION VERSION_EQUAL PROJECT_VERSION)
    message(FATAL_ERROR "version.json names ${LUMORA_RELEASE_VERSION}, project() ${PROJECT_VERSION}")
endif()
target_compile_definitions(lumora-cli PRIVATE LUMORA_VERSION="${LUMORA_RELEASE_VERSION}")

set(lumora_installed_targets lumora-cli)
if(TARGET lumora)
    list(PREPEND lumora_installed_targets lumora)
endif()

set(lumora_resources
    ${lumora_version_file}
    ${PROJECT_SOURCE_DIR}/resources/lumora_ico.ico)

# Debian wants its documents compressed with gzip -9n (no name, no time stamp: the same bytes
# on every build). Done while configuring, so installing needs no build step of its own.
function(lumora_gzip source output)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${output} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip of ${source} failed")
    endif()
endfunction()

if(WIN32)
    install(TARGETS ${lumora_installed_targets} RUNTIME DESTINATION .)
    # Read-only, so a user's edit in the install folder cannot change what the program reports.
    install(FILES ${lumora_resources} DESTINATION .
        PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
    if(TARGET lumora)
        # windeployqt copies Qt's libraries and plugins beside lumora.exe.
        qt_generate_deploy_app_script(TARGET lumora
            OUTPUT_SCRIPT lumora_deploy_script
            NO_UNSUPPORTED_PLATFORM_ERROR)
        install(SCRIPT ${lumora_deploy_script})
    endif()
    # The other DLLs the executables load (OpenSSL, libcurl, spdlog, ICU from vcpkg).
    install(CODE [[
        file(GET_RUNTIME_DEPENDENCIES
            EXECUTABLES "${CMAKE_INSTALL_PREFIX}/lumora.exe" "${CMAKE_INSTALL_PREFIX}/lumora-cli.exe"
            RESOLVED_DEPENDENCIES_VAR lumora_dlls
            PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
            POST_EXCLUDE_REGEXES ".*[/\\\\][Ww][Ii][Nn][Dd][Oo][Ww][Ss][/\\\\].*")
        file(INSTALL ${lumora_dlls} DESTINATION "${CMAKE_INSTALL_PREFIX}")
    ]])
else()
    install(TARGETS ${lumora_installed_targets} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # 0644 as Debian wants for data: root owns them, so users cannot change them anyway.
    install(FILES ${lumora_resources} DESTINATION ${CMAKE_INSTALL_DATADIR}/lumora)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lumora.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/net.lumora_app.Lumora.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
    foreach(size 16 32 48 64 128 256)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/lumora-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME lumora.png)
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lumora-cli.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME lumora-cli)

    set(lumora_generated ${PROJECT_BINARY_DIR}/packaging)
    file(MAKE_DIRECTORY ${lumora_generated})
    foreach(program lumora lumora-cli)
        lumora_gzip(${PROJECT_SOURCE_DIR}/packaging/man/${program}.1 ${lumora_generated}/${program}.1.gz)
        install(FILES ${lumora_generated}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
    lumora_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${lumora_generated}/changelog.gz)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${lumora_generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# --- CPack ---------------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME "lumora")
set(CPACK_PACKAGE_VENDOR "Lumora")
set(CPACK_PACKAGE_VERSION ${LUMORA_RELEASE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Control Tapo colour bulbs, dimmable bulbs and smart plugs on the local network")
# One text with its own line breaks (a Debian description's lines stay under 80 characters);
# several quoted strings would make a CMake list, joined with ";".
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Lumora finds the Tapo bulbs and plugs on your local network and lets you"
    "switch, dim and colour them one by one or several at once, from a dark main"
    "window or a compact mini panel. It talks to the devices directly over their"
    "local protocol."
    ""
    "lumora-cli switches, dims and colours one device from scripts.")
set(CPACK_PACKAGE_CONTACT "Lumora team <team@lumora.invalid>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Lumora")
set(CPACK_PACKAGE_EXECUTABLES "lumora" "Lumora")
set(CPACK_STRIP_FILES ON)

# Debian: library dependencies come from dpkg-shlibdeps; the rest are what the program loads or
# runs without linking to it (Qt's platform plugins, the Secret Service, the trust store, the
# browser opener, the fonts its windows name).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libsecret-1-0, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring | kwalletmanager, xdg-utils, fonts-noto-core, fonts-noto-color-emoji")
if(NOT WIN32)
    set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
endif()

# Windows: an NSIS installer with a Start-menu entry and an uninstaller.
set(CPACK_NSIS_DISPLAY_NAME "Lumora")
set(CPACK_NSIS_PACKAGE_NAME "Lumora ${LUMORA_RELEASE_VERSION}")
set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/resources/lumora_ico.ico")
set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/resources/lumora_ico.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "lumora.exe")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# config.json lives beside the executable on Windows, so install per user where it is writable.
set(CPACK_NSIS_INSTALL_ROOT "$LOCALAPPDATA\\\\Programs")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
set(CPACK_NSIS_MUI_FINISHPAGE_RUN "lumora.exe")

if(WIN32)
    set(CPACK_GENERATOR "NSIS")
else()
    set(CPACK_GENERATOR "DEB")
endif()
include(CPack)
