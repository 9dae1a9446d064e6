# Installs the manual pages, the scale-out script and the package documents beside the binary,
# and describes the Debian package that `cpack -G DEB` builds in the build directory from the
# same install rules. Every path comes from GNUInstallDirs (included by the top CMakeLists.txt).

# Directories the install makes are 0755, not group-writable under a umask of 002 (a stricter
# umask still narrows them; the package's tree is put right by cmake/deb_modes.cmake).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The Debian revision of the package: its version is ${PROJECT_VERSION}-${GRAV_DEBIAN_REVISION}.
# A revision makes the package non-native, which is what keeps its change log at
# changelog.Debian.gz; packaging/changelog.Debian must start with an entry of that version.
set(GRAV_DEBIAN_REVISION 1)
set(GRAV_DEBIAN_VERSION ${PROJECT_VERSION}-${GRAV_DEBIAN_REVISION})
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog.Debian grav_changelog_top LIMIT_COUNT 1)
if(NOT grav_changelog_top MATCHES "^gravlinder \\(${GRAV_DEBIAN_VERSION}\\) ")
    message(WARNING "packaging/changelog.Debian does not start with an entry for "
        "${GRAV_DEBIAN_VERSION}; add one before building the package")
endif()

# Manual pages and the change log are installed compressed with gzip -9n (no name, no time
# stamp), as Debian policy asks, so that a rebuild yields the same bytes.
find_program(GRAV_GZIP gzip REQUIRED)
set(grav_gz_dir ${PROJECT_BINARY_DIR}/packaging)
set(grav_gz_files)
foreach(source man/gravlinder.1 man/gravlinder-parallel.1 packaging/changelog.Debian)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${grav_gz_dir}/${name}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${grav_gz_dir}/${name}
        COMMAND ${GRAV_GZIP} -9nf ${grav_gz_dir}/${name}
        DEPENDS ${PROJECT_SOURCE_DIR}/${source}
        COMMENT "Compressing ${source}" VERBATIM)
    list(APPEND grav_gz_files ${grav_gz_dir}/${name}.gz)
endforeach()
add_custom_target(grav_compressed_docs ALL DEPENDS ${grav_gz_files})

install(FILES ${grav_gz_dir}/gravlinder.1.gz ${grav_gz_dir}/gravlinder-parallel.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/gravlinder-parallel
        DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${grav_gz_dir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Overrides for the lintian tags that a package built this way cannot avoid; the file says why.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides RENAME gravlinder
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gravlinder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${GRAV_DEBIAN_REVISION})
set(CPACK_PACKAGE_VENDOR "Gravlinder developers")
set(CPACK_PACKAGE_CONTACT "Gravlinder developers <gravlinder@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "collect the distinct four-word phrases of large plain-text corpora")
# Debian wants the lines of the long description within 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "gravlinder reads the text files named in a file list, cuts them into words\n"
    "and four-word phrases, and writes every distinct phrase once to a sorted\n"
    "word list, with a statistics log that advises the memory budget for the\n"
    "next run. gravlinder-parallel splits the file list over the cores of one\n"
    "or several machines with GNU parallel and merges the results.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The binary ships stripped; the control files get the modes dpkg expects.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_modes.cmake)
# The binary's library dependencies come from dpkg-shlibdeps when it is installed (dpkg-dev).
find_program(GRAV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(GRAV_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    # By hand: the C and C++ runtimes, and the decoding libraries this build links.
    set(grav_depends "libc6, libstdc++6, libgcc-s1")
    if("GRAV_HAS_ZLIB=1" IN_LIST GRAV_COMPRESSION_DEFINITIONS)
        string(APPEND grav_depends ", zlib1g")
    endif()
    if("GRAV_HAS_ZSTD=1" IN_LIST GRAV_COMPRESSION_DEFINITIONS)
        string(APPEND grav_depends ", libzstd1")
    endif()
    if("GRAV_HAS_LZMA=1" IN_LIST GRAV_COMPRESSION_DEFINITIONS)
        string(APPEND grav_depends ", liblzma5")
    endif()
    if("GRAV_HAS_BZIP2=1" IN_LIST GRAV_COMPRESSION_DEFINITIONS)
        string(APPEND grav_depends ", libbz2-1.0")
    endif()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${grav_depends}")
endif()
# gravlinder-parallel needs GNU parallel; the tool itself does not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "parallel")
include(CPack)
