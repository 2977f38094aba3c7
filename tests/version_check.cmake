# The version is said in one place, project() in CMakeLists.txt; this
# checks that everything else that names it agrees: the banner of the
# program built, the manual's title line, the top of the package's
# changelog, and the package names the README gives.
#   cmake -DVERSION=1.01 -DSOURCE=<tree> -DPROGRAM=<signflip> -P version_check.cmake
set(failures "")

execute_process(COMMAND "${PROGRAM}" --version OUTPUT_VARIABLE banner RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT banner MATCHES "^\n\nSIGNFLIP ${VERSION}, change the coding")
  string(APPEND failures "the banner says: ${banner}\n")
endif()

file(STRINGS "${SOURCE}/doc/signflip.1" th REGEX "^\\.TH ")
if(NOT th MATCHES "^\\.TH SIGNFLIP 1 [0-9-]+ \"signflip ${VERSION}\" ")
  string(APPEND failures "doc/signflip.1 has: ${th}\n")
endif()

file(STRINGS "${SOURCE}/packaging/changelog" top LIMIT_COUNT 1)
if(NOT top MATCHES "^signflip \\(${VERSION}\\) ")
  string(APPEND failures "packaging/changelog begins: ${top}\n")
endif()

file(READ "${SOURCE}/README.md" readme)
foreach(name "signflip_${VERSION}_amd64.deb" "signflip-${VERSION}-win64.zip")
  string(FIND "${readme}" "${name}" at)
  if(at LESS 0)
    string(APPEND failures "README.md does not name ${name}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "not version ${VERSION}:\n${failures}")
endif()
message(STATUS "version ${VERSION} everywhere")
