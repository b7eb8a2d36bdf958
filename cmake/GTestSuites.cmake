# One CTest test per GoogleTest suite instead of one per test, for the sanitizer trees.
#
# Each test process of an instrumented binary spends about three seconds before its first test
# (LibTorch's and JUCE's static initialisation, every allocation through the sanitizer's
# allocator), longer than most of our tests take. Running a suite's tests in one process spends
# that once per suite. The main tree keeps one process per test (gtest_discover_tests), so each
# test is still proven alone, and its failures are reported by name.
#
# aurivox_add_gtest_suites (target FILTER <gtest filter> ALONE <regex> PROPERTIES <properties>...)
#   FILTER     which tests to list (--gtest_filter), e.g. "-Threaded*"
#   ALONE      suites whose name matches still get one process per test: their tests end the
#              process on purpose (a thread left inside a stuck model)
#   PROPERTIES set on every test added (LABELS, TIMEOUT, ...)
# The tests are listed when CTest runs (as gtest_discover_tests' PRE_TEST mode does): listing
# an instrumented binary built at idle priority is left to the stage that runs it.
# The target's CROSSCOMPILING_EMULATOR, if any, starts the listing and every test.

if (CMAKE_SCRIPT_MODE_FILE OR NOT CMAKE_PROJECT_NAME)
    # At test time (included by CTest from the file written below).
    function (aurivox_write_suite_tests)
        execute_process (COMMAND ${AURIVOX_SUITES_LAUNCHER} "${AURIVOX_SUITES_EXECUTABLE}" --gtest_list_tests
                                 "--gtest_filter=${AURIVOX_SUITES_FILTER}"
                         WORKING_DIRECTORY "${AURIVOX_SUITES_WORKING_DIR}"
                         TIMEOUT 300
                         RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
        if (NOT result EQUAL 0)
            # A test that fails with the reason, rather than a run that silently has fewer tests.
            string (REPLACE "\n" " " errors "${errors}")
            file (WRITE "${AURIVOX_SUITES_CTEST_FILE}"
                  "add_test ([==[${AURIVOX_SUITES_NAME}.ListingTheTests]==] /bin/sh -c [==[echo 'listing the tests of ${AURIVOX_SUITES_EXECUTABLE} failed (${result}): ${errors}'; exit 1]==])\n")
            return()
        endif()

        # One test per suite, named "Suite.*"; one per test in a suite that must be alone.
        set (names "")
        set (alone FALSE)
        string (REPLACE "\n" ";" lines "${listing}")
        foreach (line IN LISTS lines)
            if (line MATCHES "^([^ #]+)\\.")   # "Suite." or "Prefix/Suite." (a comment may follow)
                set (suite "${CMAKE_MATCH_1}")
                if (suite MATCHES "${AURIVOX_SUITES_ALONE}")
                    set (alone TRUE)
                else()
                    set (alone FALSE)
                    list (APPEND names "${suite}.*")
                endif()
            elseif (alone AND line MATCHES "^  ([^ #]+)")
                list (APPEND names "${suite}.${CMAKE_MATCH_1}")
            endif()
        endforeach()

        set (script "")
        foreach (name IN LISTS names)
            string (APPEND script "add_test ([==[${name}]==] ${AURIVOX_SUITES_COMMAND} [==[--gtest_filter=${name}]==])\n"
                                  "set_tests_properties ([==[${name}]==] PROPERTIES ${AURIVOX_SUITES_PROPERTIES})\n")
        endforeach()
        file (WRITE "${AURIVOX_SUITES_CTEST_FILE}" "${script}")
    endfunction()
    return()
endif()

set (AURIVOX_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function (aurivox_add_gtest_suites target)
    cmake_parse_arguments (PARSE_ARGV 1 arg "" "FILTER;ALONE" "PROPERTIES")
    get_target_property (launcher ${target} CROSSCOMPILING_EMULATOR)
    if (NOT launcher)
        set (launcher "")
    endif()
    set (working_dir "${CMAKE_CURRENT_BINARY_DIR}")
    set (ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    set (include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")

    # The command of each test, quoted for the written CTest file.
    set (command "")
    foreach (word IN LISTS launcher)
        string (APPEND command "[==[${word}]==] ")
    endforeach()
    string (APPEND command "[==[$<TARGET_FILE:${target}>]==]")
    set (properties "WORKING_DIRECTORY [==[${working_dir}]==]")
    foreach (word IN LISTS arg_PROPERTIES)
        string (APPEND properties " [==[${word}]==]")
    endforeach()

    # The listing is written again only when the binary or this script is newer than it.
    file (GENERATE OUTPUT "${include_file}" CONTENT
"set (AURIVOX_SUITES_NAME [==[${target}]==])
set (AURIVOX_SUITES_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
set (AURIVOX_SUITES_LAUNCHER [==[${launcher}]==])
set (AURIVOX_SUITES_WORKING_DIR [==[${working_dir}]==])
set (AURIVOX_SUITES_FILTER [==[${arg_FILTER}]==])
set (AURIVOX_SUITES_ALONE [==[${arg_ALONE}]==])
set (AURIVOX_SUITES_COMMAND [=====[${command}]=====])
set (AURIVOX_SUITES_PROPERTIES [=====[${properties}]=====])
set (AURIVOX_SUITES_CTEST_FILE [==[${ctest_file}]==])
if (NOT EXISTS \"\${AURIVOX_SUITES_EXECUTABLE}\")
    add_test (${target}_NOT_BUILT ${target}_NOT_BUILT)
    return()
endif()
if (NOT EXISTS \"\${AURIVOX_SUITES_CTEST_FILE}\"
    OR NOT \"\${AURIVOX_SUITES_CTEST_FILE}\" IS_NEWER_THAN \"\${AURIVOX_SUITES_EXECUTABLE}\"
    OR NOT \"\${AURIVOX_SUITES_CTEST_FILE}\" IS_NEWER_THAN [==[${AURIVOX_GTEST_SUITES_SCRIPT}]==])
    include ([==[${AURIVOX_GTEST_SUITES_SCRIPT}]==])
    aurivox_write_suite_tests ()
endif()
include (\"\${AURIVOX_SUITES_CTEST_FILE}\")
")
    set_property (DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
