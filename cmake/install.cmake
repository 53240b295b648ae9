# Installing the desktop program and making its packages (a .deb and a .tar.gz).
#
# Layout under the prefix (relocatable: nothing in it names the prefix):
#   lib/qvx-velmora-cloud/qvx_velmora_cloud   the program, in a folder of its own
#   lib/qvx-velmora-cloud/rclone              the bundled sync tool, when one is bundled
#   bin/qvx-velmora-cloud                     relative symlink to the program
#   share/applications/<app id>.desktop
#   share/metainfo/<app id>.metainfo.xml
#   share/icons/hicolor/{32x32,128x128,256x256}/apps/<app id>.png
#   share/doc/qvx-velmora-cloud/fonts/*-OFL.txt  the licences of the fonts the program carries
#
# The program looks for rclone beside its own file (/proc/self/exe, which the
# kernel gives with the symlink resolved), so the launcher on the search path
# still finds the bundled one. The start-at-login entry names the launcher when
# the program runs from lib/qvx-velmora-cloud/ under a prefix whose
# bin/qvx-velmora-cloud resolves to it; the private folder is therefore
# lib/qvx-velmora-cloud literally, never a multiarch libdir.

include(GNUInstallDirs)

set(QVX_APP_ID "com.qvxvelmora.cloud")
set(QVX_INSTALL_PROGRAM_DIR "lib/qvx-velmora-cloud")
set(QVX_LAUNCHER_NAME "qvx-velmora-cloud")

set(QVX_BUNDLED_RCLONE "" CACHE FILEPATH
    "rclone executable to ship beside the program as \"rclone\" (empty: none is shipped; the program uses rclone on the search path)")
if(QVX_BUNDLED_RCLONE AND NOT (EXISTS "${QVX_BUNDLED_RCLONE}" AND NOT IS_DIRECTORY "${QVX_BUNDLED_RCLONE}"))
  message(FATAL_ERROR "QVX_BUNDLED_RCLONE names no file: \"${QVX_BUNDLED_RCLONE}\"")
endif()

# The program target is defined by a module included after this one, so the
# rules are laid when the top-level file has been read.
function(qvx_install_rules)
  if(NOT TARGET qvx_velmora_cloud)
    return()
  endif()

  install(TARGETS qvx_velmora_cloud RUNTIME DESTINATION ${QVX_INSTALL_PROGRAM_DIR})
  if(QVX_BUNDLED_RCLONE)
    install(PROGRAMS ${QVX_BUNDLED_RCLONE} DESTINATION ${QVX_INSTALL_PROGRAM_DIR} RENAME rclone)
  endif()

  # A symlink made in the build folder installs as a symlink.
  file(RELATIVE_PATH launcher_target /${CMAKE_INSTALL_BINDIR} /${QVX_INSTALL_PROGRAM_DIR}/qvx_velmora_cloud)
  set(launcher ${CMAKE_BINARY_DIR}/install-links/${QVX_LAUNCHER_NAME})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
  file(CREATE_LINK ${launcher_target} ${launcher} SYMBOLIC)
  install(FILES ${launcher} DESTINATION ${CMAKE_INSTALL_BINDIR})

  install(FILES ${CMAKE_SOURCE_DIR}/packaging/${QVX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/${QVX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
    string(REPLACE ":" ";" icon "${icon}")
    list(GET icon 0 file)
    list(GET icon 1 size)
    install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
            RENAME ${QVX_APP_ID}.png)
  endforeach()

  # The page's fonts are inside the program; their licence goes with it.
  foreach(license IN LISTS QVX_FONT_LICENSES)
    string(REGEX MATCH "^(.*):([^:/]*)$" matched "${license}")
    install(FILES ${CMAKE_MATCH_1} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QVX_LAUNCHER_NAME}/fonts RENAME ${CMAKE_MATCH_2})
  endforeach()

  # `cmake --build <dir> --target uninstall` removes what the last install put
  # there (its manifest), and the program folder once it is empty. Nothing
  # outside the prefix is touched: the user's data, keyring and sync folder stay.
  file(WRITE ${CMAKE_BINARY_DIR}/uninstall.cmake [=[
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} is missing (run the install first)")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(path IN LISTS installed)
  if(IS_SYMLINK "$ENV{DESTDIR}${path}" OR EXISTS "$ENV{DESTDIR}${path}")
    message(STATUS "Removing: $ENV{DESTDIR}${path}")
    file(REMOVE "$ENV{DESTDIR}${path}")
  endif()
  # The manifest names the prefix the install went to, which --prefix may have changed.
  if(path MATCHES "/${PROGRAM_NAME}$")
    get_filename_component(program_dir "$ENV{DESTDIR}${path}" DIRECTORY)
  endif()
endforeach()
if(program_dir)
  file(GLOB left "${program_dir}/*")
  if(IS_DIRECTORY "${program_dir}" AND NOT left)
    file(REMOVE_RECURSE "${program_dir}")
  endif()
endif()
]=])
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
            -DPROGRAM_NAME=$<TARGET_FILE_NAME:qvx_velmora_cloud> -P ${CMAKE_BINARY_DIR}/uninstall.cmake
    VERBATIM)

  # --- Packages ---------------------------------------------------------------
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGE_NAME ${QVX_LAUNCHER_NAME})
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "QVX Velmora")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private desktop sync client for QVX Velmora Cloud")
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Keeps one local folder in two-way sync with a folder on the QVX Velmora\n"
    "cloud file service (WebDAV), pass after pass with rclone, while the user\n"
    "is signed in. It lives in the notification area.")
  set(CPACK_STRIP_FILES TRUE)

  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(NOT DEFINED CPACK_DEBIAN_PACKAGE_MAINTAINER)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "QVX Velmora <packages@qvx-velmora.example>")
  endif()
  # The credential store is the desktop's Secret Service; the sync tool comes
  # from the system when none is bundled, and only 1.66 or later will do.
  set(recommends "gnome-keyring | org.freedesktop.secrets")
  if(NOT QVX_BUNDLED_RCLONE)
    string(APPEND recommends ", rclone (>= 1.66)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${recommends}")
  include(CPack)
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qvx_install_rules)
