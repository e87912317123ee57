# ombrix_write_if_changed(<path> <text>)
# Writes <text> to <path> only when the file does not hold it already, so
# that what depends on the file (a link step, a test list) is not redone on
# every configure.
function(ombrix_write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

# ombrix_export_only(<target> <symbol>...)
# Links <target> with a version script that exports exactly the given C
# symbols. Hidden visibility already keeps our own code in; the script also
# keeps out template instantiations that the standard headers would
# otherwise export as weak symbols.
function(ombrix_export_only target)
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  set(text "{\n  global:\n")
  foreach(sym IN LISTS ARGN)
    string(APPEND text "    ${sym};\n")
  endforeach()
  string(APPEND text "  local: *;\n};\n")
  # The map is a link dependency: rewritten with the same text it would
  # relink the library, and everything on it, after every configure.
  ombrix_write_if_changed("${map}" "${text}")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()

# ombrix_add_test(<name> [OWN_MAIN] SOURCES <file>... LIBS <target>... [LABELS <l>...])
# One GoogleTest executable run by CTest; tests land in build/bin/tests.
# OWN_MAIN: the sources bring main() (Qt tests create their application).
function(ombrix_add_test name)
  if(NOT OMBRIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/tests
                                           BUILD_RPATH "\$ORIGIN/../../lib")
  # A parameterised case is named by its instantiation's name generator
  # alone: without NO_PRETTY_VALUES, CTest appends "# GetParam() = ..." to
  # the name, the raw bytes of a struct parameter included.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  # The labels go on once the tests are known: passed through PROPERTIES,
  # a second label would be read as a property name and lost.
  if(T_LABELS)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    ombrix_write_if_changed("${script}"
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()
