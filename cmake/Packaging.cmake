# Installation layout and packages (CPack): a Debian package on Linux, an NSIS installer on
# Windows. Build first, then package:  cmake --build <dir> && cpack --config <dir>/CPackConfig.cmake
#
# Linux (GNUInstallDirs): <prefix>/bin/lumora and lumora-cli, read-only resources in
# <prefix>/share/lumora (the program recognises this layout as an installed run and keeps
# config.json in the user's XDG config folder), a desktop entry and hicolor icons.
# Windows: one folder, the executables beside their resources and Qt's DLLs, so the program
# keeps its files beside the executable as on every portable run.
include(GNUInstallDirs)

# Installing and packaging take what is built; they never start a build of every test program.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(lumora_installed_targets lumora-cli)
if(TARGET lumora)
    list(PREPEND lumora_installed_targets lumora)
endif()

set(lumora_resources
    ${PROJECT_SOURCE_DIR}/resources/version.json
    ${PROJECT_SOURCE_DIR}/resources/lumora_ico.ico)
set(lumora_read_only OWNER_READ GROUP_READ WORLD_READ)

if(WIN32)
    install(TARGETS ${lumora_installed_targets} RUNTIME DESTINATION .)
    install(FILES ${lumora_resources} DESTINATION . PERMISSIONS ${lumora_read_only})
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
    install(FILES ${lumora_resources}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lumora
        PERMISSIONS ${lumora_read_only})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lumora.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    foreach(size 16 32 48 64 128 256)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/lumora-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME lumora.png)
    endforeach()
endif()

# --- CPack ---------------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME "lumora")
set(CPACK_PACKAGE_VENDOR "Lumora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Control Tapo colour bulbs, dimmable bulbs and smart plugs on the local network")
set(CPACK_PACKAGE_DESCRIPTION
    "Lumora finds the Tapo bulbs and plugs on your local network and lets you switch, dim and "
    "colour them one by one or several at once, from a dark main window or a compact mini "
    "panel. It talks to the devices directly over their local protocol.")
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
set(CPACK_NSIS_PACKAGE_NAME "Lumora ${PROJECT_VERSION}")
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
