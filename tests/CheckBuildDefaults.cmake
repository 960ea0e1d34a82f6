# Configures the source tree as a user or scripts/run would, with no test
# option, and fails when the result trusts an update key or compiles in the
# test hooks. Run with -DSOURCE_DIR=... -DWORK_DIR=...
function(check_configuration label)
    set(dir "${WORK_DIR}/${label}")
    file(REMOVE_RECURSE "${dir}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" -G Ninja ${ARGN}
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${label}: the configure failed:\n${output}")
    endif()
    file(READ "${dir}/updater/UpdateKey.h" key)
    if(NOT key MATCHES "UpdatePublicKey = \"\";")
        message(FATAL_ERROR "${label}: the updater trusts a key:\n${key}")
    endif()
    if(NOT output MATCHES "refuse[ \t\r\n]+every[ \t\r\n]+update")
        message(FATAL_ERROR "${label}: the configure does not say that updates are refused")
    endif()
    file(READ "${dir}/compile_commands.json" commands)
    if(commands STREQUAL "" OR commands MATCHES "KV_TEST_HOOKS")
        message(FATAL_ERROR "${label}: the test hooks are compiled in")
    endif()
    file(REMOVE_RECURSE "${dir}")
    message(STATUS "${label}: no update key, no test hooks")
endfunction()

check_configuration(no-options)
check_configuration(run-script -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
