# Warnings and sanitizer flags shared by every target of the project.
function(kv_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(KV_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(ENABLE_ASAN)
        target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
endfunction()

# kv_add_library(name SOURCES ... LIBS ...): one static library per folder.
function(kv_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    set_property(GLOBAL APPEND PROPERTY KV_LIBRARIES ${name})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    kv_target_defaults(${name})
endfunction()

# kv_add_program(name SOURCES ... LIBS ...): a program built into build/bin.
function(kv_add_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    kv_target_defaults(${name})
endfunction()

# add_kv_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s]
#             [DEPENDS targets...] [NEEDS_TEST_BUILD] [WINDOWLESS]): a Qt Test
# executable registered with CTest,
# run on the offscreen platform, with the central server's time-outs
# shortened. A test that needs the test hooks or the test update key is
# built only with KESTRELVANE_TEST_BUILD. A WINDOWLESS test runs with no
# platform and no display at all, so that a widget it made would end it.
function(add_kv_test name)
    cmake_parse_arguments(ARG "NEEDS_TEST_BUILD;WINDOWLESS" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
    if(ARG_NEEDS_TEST_BUILD AND NOT KESTRELVANE_TEST_BUILD)
        set_property(GLOBAL APPEND PROPERTY KV_SKIPPED_TESTS ${name})
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test kvtestsupport ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    kv_target_defaults(${name})
    if(ARG_DEPENDS)
        add_dependencies(${name} ${ARG_DEPENDS})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(environment "KESTRELVANE_TEST_TIME_DIVISOR=50;KV_BIN_DIR=${CMAKE_BINARY_DIR}/bin;KV_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/tests;KV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(ARG_WINDOWLESS)
        set_tests_properties(${name} PROPERTIES
            ENVIRONMENT_MODIFICATION "QT_QPA_PLATFORM=unset:;DISPLAY=unset:;WAYLAND_DISPLAY=unset:")
    else()
        set(environment "QT_QPA_PLATFORM=offscreen;${environment}")
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${environment}")
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
endfunction()

# kv_tests_properties(tests... PROPERTIES ...): set_tests_properties for
# those of the tests that this build has.
function(kv_tests_properties)
    cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
    set(present)
    foreach(test IN LISTS ARG_UNPARSED_ARGUMENTS)
        if(TEST ${test})
            list(APPEND present ${test})
        endif()
    endforeach()
    if(present)
        set_tests_properties(${present} PROPERTIES ${ARG_PROPERTIES})
    endif()
endfunction()
