# One ctest test per test suite of a GoogleTest program, found after each
# build by asking the program for its list. The tests of a suite share one
# process, so the program starts and seeds its database once per suite
# rather than once per test: most of what the many small tests cost,
# above all under the sanitizers. `ctest -R Suite` still picks a suite.
#
#   zz_add_test_suites(core_tests TIMEOUT 900)
#
# Run as a script (cmake -P) it writes the list: EXE, NAME, OUT, TIMEOUT.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${EXE}" --gtest_list_tests
    OUTPUT_VARIABLE listed RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${EXE} --gtest_list_tests: ${rc}\n${listed}")
  endif()
  string(REPLACE "\n" ";" lines "${listed}")
  set(script "")
  foreach(line IN LISTS lines)
    # A suite's line starts at the margin and ends its name with a dot;
    # its tests follow indented.
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND script
        "add_test([==[${NAME}.${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${NAME}.${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT})\n")
    endif()
  endforeach()
  file(WRITE "${OUT}" "${script}")
  return()
endif()

set(ZZ_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(zz_add_test_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT" "" ${ARGN})
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DNAME=${target}
      -DOUT=${list_file} -DTIMEOUT=${arg_TIMEOUT} -P ${ZZ_TEST_SUITES_SCRIPT}
    BYPRODUCTS ${list_file}
    VERBATIM)
  # ctest reads the list; a program not built yet fails as a test of its own.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${list_file}]==])\n"
    "  include([==[${list_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
