# Run by CPack between installing into its staging tree and building the package from it. The
# directories of the tree were made with the packager's umask (a umask of 077 makes them 0700);
# a Debian package wants every directory 0755. Files already carry the modes the install rules
# gave them.
file(GLOB_RECURSE grav_entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(grav_dirs)
foreach(entry IN LISTS grav_entries)
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
        list(APPEND grav_dirs "${entry}")
    endif()
endforeach()
if(grav_dirs)
    file(CHMOD ${grav_dirs} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
        GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
