# Installation of the three programs with their desktop entry, icon, AppStream
# metainfo, manual pages and example plans (GNUInstallDirs), and the Debian
# package made from it by CPack (scripts/package).
include(GNUInstallDirs)

set(APP_ID io.github.projector_test.ProjectorConsole)
set(PACKAGE_NAME projector-console)
set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(GENERATED_DIR ${CMAKE_BINARY_DIR}/packaging)

# `cmake --install` and the package take what the build made; build first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The programs this build makes (no simulator on Windows, no console
# without the GUI).
set(PROGRAMS)
foreach(program projector-console projector-cli projector-sim)
  if(TARGET ${program})
    list(APPEND PROGRAMS ${program})
  endif()
endforeach()
foreach(program ${PROGRAMS})
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
set(PACKAGE_FILES ${PROGRAMS})

# The rest (manual pages, desktop files, the Debian package) is for Linux.
if(NOT UNIX)
  return()
endif()

# Manual pages, written in scdoc and compressed as Debian has them.
find_program(SCDOC scdoc)
if(SCDOC)
  set(MAN_PAGES)
  foreach(program ${PROGRAMS})
    set(page ${GENERATED_DIR}/man/${program}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${GENERATED_DIR}/man
      COMMAND sh -c "'${SCDOC}' < '${PACKAGING_DIR}/man/${program}.1.scd' | gzip -9n > '${page}'"
      DEPENDS ${PACKAGING_DIR}/man/${program}.1.scd
      COMMENT "Manual page ${program}(1)" VERBATIM)
    list(APPEND MAN_PAGES ${page})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${MAN_PAGES})
  install(FILES ${MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  list(APPEND PACKAGE_FILES manpages)
else()
  message(STATUS "scdoc not found: no manual pages (scripts/install-deps installs it)")
endif()

if(TARGET projector-console)
  install(FILES ${PACKAGING_DIR}/${APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  configure_file(${PACKAGING_DIR}/${APP_ID}.metainfo.xml ${GENERATED_DIR}/${APP_ID}.metainfo.xml @ONLY)
  install(FILES ${GENERATED_DIR}/${APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${PACKAGING_DIR}/${APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  # The bitmap sizes of the icon, drawn from the SVG.
  find_program(RSVG_CONVERT rsvg-convert)
  if(RSVG_CONVERT)
    set(ICONS)
    foreach(size 16 32 48 64 128 256)
      set(icon ${GENERATED_DIR}/icons/${size}x${size}/${APP_ID}.png)
      add_custom_command(OUTPUT ${icon}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${GENERATED_DIR}/icons/${size}x${size}
        COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${icon} ${PACKAGING_DIR}/${APP_ID}.svg
        DEPENDS ${PACKAGING_DIR}/${APP_ID}.svg
        COMMENT "Icon ${size}x${size}" VERBATIM)
      list(APPEND ICONS ${icon})
      install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
    add_custom_target(icons ALL DEPENDS ${ICONS})
    list(APPEND PACKAGE_FILES icons)
  else()
    message(STATUS "rsvg-convert not found: no bitmap icons (scripts/install-deps installs it)")
  endif()
endif()

install(FILES ${CMAKE_SOURCE_DIR}/examples/power-cycle.plan ${CMAKE_SOURCE_DIR}/examples/queries.plan
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE_NAME}/examples)
# The README and the changelog, compressed as Debian keeps a package's
# documents.
set(DOCS)
foreach(doc README.md packaging/changelog)
  get_filename_component(name ${doc} NAME)
  set(gz ${GENERATED_DIR}/doc/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${GENERATED_DIR}/doc
    COMMAND sh -c "gzip -9n < '${CMAKE_SOURCE_DIR}/${doc}' > '${gz}'"
    DEPENDS ${CMAKE_SOURCE_DIR}/${doc}
    COMMENT "${name}.gz" VERBATIM)
  list(APPEND DOCS ${gz})
endforeach()
add_custom_target(docs ALL DEPENDS ${DOCS})
install(FILES ${DOCS} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE_NAME})
list(APPEND PACKAGE_FILES docs)
# The licence, where Debian keeps a package's copyright notice.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE_NAME}
        RENAME copyright)

# Everything the package holds, built by `cmake --build . --target package-files`.
add_custom_target(package-files DEPENDS ${PACKAGE_FILES})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Projector test console maintainers <maintainers@projector-console.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test console for a video projector on its RS-232 control line")
set(CPACK_PACKAGE_DESCRIPTION
    "A small tool window that sends a video projector's control requests over a serial port\n"
    "and shows every reply as a hex line and a text line. With projector-cli, which checks\n"
    "replies, runs bench test plans, logs sessions and lists the ports, and projector-sim,\n"
    "a simulated projector on a pseudo-terminal.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# Library dependencies come from the binaries; Qt's platform plugins are
# loaded at run time, so no binary names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TARGET projector-console)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/deb)
include(CPack)
