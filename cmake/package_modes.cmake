# Run by CPack on its staging tree (CPACK_PRE_BUILD_SCRIPTS), after the
# install into it and before the package is made of it: every folder
# 0755. CMake makes the folders an install needs with the builder's umask
# applied, so that under umask 077 they would go into the .deb as 0700;
# the files' own modes are set by their install() rules already.
file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(kept)
foreach(f IN LISTS folders)
  if(IS_DIRECTORY "${f}" AND NOT IS_SYMLINK "${f}")
    list(APPEND kept "${f}")
  endif()
endforeach()
if(kept)
  file(CHMOD ${kept} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endif()
