# What `cmake --install` puts where (GNUInstallDirs, the FHS layout). With the prefix /usr:
#
#   /usr/lib/ringvane/        the program directory: vanesvc, vanefilt.so, vanesrv.ini (a link to
#                             /etc/ringvane/vanesrv.ini); with the desktop programs vanesrv and
#                             vaneconf, with the automation library libvaneauto.so and vanecom.so
#   /usr/bin/                 vanectl, vanesim, vanerelay, axenroll, and links to vanesvc, vanesrv
#                             and vaneconf in the program directory
#   /etc/ringvane/vanesrv.ini the settings (the sample file)
#   /usr/share/ringvane/web/  the live web page that the HTTP dispatcher serves
#   /lib/systemd/system/      the service unit
#   /var/log/ringvane/        the service's logs, /var/lib/ringvane/ its state: made by the service
#                             manager when the unit starts (LogsDirectory=, StateDirectory=)
#
# The server, the tray host, the editor and the filter library find vanesrv.ini and each other in
# the directory of the running program (the link's target, as /proc/self/exe names it), which is
# why they share one directory of their own and only links stand in /usr/bin. Nothing is written
# under the prefix at run time.

set(RV_INSTALL_PROGRAMDIR "lib/ringvane"
    CACHE STRING "The program directory of the server and its libraries, relative to the prefix")
set(RV_FULL_PROGRAMDIR "${CMAKE_INSTALL_PREFIX}/${RV_INSTALL_PROGRAMDIR}")
set(RV_FULL_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/ringvane")
# Debian 12 keeps the system's units in /lib/systemd/system; any other prefix gets its own.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(rv_default_unitdir "/lib/systemd/system")
else()
  set(rv_default_unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(RV_SYSTEMD_UNITDIR "${rv_default_unitdir}" CACHE PATH "Where the service unit is installed")

# rv_install_link(<dir> <name> <target>): a symbolic link <name> in the directory <dir> (relative
# to the prefix, as the install destinations) to <target>: a path relative to the prefix becomes a
# relative link, an absolute one stays absolute. Made when installing, under DESTDIR and the prefix
# of that moment.
function(rv_install_link dir name target)
  if(IS_ABSOLUTE "${target}")
    set(value "${target}")
  else()
    file(RELATIVE_PATH value "/prefix/${dir}" "/prefix/${target}")
  endif()
  install(CODE "
    set(rv_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${name}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
    message(STATUS \"Installing: \${rv_link} -> ${value}\")
    file(CREATE_LINK \"${value}\" \"\${rv_link}\" SYMBOLIC)")
endfunction()

# The server.
install(TARGETS vanesvc RUNTIME DESTINATION ${RV_INSTALL_PROGRAMDIR})
install(TARGETS vanefilt LIBRARY DESTINATION ${RV_INSTALL_PROGRAMDIR})
install(TARGETS vanectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
rv_install_link(${CMAKE_INSTALL_BINDIR} vanesvc ${RV_INSTALL_PROGRAMDIR}/vanesvc)
rv_install_link(${RV_INSTALL_PROGRAMDIR} vanesrv.ini ${RV_FULL_CONFDIR}/vanesrv.ini)

# The unit, filled with the installed server (vanesvc /install fills the same template with the
# program it runs from).
if(EXISTS ${PROJECT_SOURCE_DIR}/data/RingvaneService.service.in)
  set(VANESVC_PATH "${RV_FULL_PROGRAMDIR}/vanesvc")
  configure_file(${PROJECT_SOURCE_DIR}/data/RingvaneService.service.in
                 ${PROJECT_BINARY_DIR}/data/RingvaneService.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/data/RingvaneService.service
          DESTINATION ${RV_SYSTEMD_UNITDIR})
endif()

# The live web page: plain files, served as they are.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ringvane/web)

# The manual pages of the server's programs.
foreach(page vanesvc.8 vanectl.1)
  string(REGEX MATCH "[0-9]$" section ${page})
  if(EXISTS ${PROJECT_SOURCE_DIR}/data/man/${page})
    install(FILES ${PROJECT_SOURCE_DIR}/data/man/${page}
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()

# The sample settings, once it exists in the tree.
if(EXISTS ${PROJECT_SOURCE_DIR}/data/vanesrv.ini.sample)
  install(FILES ${PROJECT_SOURCE_DIR}/data/vanesrv.ini.sample DESTINATION ${RV_FULL_CONFDIR}
          RENAME vanesrv.ini)
endif()

if(RV_BUILD_DESKTOP)
  install(TARGETS vanesrv vaneconf RUNTIME DESTINATION ${RV_INSTALL_PROGRAMDIR})
  install(TARGETS vanesim vanerelay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(program vanesrv vaneconf)
    rv_install_link(${CMAKE_INSTALL_BINDIR} ${program} ${RV_INSTALL_PROGRAMDIR}/${program})
  endforeach()
  install(FILES data/man/vanesrv.1 data/man/vaneconf.1 data/man/vanesim.1 data/man/vanerelay.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Menu entries and their icons: the server's icon for the server, the editor and the relay,
  # the adapter for the simulator.
  install(FILES data/desktop/vanesrv.desktop data/desktop/vaneconf.desktop
                data/desktop/vanesim.desktop data/desktop/vanerelay.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 16 32)
    install(FILES src/hosts/tray/images/RingvaneServer${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ringvane.png)
  endforeach()
  install(FILES src/simulator/images/adaptor.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME vanesim.svg)
endif()

if(RV_BUILD_AUTOMATION)
  # vanecom.so finds the runtime beside itself ($ORIGIN).
  install(TARGETS vaneauto vanecom LIBRARY DESTINATION ${RV_INSTALL_PROGRAMDIR})
  install(TARGETS axenroll RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES data/man/axenroll.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The Python controller, its default runtime the installed one (the source's default is the
  # one the loader finds, as a build's tests use it).
  file(READ ${PROJECT_SOURCE_DIR}/clients/python/vaneauto.py rv_controller)
  string(REPLACE "_DEFAULT_RUNTIME = \"libvaneauto.so\""
                 "_DEFAULT_RUNTIME = \"${RV_FULL_PROGRAMDIR}/libvaneauto.so\"" rv_installed
                 "${rv_controller}")
  if(rv_installed STREQUAL rv_controller)
    message(FATAL_ERROR "clients/python/vaneauto.py: no _DEFAULT_RUNTIME line to fill")
  endif()
  set(rv_installed_file ${PROJECT_BINARY_DIR}/python/vaneauto.py)
  if(EXISTS ${rv_installed_file})
    file(READ ${rv_installed_file} rv_before)
  endif()
  if(NOT rv_before STREQUAL rv_installed)
    file(WRITE ${rv_installed_file} "${rv_installed}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/clients/python/vaneauto.py)
  set(RV_INSTALL_PYTHONDIR "lib/python3/dist-packages"
      CACHE STRING "Where the Python controller is installed, relative to the prefix")
  install(FILES ${rv_installed_file} DESTINATION ${RV_INSTALL_PYTHONDIR})
endif()
