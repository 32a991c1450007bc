# Run after a test program is built (tests/CMakeLists.txt, q620_add_test):
# lists the program's tests and writes a CTest file with one ctest test per
# group of them: the tests of one GoogleTest suite, at most GROUP_SIZE per
# process, run in the order they are listed. A sanitizer program spends most
# of a short test's time starting and ending (mapping its shadow memory,
# registering its globals, the leak check at exit), so a process per group
# instead of per test saves most of a suite's CPU time; every test still runs,
# and a failure names the test in the group's output.
#
# Variables: TEST_EXECUTABLE, TEST_EXECUTOR (list), TEST_WORKING_DIR,
# TEST_LABELS (comma-separated), TEST_ENVIRONMENT (one NAME=value or empty),
# GROUP_SIZE, TIMEOUT_FIRST and TIMEOUT_EACH (a group's time-out: the first
# for its first test, the second for each further one), TEST_COSTS
# (comma-separated "suite=seconds": the COST of each group of that suite),
# CTEST_FILE.

execute_process(COMMAND ${TEST_EXECUTOR} "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_WORKING_DIR}"
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# Bracket arguments can carry any text but their own closing bracket.
function(q620_bracket out text)
  set(eq "=")
  while(text MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${text}]${eq}]" PARENT_SCOPE)
endfunction()

set(script "")
set(executor_args "")
foreach(arg IN LISTS TEST_EXECUTOR ITEMS "${TEST_EXECUTABLE}")
  q620_bracket(quoted "${arg}")
  string(APPEND executor_args " ${quoted}")
endforeach()
set(property_args "")
if(NOT TEST_LABELS STREQUAL "")
  string(REPLACE "," ";" labels "${TEST_LABELS}")
  q620_bracket(quoted "${labels}")
  string(APPEND property_args " LABELS ${quoted}")
endif()
if(NOT TEST_ENVIRONMENT STREQUAL "")
  q620_bracket(quoted "${TEST_ENVIRONMENT}")
  string(APPEND property_args " ENVIRONMENT ${quoted}")
endif()

set(suites "")
string(REPLACE "," ";" costs "${TEST_COSTS}")
foreach(cost IN LISTS costs)
  if(NOT cost MATCHES "^(.+)=([0-9.]+)$")
    message(FATAL_ERROR "A cost is \"suite=seconds\": ${cost}")
  endif()
  set(cost_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "Suite.  # TypeParam = ..." or "  Test  # GetParam() = ...": the comment goes.
  string(REGEX REPLACE "#.*" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.[ ]*$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_${suite} "")
  elseif(line MATCHES "^  +([^ ]+)[ ]*$" AND DEFINED suite)
    # A disabled test runs only when a test asks for it by name (a helper
    # that a test runs in a process of its own): no ctest test of its own.
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      list(APPEND tests_${suite} "${suite}.${test}")
    endif()
  endif()
endforeach()

foreach(suite IN LISTS suites)
  list(LENGTH tests_${suite} count)
  if(count EQUAL 0)
    continue()
  endif()
  math(EXPR parts "(${count} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
  # The groups of a suite are as even as they can be.
  math(EXPR per_part "(${count} + ${parts} - 1) / ${parts}")
  set(part 0)
  set(index 0)
  while(index LESS count)
    math(EXPR part "${part} + 1")
    math(EXPR last "${index} + ${per_part} - 1")
    if(last GREATER_EQUAL count)
      math(EXPR last "${count} - 1")
    endif()
    set(filter "")
    set(members 0)
    foreach(i RANGE ${index} ${last})
      list(GET tests_${suite} ${i} test)
      if(filter STREQUAL "")
        set(filter "${test}")
      else()
        string(APPEND filter ":${test}")
      endif()
      math(EXPR members "${members} + 1")
    endforeach()
    math(EXPR index "${last} + 1")
    if(parts EQUAL 1)
      set(name "${suite}")
    else()
      set(name "${suite}-part${part}")
    endif()
    if(members EQUAL 1)
      # A group of one test keeps the test's own name.
      set(name "${filter}")
    endif()
    math(EXPR timeout "${TIMEOUT_FIRST} + ${TIMEOUT_EACH} * (${members} - 1)")
    set(cost_args "")
    if(DEFINED cost_${suite})
      set(cost_args " COST ${cost_${suite}}")
    endif()
    q620_bracket(qname "${name}")
    q620_bracket(qfilter "--gtest_filter=${filter}")
    q620_bracket(qdir "${TEST_WORKING_DIR}")
    string(APPEND script "add_test(${qname}${executor_args} ${qfilter})\n")
    string(APPEND script "set_tests_properties(${qname} PROPERTIES WORKING_DIRECTORY ${qdir}${property_args} TIMEOUT ${timeout}${cost_args})\n")
  endwhile()
endforeach()

file(WRITE "${CTEST_FILE}" "${script}")
