# Makes one of the files that the packages carry beside the program, at
# build time (cmake -P), from a file of the source tree:
#   -DHOW=gzip      -DIN=file -DOUT=file.gz  gzip -9n (no name, no time stamp)
#   -DHOW=crlf      -DIN=file -DOUT=file.txt line ends CR LF, for Windows
#   -DHOW=html      -DIN=page.1 -DOUT=page.html  the manual page by groff -Thtml
#   -DHOW=copyright -DIN=LICENSE -DYYJSON=third_party/yyjson/LICENSE -DOUT=copyright
#                   the Debian copyright file, in the machine-readable format
# GZIP and GROFF name the programs.
cmake_minimum_required(VERSION 3.16)

if(HOW STREQUAL "gzip")
  execute_process(COMMAND "${GZIP}" -9n -c "${IN}" OUTPUT_FILE "${OUT}.part" RESULT_VARIABLE rc)
elseif(HOW STREQUAL "html")
  execute_process(COMMAND "${GROFF}" -man -Thtml -ww "${IN}" OUTPUT_FILE "${OUT}.part"
                  ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND NOT err STREQUAL "")
    set(rc "warnings: ${err}")
  endif()
elseif(HOW STREQUAL "crlf")
  file(READ "${IN}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${OUT}.part" "${text}")
  set(rc 0)
elseif(HOW STREQUAL "copyright")
  # The licence text without its title and copyright lines, as a License
  # paragraph: each line indented by one blank, an empty line as " .".
  file(STRINGS "${IN}" lines)
  set(body "")
  set(started FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Permission is hereby granted")
      set(started TRUE)
    endif()
    if(started)
      if(line STREQUAL "")
        string(APPEND body " .\n")
      else()
        string(APPEND body " ${line}\n")
      endif()
    endif()
  endforeach()
  file(STRINGS "${IN}" own REGEX "^Copyright \\(c\\) ")
  file(STRINGS "${YYJSON}" theirs REGEX "^Copyright \\(c\\) ")
  string(REGEX REPLACE "^Copyright \\(c\\) " "" own "${own}")
  string(REGEX REPLACE "^Copyright \\(c\\) " "" theirs "${theirs}")
  if(body STREQUAL "" OR own STREQUAL "" OR theirs STREQUAL "")
    message(FATAL_ERROR "${IN} or ${YYJSON} is not the MIT licence this expects")
  endif()
  file(WRITE "${OUT}.part"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: signflip

Files: *
Copyright: ${own}
License: Expat

Files: third_party/yyjson/*
Copyright: ${theirs}
License: Expat
Comment: yyjson 0.10.0, built into the program.

License: Expat
${body}")
  set(rc 0)
else()
  message(FATAL_ERROR "package_file.cmake: HOW=${HOW}?")
endif()

if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}.part")
  message(FATAL_ERROR "making ${OUT} from ${IN} failed: ${rc}")
endif()
file(RENAME "${OUT}.part" "${OUT}")
