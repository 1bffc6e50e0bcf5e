# SPDX-License-Identifier: GPL-3.0-or-later
#
# brontel_add_qt_test(NAME SOURCES a.cpp... [LIBS lib...] [TIMEOUT s] [SERIAL] [SERIAL_TESTS regex])
# One Qt Test executable on the offscreen platform, each of its test functions registered
# with CTest as NAME.<function>, so that a parallel ctest spreads them over the cores. The
# functions are listed (-functions) after each link. SERIAL: all of them run alone (they
# measure time); SERIAL_TESTS: only those whose CTest name matches the regex.
#
# Each test gets a home and config folder of its own in the build tree: the window keeps
# its settings there, and two tests must not share (or clear) one settings file.
#
# The same file, run as a script (cmake -P), does the listing.
if(CMAKE_SCRIPT_MODE_FILE)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen "${TEST_EXECUTABLE}" -functions
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 60)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${TEST_EXECUTABLE} -functions failed (${status}):\n${out}${err}")
    endif()
    string(REPLACE "\n" ";" lines "${out}")
    set(script "")
    set(count 0)
    foreach(line IN LISTS lines)
        if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
            continue()
        endif()
        set(function ${CMAKE_MATCH_1})
        set(test "${TEST_PREFIX}.${function}")
        set(home "${HOME_ROOT}/${function}")
        file(MAKE_DIRECTORY "${home}/config")
        string(APPEND script
            "add_test([=[${test}]=] [=[${TEST_EXECUTABLE}]=] [=[${function}]=])\n"
            "set_tests_properties([=[${test}]=] PROPERTIES TIMEOUT ${TIMEOUT} LABELS [=[${LABEL}]=] ENVIRONMENT "
            "[=[QT_QPA_PLATFORM=offscreen;HOME=${home};XDG_CONFIG_HOME=${home}/config;"
            "XDG_RUNTIME_DIR=${home}]=])\n")
        if(SERIAL OR (NOT SERIAL_TESTS STREQUAL "" AND test MATCHES "${SERIAL_TESTS}"))
            string(APPEND script "set_tests_properties([=[${test}]=] PROPERTIES RUN_SERIAL TRUE)\n")
        endif()
        math(EXPR count "${count} + 1")
    endforeach()
    if(count EQUAL 0)
        message(FATAL_ERROR "${TEST_EXECUTABLE} -functions listed no test function:\n${out}${err}")
    endif()
    file(WRITE "${CTEST_FILE}" "${script}")
    return()
endif()

set(BRONTEL_QT_TEST_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(brontel_add_qt_test name)
    cmake_parse_arguments(T "SERIAL" "TIMEOUT;SERIAL_TESTS" "SOURCES;LIBS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    if(BRONTEL_PCH)
        # Qt and Qt Test's headers compiled once for all the window's tests.
        if(NOT TARGET brontel_qt_test_pch)
            file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/qt_pch_holder.cpp "")
            add_library(brontel_qt_test_pch OBJECT ${CMAKE_CURRENT_BINARY_DIR}/qt_pch_holder.cpp)
            target_link_libraries(brontel_qt_test_pch PRIVATE brontel_ui Qt6::Test)
            target_precompile_headers(brontel_qt_test_pch PRIVATE <QtTest> <QApplication> <QLabel>
                <QLineEdit> <QPushButton> <QPlainTextEdit> <QGroupBox> <QCheckBox> <QTemporaryDir>)
        endif()
        target_precompile_headers(${name} REUSE_FROM brontel_qt_test_pch)
    endif()

    set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_functions.cmake)
    get_filename_component(label ${CMAKE_CURRENT_SOURCE_DIR} NAME)  # the folder, as for GoogleTest's
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D TEST_PREFIX=${name}
                -D CTEST_FILE=${ctest_file} -D TIMEOUT=${T_TIMEOUT} -D LABEL=${label} -D SERIAL=${T_SERIAL}
                "-DSERIAL_TESTS=${T_SERIAL_TESTS}" -D HOME_ROOT=${CMAKE_CURRENT_BINARY_DIR}/${name}_home
                -P ${BRONTEL_QT_TEST_SCRIPT}
        BYPRODUCTS ${ctest_file}
        VERBATIM)
    # Before its first build the executable stands as one test that says so.
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
    file(WRITE ${include_file}
        "if(EXISTS [=[${ctest_file}]=])\n"
        "    include([=[${ctest_file}]=])\n"
        "else()\n"
        "    add_test([=[${name}_NOT_BUILT]=] [=[${name}_NOT_BUILT]=])\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
