# Where things install, and the one-line calls with which a folder installs
# its program, completion or Python package. Included by the root
# CMakeLists.txt before any folder, so that every folder may call them;
# packaging/CMakeLists.txt gathers what they registered into the package.
#
# Destinations are relative to CMAKE_INSTALL_PREFIX (/usr for the .deb).
include_guard(GLOBAL)
include(GNUInstallDirs)
set(OMBRIX_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")

set(OMBRIX_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/ombrix")
set(OMBRIX_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/ombrix")
set(OMBRIX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Ombrix")
set(OMBRIX_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(OMBRIX_INSTALL_BASHCOMPLETIONDIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
set(OMBRIX_INSTALL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
    "Where the Python package installs, below the prefix (Debian's place for every python3)")
set(OMBRIX_INSTALL_UDEVRULESDIR "lib/udev/rules.d" CACHE STRING "Where the udev rules install, below the prefix")
set(OMBRIX_INSTALL_SYSTEMDUNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units install, below the prefix")

# Debian's hardening flags, those dpkg-buildflags gives by default plus
# bindnow (DEB_BUILD_MAINT_OPTIONS=hardening=+bindnow): fortified libc calls,
# stack protector and stack clash protection, format checks, read-only
# relocations bound at start (relro, now); the compiler makes
# position-independent executables by default. The packaging test checks the
# packaged binaries with hardening-check. Not with the sanitizers or the
# fuzzers, which instrument on their own; the fortified calls only where the
# build optimises (glibc asks for it).
option(OMBRIX_HARDENING "Build with Debian's hardening flags" ON)
if(OMBRIX_HARDENING AND NOT OMBRIX_SANITIZE AND NOT OMBRIX_BUILD_FUZZ)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security
                      "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# Every program's --version: the project's version as the compile
# definition OMBRIX_VERSION ("1.0.0"). ombrix_install_program links it.
add_library(ombrix_version INTERFACE)
target_compile_definitions(ombrix_version INTERFACE OMBRIX_VERSION="${PROJECT_VERSION}")

# Man pages come from each program's --help and --version through help2man.
if(CMAKE_CROSSCOMPILING)
  set(OMBRIX_HELP2MAN "" CACHE FILEPATH "help2man, which writes the man pages" FORCE)
  message(STATUS "Man pages: not generated when cross-compiling (the programs cannot run here)")
else()
  find_program(OMBRIX_HELP2MAN help2man DOC "help2man, which writes the man pages")
  if(NOT OMBRIX_HELP2MAN)
    message(STATUS "Man pages: not generated, help2man is missing (scripts/bootstrap installs it)")
  endif()
endif()
find_program(OMBRIX_GZIP gzip)

# ombrix_install_program(<target> [COMPONENT <package>] [DESCRIPTION <text>]
#                        [MAN_SECTION <n>] [MAN_INCLUDE <file>] [MAN_PAGE <file>]
#                        [NO_MAN])
#
# Installs the executable <target> in <prefix>/bin, in the package COMPONENT
# (default ombrix: the panel, the command line and the simulator), gives it
# OMBRIX_VERSION (see ombrix_version above) and installs its man page,
# gzipped, in <prefix>/share/man/man<n>:
#   - by default written at build time by help2man from `<program> --help`
#     and `<program> --version`; DESCRIPTION is the page's one-line NAME
#     text, MAN_INCLUDE a help2man include file with more sections
#     ([FILES], [SEE ALSO], ...), and packaging/man/<program>.h2m if it
#     exists (its EXAMPLES, and what else the folder's file lacks), and the
#     files of the target's OMBRIX_MAN_INCLUDES property (made at build time). A
#     program whose --version does not print the project's version gets the
#     project's version on its page, and the build says so;
#   - MAN_PAGE <file>: a page written by hand (roff) instead;
#   - NO_MAN: none.
# MAN_SECTION defaults to 1. Without help2man the page is skipped.
function(ombrix_install_program target)
  cmake_parse_arguments(P "NO_MAN" "COMPONENT;DESCRIPTION;MAN_SECTION;MAN_INCLUDE;MAN_PAGE" "" ${ARGN})
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ombrix_install_program(${target}): unknown arguments ${P_UNPARSED_ARGUMENTS}")
  endif()
  get_property(done GLOBAL PROPERTY OMBRIX_INSTALLED_TARGETS)
  if(target IN_LIST done)
    return()
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY OMBRIX_INSTALLED_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY OMBRIX_INSTALLED_PROGRAMS ${name})

  target_link_libraries(${target} PRIVATE ombrix_version)
  if(NOT P_COMPONENT)
    set(P_COMPONENT ombrix)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${P_COMPONENT})

  if(NOT P_MAN_SECTION)
    set(P_MAN_SECTION 1)
  endif()
  set(page "${PROJECT_BINARY_DIR}/man/man${P_MAN_SECTION}/${name}.${P_MAN_SECTION}.gz")
  set(mandir "${CMAKE_INSTALL_MANDIR}/man${P_MAN_SECTION}")

  # The packaging test asks these programs for --help and --version; one
  # with a page written by hand may have no --help.
  if(NOT P_MAN_PAGE)
    set_property(GLOBAL APPEND PROPERTY OMBRIX_HELP_PROGRAMS ${name})
  endif()

  if(P_NO_MAN OR NOT OMBRIX_GZIP)
    return()
  elseif(P_MAN_PAGE)
    get_filename_component(source "${P_MAN_PAGE}" ABSOLUTE)
    add_custom_command(OUTPUT "${page}"
                       COMMAND ${CMAKE_COMMAND} -DGZIP=${OMBRIX_GZIP} -DPAGE=${source} -DOUTPUT=${page}
                               -P ${OMBRIX_PACKAGING_DIR}/ManPage.cmake
                       DEPENDS "${source}" ${OMBRIX_PACKAGING_DIR}/ManPage.cmake
                       COMMENT "Man page ${name}(${P_MAN_SECTION})" VERBATIM)
  elseif(OMBRIX_HELP2MAN)
    set(include "")
    if(P_MAN_INCLUDE)
      get_filename_component(include "${P_MAN_INCLUDE}" ABSOLUTE)
    endif()
    set(packaging_include ${OMBRIX_PACKAGING_DIR}/man/${name}.h2m)
    if(EXISTS ${packaging_include})
      list(APPEND include ${packaging_include})
    endif()
    list(JOIN include "|" include_arg)
    # Include files made at build time, added later in the same folder with
    # set_property(TARGET <target> APPEND PROPERTY OMBRIX_MAN_INCLUDES <file>).
    set(generated "$<TARGET_PROPERTY:${target},OMBRIX_MAN_INCLUDES>")
    string(APPEND include_arg "$<$<BOOL:${generated}>:|$<JOIN:${generated},|>>")
    add_custom_command(
      OUTPUT "${page}"
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${OMBRIX_HELP2MAN} -DGZIP=${OMBRIX_GZIP} -DPROGRAM=$<TARGET_FILE:${target}>
              -DNAME=${name} -DSECTION=${P_MAN_SECTION} -DVERSION=${PROJECT_VERSION} "-DDESCRIPTION=${P_DESCRIPTION}"
              "-DINCLUDE=${include_arg}" -DOUTPUT=${page} -P ${OMBRIX_PACKAGING_DIR}/ManPage.cmake
      DEPENDS ${target} ${OMBRIX_PACKAGING_DIR}/ManPage.cmake ${include} ${generated}
      COMMENT "Man page ${name}(${P_MAN_SECTION}) from ${name} --help"
      VERBATIM)
  else()
    return()
  endif()
  add_custom_target(${target}_man ALL DEPENDS "${page}")
  install(FILES "${page}" DESTINATION "${mandir}" COMPONENT ${P_COMPONENT})
  set_property(GLOBAL APPEND PROPERTY OMBRIX_MAN_PAGES "${mandir}/${name}.${P_MAN_SECTION}.gz")
endfunction()

# ombrix_install_bash_completion(<file> [NAME <command>])
# Installs a bash completion script for <command> (default: the file's name
# without its extension) where bash-completion loads it on demand, with the
# programs in the package ombrix.
function(ombrix_install_bash_completion file)
  cmake_parse_arguments(P "" "NAME" "" ${ARGN})
  if(NOT P_NAME)
    get_filename_component(P_NAME "${file}" NAME_WE)
  endif()
  install(FILES "${file}" DESTINATION ${OMBRIX_INSTALL_BASHCOMPLETIONDIR} RENAME ${P_NAME} COMPONENT ombrix)
  set_property(GLOBAL APPEND PROPERTY OMBRIX_COMPLETIONS ${P_NAME})
endfunction()

# ombrix_install_python_package(<folder>)
# Installs the Python package in <folder> (a folder with __init__.py) where
# Debian's python3 finds it, without byte-code caches, in the package
# python3-ombrix.
function(ombrix_install_python_package folder)
  get_filename_component(folder "${folder}" ABSOLUTE)
  get_filename_component(package "${folder}" NAME)
  install(DIRECTORY "${folder}" DESTINATION ${OMBRIX_INSTALL_PYTHONDIR}
          COMPONENT python3-ombrix PATTERN "__pycache__" EXCLUDE PATTERN "*.py[co]" EXCLUDE)
  set_property(GLOBAL APPEND PROPERTY OMBRIX_PYTHON_PACKAGES ${package})
endfunction()
