# Project-wide helpers: warning flags per target, sanitizers, and one test
# executable per *_test.cpp file registered with CTest.

add_library(zelmor_options INTERFACE)
target_compile_options(zelmor_options INTERFACE -Wall -Wextra)
if(ZELMOR_SANITIZE)
  target_compile_options(zelmor_options INTERFACE -fsanitize=${ZELMOR_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(zelmor_options INTERFACE -fsanitize=${ZELMOR_SANITIZE})
endif()

# zelmor_library(name SOURCES ... DEPS ...): a static library of one layer.
function(zelmor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC zelmor_options ${ARG_DEPS})
  if(ZELMOR_BUILD_FUZZERS)
    # The fuzzers learn from the coverage of the layers they exercise; the
    # tests and the programs have no use for it.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# zelmor_test(source DEPS ... [LABELS ...]): one GoogleTest executable named
# after the source file, registered with CTest.
function(zelmor_test source)
  if(NOT ZELMOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE zelmor_options ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  if(ZELMOR_SANITIZE)
    # A test's own code is checked as closely without the optimiser, which
    # costs more than half of a sanitizer build's time on the expansions of
    # the test macros. The code under test keeps the tree's optimisation.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ZELMOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ZELMOR_LIB_DIR=${CMAKE_BINARY_DIR}/lib;ZELMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  # A test runs the same on a bare machine and on a desktop: without a D-Bus
  # session bus and the accessibility bus behind it. Where dbus-x11 is
  # installed, Qt's accessibility bridge would otherwise launch a session
  # bus on the test's X display (dbus-launch), which starts daemons the test
  # never ends and runs the D-Bus library's threads (at-spi2-core then adds
  # its bus launcher). "disabled:" is no transport libdbus knows: the
  # connection fails at once, without launching anything.
  set_property(TEST ${name} PROPERTY ENVIRONMENT_MODIFICATION
    "DBUS_SESSION_BUS_ADDRESS=set:disabled:"
    "AT_SPI_BUS_ADDRESS=unset:"
    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=unset:"
    "NO_AT_BRIDGE=set:1")
  if(ZELMOR_SANITIZE MATCHES "address")
    # The address sanitizer of clang 14 and GCC 12 guesses from a dynamic
    # TLS block's address whether an old C library made it; a block that
    # lands on the wrong offset by chance makes the leak checker's tracer
    # crash at exit ("Tracer caught signal 11"), in a process that loaded a
    # library with thread-local data (Qt's plugins, handler libraries). Not
    # watching __tls_get_addr takes the guess away; what it costs is leak
    # roots in such blocks, where our code keeps none.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_prepend:intercept_tls_get_addr=0:")
  endif()
endfunction()

# zelmor_layer(name DEPS ...): a static library from every *.cpp of the
# calling folder except *_test.cpp and *_fuzz.cpp, plus one test executable
# per *_test.cpp linked against it.
function(zelmor_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(fuzzers)
    list(REMOVE_ITEM sources ${fuzzers})
  endif()
  zelmor_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  foreach(test ${tests})
    zelmor_test(${test} DEPS ${name} ${ARG_TEST_DEPS})
  endforeach()
  if(ZELMOR_BUILD_FUZZERS)
    foreach(fuzzer ${fuzzers})
      get_filename_component(fname ${fuzzer} NAME_WE)
      add_executable(${fname} ${fuzzer})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE ${name})
      set_target_properties(${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    endforeach()
  endif()
endfunction()

# zelmor_qt_layer(name DEPS ... [TEST_DEPS ...]): zelmor_layer for a folder of
# Qt code. Its widget tests run on the offscreen platform and write their
# screenshots under build/screenshots; under LeakSanitizer they ignore what
# the system's font library keeps allocated until exit (cmake/lsan_qt.supp
# names only that library, never our code).
function(zelmor_qt_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  zelmor_layer(${name} DEPS ${ARG_DEPS} TEST_DEPS ${ARG_TEST_DEPS} Qt6::Test)
  if(NOT ZELMOR_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test ${tests})
    get_filename_component(test_name ${test} NAME_WE)
    set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT
      "QT_QPA_PLATFORM=offscreen" "ZELMOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
    if(ZELMOR_SANITIZE)
      set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan_qt.supp")
    endif()
  endforeach()
endfunction()

# zelmor_test_without_io_uring(name ...): runs each test a second time, as
# <name>_no_io_uring, with the spool's batches of file writes forced onto
# plain system calls (ZELMOR_NO_IO_URING=1), so that both paths are tested.
function(zelmor_test_without_io_uring)
  foreach(name ${ARGN})
    if(NOT ZELMOR_BUILD_TESTS OR NOT TARGET ${name})
      continue()
    endif()
    add_test(NAME ${name}_no_io_uring COMMAND ${name})
    get_test_property(${name} ENVIRONMENT environment)
    get_test_property(${name} TIMEOUT timeout)
    set_tests_properties(${name}_no_io_uring PROPERTIES TIMEOUT ${timeout}
      ENVIRONMENT "${environment};ZELMOR_NO_IO_URING=1")
  endforeach()
endfunction()
