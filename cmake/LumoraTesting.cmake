# lumora_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [SERIAL])
# Builds one GoogleTest program and registers its cases with ctest.
# LABELS "asan" / "tsan" put the program into the sanitizer runs of scripts/test.sh
# (targets lumora_asan_tests / lumora_tsan_tests build exactly those programs).
# SERIAL keeps timing-sensitive programs from running beside other tests.
# ONE_PROCESS registers the program as one ctest test instead of one per case, for cases that
# share an expensive set-up (building a package) they could not share across processes.
# LUMORA_DEFAULT_TEST_LABELS (a variable of the calling folder) adds labels to every program
# there except those named in LUMORA_DEFAULT_LABELS_EXCEPT.
# In a sanitizer build every program is one ctest test: a sanitized process takes about a second
# to start (Qt, fonts, shadow memory), more than most cases take to run.
find_package(GTest REQUIRED)
include(GoogleTest)

set_property(GLOBAL PROPERTY LUMORA_ASAN_TESTS "")
set_property(GLOBAL PROPERTY LUMORA_TSAN_TESTS "")

function(lumora_add_test)
    cmake_parse_arguments(T "SERIAL;ONE_PROCESS" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_NAME IN_LIST LUMORA_DEFAULT_LABELS_EXCEPT)
        list(APPEND T_LABELS ${LUMORA_DEFAULT_TEST_LABELS})
        list(REMOVE_DUPLICATES T_LABELS)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    if(LUMORA_SANITIZER)
        set(T_ONE_PROCESS TRUE)
        set(T_TIMEOUT 900) # the whole program, slowed by the sanitizer
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main lumora_options)
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    set(props TIMEOUT ${T_TIMEOUT})
    if(T_SERIAL)
        list(APPEND props RUN_SERIAL TRUE)
    endif()
    if(T_ONE_PROCESS)
        add_test(NAME ${T_NAME} COMMAND ${T_NAME}
            WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
        set_tests_properties(${T_NAME} PROPERTIES ${props})
        lumora_sanitizer_environment(${T_NAME})
        if(T_LABELS)
            set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
        endif()
    else()
        gtest_discover_tests(${T_NAME}
            DISCOVERY_MODE PRE_TEST
            PROPERTIES ${props}
            WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    endif()
    if(T_LABELS AND NOT T_ONE_PROCESS)
        # Labels are set after discovery: passed through PROPERTIES, a second label would be
        # split off and read as a property name.
        set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
        file(WRITE "${label_script}"
            "foreach(t IN LISTS ${T_NAME}_TESTS)\n"
            "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
            "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
    endif()
    foreach(label IN LISTS T_LABELS)
        if(label STREQUAL "asan")
            set_property(GLOBAL APPEND PROPERTY LUMORA_ASAN_TESTS ${T_NAME})
        elseif(label STREQUAL "tsan")
            set_property(GLOBAL APPEND PROPERTY LUMORA_TSAN_TESTS ${T_NAME})
        endif()
    endforeach()
endfunction()

# Suppressions for libraries outside the project, kept in tests/*.supp.
function(lumora_sanitizer_environment test)
    if(LUMORA_SANITIZER STREQUAL "asan")
        set_tests_properties(${test} PROPERTIES ENVIRONMENT
            "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
    elseif(LUMORA_SANITIZER STREQUAL "tsan")
        set_tests_properties(${test} PROPERTIES ENVIRONMENT
            "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
    endif()
endfunction()

function(lumora_finish_test_groups)
    get_property(asan GLOBAL PROPERTY LUMORA_ASAN_TESTS)
    get_property(tsan GLOBAL PROPERTY LUMORA_TSAN_TESTS)
    add_custom_target(lumora_asan_tests)
    add_custom_target(lumora_tsan_tests)
    if(asan)
        add_dependencies(lumora_asan_tests ${asan})
    endif()
    if(tsan)
        add_dependencies(lumora_tsan_tests ${tsan})
    endif()
endfunction()
