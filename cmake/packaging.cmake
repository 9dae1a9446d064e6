# Installs the manual page and the scale-out script beside the binary, and describes the Debian
# package that `cpack -G DEB` builds in the build directory from the same install rules.
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/man/gravlinder.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/gravlinder-parallel
        DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gravlinder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Gravlinder developers")
set(CPACK_PACKAGE_CONTACT "Gravlinder developers <gravlinder@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "collect the distinct four-word phrases of large plain-text corpora")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "gravlinder reads the text files named in a file list, cuts them into words and four-word\n"
    "phrases, and writes every distinct phrase once to a sorted word list, with a statistics\n"
    "log that advises the memory budget for the next run. gravlinder-parallel splits the file\n"
    "list over the cores of one or several machines with GNU parallel and merges the results.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The binary's library dependencies come from dpkg-shlibdeps when it is installed (dpkg-dev).
find_program(GRAV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(GRAV_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
# gravlinder-parallel needs GNU parallel; the tool itself does not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "parallel")
include(CPack)
