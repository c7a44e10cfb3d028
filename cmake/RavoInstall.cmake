# What `cmake --install` lays out and `cpack` packs: one client folder, as the
# programs expect it, and the desktop's view of it.
#
#   <prefix>/lib/ravo/            Ravo, Updater, Stovra, SRRegister, tvr, RODivizod
#   <prefix>/bin/                 links to the four programs of the client
#   <prefix>/share/applications/  ravo-pelmo.desktop (pelmo:// links), ravo.desktop
#   <prefix>/share/doc/ravo/      README.md, LICENSE, copyright, local-api.md
#
# Every program finds its tools (tvr, RODivizod, SRRegister, ui/RavoLauncher,
# ravo.json) beside its own file, which it reads from /proc/self/exe: that
# resolves the links in bin/, so they lead to the real folder. Test programs,
# fakes and benchmarks are not installed.

set(RAVO_CLIENT_FOLDER lib/ravo)
set(ravo_linked_programs Ravo Updater Stovra SRRegister)
set(ravo_client_programs ${ravo_linked_programs} tvr RODivizod)

install(TARGETS ${ravo_client_programs} RUNTIME DESTINATION ${RAVO_CLIENT_FOLDER})

# Relative links, so that a staged install (DESTDIR, the package) and a moved
# prefix keep working.
foreach(program ${ravo_linked_programs})
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(MAKE_DIRECTORY \"\${bin}\")
    file(REMOVE \"\${bin}/${program}\")
    file(CREATE_LINK \"../${RAVO_CLIENT_FOLDER}/${program}\" \"\${bin}/${program}\" SYMBOLIC)
    message(STATUS \"Installing: \${bin}/${program} -> ../${RAVO_CLIENT_FOLDER}/${program}\")
  ")
endforeach()

# The desktop entries name the program by the prefix the install goes to,
# which `cmake --install --prefix` may choose after configuration: they are
# written at install time. The scheme handler's file name is the one
# SRRegister gives the user's own entry, which thereby takes precedence.
install(CODE [[
  # An Exec argument quoted as the Desktop Entry rules require, and only then
  # (Debian's xdg-open does not unquote).
  function(ravo_exec_argument path out)
    if(path MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
      string(REPLACE "\\" "\\\\" path "${path}")
      string(REPLACE "\"" "\\\"" path "${path}")
      string(REPLACE "`" "\\`" path "${path}")
      string(REPLACE "$" "\\$" path "${path}")
      set(path "\"${path}\"")
      # A string value escapes the backslash once more.
      string(REPLACE "\\" "\\\\" path "${path}")
    endif()
    string(REPLACE "%" "%%" path "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  endfunction()
  ravo_exec_argument("${CMAKE_INSTALL_PREFIX}/bin/Ravo" ravo_exec)
  set(applications "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
  file(MAKE_DIRECTORY "${applications}")
  message(STATUS "Installing: ${applications}/ravo-pelmo.desktop")
  file(WRITE "${applications}/ravo-pelmo.desktop" "[Desktop Entry]
Type=Application
Name=Ravo
Comment=Opens pelmo:// links in the Ravo client
Exec=${ravo_exec} %u
NoDisplay=true
Terminal=false
MimeType=x-scheme-handler/pelmo;
")
  message(STATUS "Installing: ${applications}/ravo.desktop")
  file(WRITE "${applications}/ravo.desktop" "[Desktop Entry]
Type=Application
Name=Ravo
GenericName=Game platform client
Comment=Keeps your game library, downloads, updates and starts your games
Exec=${ravo_exec}
Terminal=false
Categories=Game;
")
]])

# The licence once more as Debian's machine-readable copyright file, which
# a package's documentation folder must hold; made from LICENSE, so the two
# cannot differ.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE ravo_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT ravo_license MATCHES "Copyright \\(c\\) ([^\n.]+)")
  message(FATAL_ERROR "LICENSE names no copyright holder (a line \"Copyright (c) <holder>.\")")
endif()
set(ravo_copyright_holder "${CMAKE_MATCH_1}")
string(STRIP "${ravo_license}" ravo_license)
# The licence text as the continuation lines of a field: each line indented
# by one space, an empty line as " .".
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" ravo_license "${ravo_license}")
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" ravo_license "${ravo_license}")
string(REPLACE "\n" "\n " ravo_license "${ravo_license}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Ravo

Files: *
Copyright: ${ravo_copyright_holder}
License: proprietary
 ${ravo_license}
")

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/docs/local-api.md
              ${PROJECT_BINARY_DIR}/copyright
        DESTINATION share/doc/ravo)

# cpack -G DEB: a package for Debian 12. The libraries' packages come from
# dpkg-shlibdeps (dpkg-dev); the 7-Zip console that unpacks game packages is
# started, not linked, so it is named here, and so is libcurl, which the
# programs load when their first transfer needs it (platform/curl_library.h;
# 7.85 brought the protocol options they set); xdg-open opens folders and pages.
set(CPACK_PACKAGE_NAME ravo)
set(CPACK_PACKAGE_VENDOR "Ravo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of a game platform")
set(CPACK_PACKAGE_DESCRIPTION "Keeps the signed-in user's game library; downloads, unpacks, patches, verifies,
updates, repairs and removes games; launches them and keeps their save data in the
platform's cloud storage. A separate user-interface program drives it through its
local HTTP API.")
set(CPACK_PACKAGE_CONTACT "Ravo developers <ravo@localhost>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "7zip, libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# CPack counts the links in bin/ at their programs' size: the package's
# Installed-Size is written again as dpkg counts it.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/RavoDebInstalledSize.cmake)
include(CPack)
