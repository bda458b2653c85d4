# make install: what `cmake --install <build> --prefix <prefix>` puts into the
# prefix. Included last, once every target is defined.
#
#   bin/nimbrel                         the app
#   lib/nimbrel/libnimbrel-core.so      the core it loads (found through the
#                                       app's RUNPATH, $ORIGIN/../lib/nimbrel)
#   libexec/nimbrel/<helper>            the programs the app and the desktop
#                                       start: the search provider, ...
#   share/icons/hicolor/scalable/apps/nimbrel.svg
#
# Everything is of the component "nimbrel", which scripts/install-desktop
# installs; it then writes the desktop's entries, which name these files, the
# service settings beside the core library (lib/nimbrel/service.conf) and the
# list of what it installed (lib/nimbrel/installed-files), which `make
# uninstall` removes. QML is compiled into the app: there is none to install.
if(NOT NIMBREL_INTERFACE)
  return()
endif()

set(NIMBREL_INSTALL_LIBDIR lib/nimbrel)
set(NIMBREL_INSTALL_LIBEXECDIR libexec/nimbrel)

# What make install builds before it installs (and nothing else: no test).
add_custom_target(install-programs)
add_dependencies(install-programs nimbrel nimbrel_core)

# A program the app or the desktop starts, or a module such a program loads
# from beside itself, installed into libexec/nimbrel when this build has it.
function(nimbrel_install_helper target)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${NIMBREL_INSTALL_LIBEXECDIR} COMPONENT nimbrel
            LIBRARY DESTINATION ${NIMBREL_INSTALL_LIBEXECDIR} COMPONENT nimbrel)
    add_dependencies(install-programs ${target})
  endif()
endfunction()

# The build keeps its own RUNPATH (build/lib); the installed app finds the
# core beside itself, wherever the prefix is, and never in the build folder.
set_target_properties(nimbrel PROPERTIES INSTALL_RPATH "$ORIGIN/../${NIMBREL_INSTALL_LIBDIR}")
install(TARGETS nimbrel RUNTIME DESTINATION bin COMPONENT nimbrel)
install(TARGETS nimbrel_core LIBRARY DESTINATION ${NIMBREL_INSTALL_LIBDIR} COMPONENT nimbrel)

nimbrel_install_helper(nimbrel-search-provider)
nimbrel_install_helper(nimbrel-pictures)
nimbrel_install_helper(nimbrel-pictures-pdf)

install(FILES ${CMAKE_SOURCE_DIR}/interface/kit/icons/nimbrel.svg
        DESTINATION share/icons/hicolor/scalable/apps COMPONENT nimbrel)
