# Writes one gzipped man page at build time; ombrix_install_program calls it.
#
#   cmake -DGZIP=<gzip> -DOUTPUT=<name.n.gz> -DPAGE=<roff file> -P ManPage.cmake
#     compresses a page written by hand;
#   cmake -DGZIP=<gzip> -DOUTPUT=<name.n.gz> -DHELP2MAN=<help2man> -DPROGRAM=<executable>
#         -DNAME=<name> -DSECTION=<n> -DVERSION=<project version>
#         [-DDESCRIPTION=<NAME line>] [-DINCLUDE=<include file>[|<include file>...]] -P ManPage.cmake
#     writes the page from the program's --help and --version.
#
# Compressed with -n (no name, no time stamp), so that the same page gives
# the same bytes and the package is reproducible.
cmake_minimum_required(VERSION 3.25)

get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")

if(PAGE)
  set(roff "${PAGE}")
else()
  # The programs run without a display and with the same messages
  # everywhere; the panel's help needs no display anyway.
  set(ENV{QT_QPA_PLATFORM} offscreen)
  set(ENV{LC_ALL} C.UTF-8)
  # In a sanitizer build, what a library leaves allocated at exit must not
  # fail a page; the tests look for leaks.
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
  set(args --no-info "--section=${SECTION}" "--source=Ombrix ${VERSION}")
  if(DESCRIPTION)
    list(APPEND args "--name=${DESCRIPTION}")
  endif()
  # help2man include files, '|' between them (a ';' would split the
  # command's argument).
  string(REPLACE "|" ";" includes "${INCLUDE}")
  foreach(include IN LISTS includes)
    if(include)
      list(APPEND args "--include=${include}")
    endif()
  endforeach()

  # The page states the program's own --version when it prints the
  # project's version; otherwise the project's version, and the build says
  # that the program is behind.
  execute_process(COMMAND "${PROGRAM}" --version OUTPUT_VARIABLE said ERROR_QUIET RESULT_VARIABLE status
                  TIMEOUT 10)
  string(FIND "${said}" "${VERSION}" at)
  if(NOT status EQUAL 0 OR at LESS 0)
    message(NOTICE "${NAME}: `${NAME} --version` does not print ${VERSION}; its man page states ${VERSION}")
    list(APPEND args "--version-string=${VERSION}")
  endif()

  set(roff "${OUTPUT}.roff")
  execute_process(COMMAND "${HELP2MAN}" ${args} "--output=${roff}" "${PROGRAM}" RESULT_VARIABLE status
                  ERROR_VARIABLE errors TIMEOUT 60)
  if(NOT status EQUAL 0)
    file(REMOVE "${roff}")
    message(FATAL_ERROR "help2man could not write the man page of ${NAME} (does `${NAME} --help` work?): ${errors}")
  endif()
endif()

execute_process(COMMAND "${GZIP}" -9nc "${roff}" OUTPUT_FILE "${OUTPUT}.tmp" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "gzip could not compress ${roff}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
if(NOT PAGE)
  file(REMOVE "${roff}")
endif()
