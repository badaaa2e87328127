# Build settings shared by every target of the project.

if(CORVEL_SANITIZE)
  list(JOIN CORVEL_SANITIZE "," _corvel_sanitizers)
  add_compile_options(-fsanitize=${_corvel_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if("undefined" IN_LIST CORVEL_SANITIZE)
    # WebKit's JavaScriptCore is built without RTTI and calls the standard library's template code
    # that our executables export (shared_ptr's release, for one); the vptr check there would read
    # type information that JavaScriptCore's objects do not have and stop the program.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${_corvel_sanitizers})
endif()

# Warnings are errors in our own code only; third-party headers come in as system includes.
# The optimised build keeps them as warnings: GCC 12 reports false -Wrestrict/-Warray-bounds
# findings inside the standard library at -O3.
option(CORVEL_WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors" ON)
function(corvel_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
  if(CORVEL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One GoogleTest executable per subsystem, registered with CTest test by test. Tests marked
# CONCURRENCY are the ones worth running under ThreadSanitizer; the tsan build holds only those.
# TIMEOUT (seconds, default 300) is for suites whose work is slow under the sanitizers.
function(corvel_add_test name)
  cmake_parse_arguments(ARG "CONCURRENCY" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(CORVEL_SANITIZE STREQUAL "thread" AND NOT ARG_CONCURRENCY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  corvel_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# One window test: a Python unittest module run under xvfb-run with Debian's Python, against the
# application executable `BINARY` (a target), through the harness in tests/window/harness.py.
# Window tests run one at a time (the application is one instance per machine).
function(corvel_add_window_test)
  cmake_parse_arguments(ARG "" "NAME;SCRIPT;BINARY;TIMEOUT" "" ${ARGN})
  if(CORVEL_SANITIZE STREQUAL "thread")
    return()
  endif()
  find_program(XVFB_RUN xvfb-run)
  find_program(WEBKIT_WEBDRIVER WebKitWebDriver)
  if(NOT XVFB_RUN OR NOT WEBKIT_WEBDRIVER)
    message(WARNING "xvfb-run or WebKitWebDriver missing: window test ${ARG_NAME} not registered")
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  get_filename_component(_dir ${ARG_SCRIPT} DIRECTORY)
  get_filename_component(_module ${ARG_SCRIPT} NAME_WE)
  add_test(NAME ${ARG_NAME}
           COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" /usr/bin/python3 -m unittest -v ${_module}
           WORKING_DIRECTORY ${_dir})
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL TRUE
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/window;CORVEL_BIN=$<TARGET_FILE:${ARG_BINARY}>;CORVEL_TEST_SERVICE=$<TARGET_FILE:window_test_service>;CORVEL_ARTEFACTS=${PROJECT_BINARY_DIR}/window-artefacts;WEBKIT_WEBDRIVER=${WEBKIT_WEBDRIVER}")
endfunction()
