# What `cmake --install` puts where, and the packages that CPack makes of it
# with `cmake --build <dir> --target package`: on Linux
# signflip_<version>_amd64.deb, in the cross build for Windows
# (cmake/mingw-w64-x86_64.cmake) signflip-<version>-win64.zip. The version
# is the project's.
set(package_dir ${CMAKE_CURRENT_BINARY_DIR}/package)

# A file the packages carry, made at build time from one of the source tree
# (cmake/package_file.cmake says how).
set(package_files)
function(package_file how in out)
  add_custom_command(OUTPUT ${package_dir}/${out}
    COMMAND ${CMAKE_COMMAND} -DHOW=${how} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/${in}
            -DOUT=${package_dir}/${out} -DGZIP=${GZIP} -DGROFF=${GROFF}
            -DYYJSON=${CMAKE_CURRENT_SOURCE_DIR}/third_party/yyjson/LICENSE
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package_file.cmake
    DEPENDS ${in} cmake/package_file.cmake
    COMMENT "Making package/${out}" VERBATIM)
  set(package_files ${package_files} ${package_dir}/${out} PARENT_SCOPE)
endfunction()
file(MAKE_DIRECTORY ${package_dir})

set(CPACK_PACKAGE_NAME signflip)
set(CPACK_PACKAGE_VENDOR "the signflip authors")
set(CPACK_PACKAGE_CONTACT "the signflip authors <signflip@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert ADF recordings between two's complement and offset binary")
set(CPACK_PACKAGE_DESCRIPTION
"signflip changes the coding of the 16-bit samples in ADF recordings in
place: from two's complement to offset binary (every sample word plus
2048) or back. It finds the recordings that match its patterns, checks
each header, asks before it converts (or converts all with -y), and
keeps every file whole through a crash or a signal: a journal beside the
file lets the next run restore a conversion that was cut off. It can
list what a run would do, split an archive into shards for many machines
at once, record each run in a log and undo it from that log.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  find_program(GROFF groff)
  # The zip: the program, mkadf to try it on, and their texts side by side,
  # for Notepad and a browser: a README of its own for Windows users.
  install(TARGETS signflip mkadf RUNTIME DESTINATION .)
  if(GROFF)
    package_file(crlf packaging/windows-readme.txt README.txt)
    package_file(crlf LICENSE LICENSE.txt)
    package_file(html doc/signflip.1 signflip.html)
    add_custom_target(package_files ALL DEPENDS ${package_files})
    install(FILES ${package_files} DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
    include(CPack)
  else()
    message(STATUS "groff not found: no package target (Debian: apt-get install groff)")
  endif()
  return()
endif()

install(TARGETS signflip RUNTIME DESTINATION bin COMPONENT program)
install(FILES completion/signflip DESTINATION share/bash-completion/completions COMPONENT program)
# The manual as it is for `cmake --install`; compressed in the package.
install(FILES doc/signflip.1 DESTINATION share/man/man1 COMPONENT manual)
find_program(GZIP gzip)
if(NOT GZIP)
  message(STATUS "gzip not found: no package target")
  return()
endif()
package_file(gzip doc/signflip.1 signflip.1.gz)
package_file(gzip packaging/changelog changelog.gz)
package_file(copyright LICENSE copyright)
add_custom_target(package_files ALL DEPENDS ${package_files})
# Only the package's: EXCLUDE_FROM_ALL keeps them out of `cmake --install`.
install(FILES ${package_dir}/signflip.1.gz DESTINATION share/man/man1 COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES README.md ${package_dir}/copyright ${package_dir}/changelog.gz
        DESTINATION share/doc/signflip COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# One package of the program, its completion and the Debian files, not the
# plain manual.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL program debian)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies, from the libraries the program links (dpkg-shlibdeps,
# Debian: dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The above does not reach the folders that the install makes (they get
# the umask): they are set 0755 on the staging tree before it is packed.
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(STATUS "CMake ${CMAKE_VERSION}: the package's folders take the umask (0755 needs CMake 3.19)")
else()
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package_modes.cmake)
endif()
include(CPack)
