# Fails when a source file includes a header of a folder its layer may not
# use, so a back edge between layers stops the build even where the linker
# would not notice it (an inline function, a record). Run by the target
# `layers` at every build: cmake -DSOURCE_DIR=<top> -P check_layers.cmake
#
# Each rule reads "folder: folders whose headers its files may include"; a
# folder may always include its own headers. Test files (*_test.*, *_fuzz.*,
# test_*.h) may also use tests/support. Folders without a rule are not
# checked.
set(rules
  "platform: "
  "platform/qt: platform"
  "common: platform"
  "website/core: common platform"
  "website/intake: website/core common platform"
  "website/response: website/core common platform"
  "website/extensions: website/core common platform include/zelmor"
  "website/pipeline: website/intake website/response website/extensions website/core common platform include/zelmor"
  "website/operations: website website/pipeline website/intake website/response website/extensions website/core common platform"
  "website/window: website/operations website/core common platform"
  "website/window/views: website/window website/operations website/core common platform/qt platform"
  "website/window/plugin: website/window/views website/window website/operations platform/qt platform"
  "website: website/operations common platform"
  "manager: common platform"
  "monitor: common platform"
  "monitor/views: monitor platform/qt common platform"
  "monitor/program: monitor/views monitor platform/qt common platform"
  "ctl: monitor common platform"
  "ctl/program: ctl"
  "handlers: include/zelmor"
)

set(failures 0)
foreach(rule IN LISTS rules)
  string(REGEX MATCH "^([^:]*):(.*)$" _ "${rule}")
  set(folder "${CMAKE_MATCH_1}")
  separate_arguments(allowed UNIX_COMMAND "${CMAKE_MATCH_2}")
  list(APPEND allowed "${folder}")
  file(GLOB files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp"
       "${SOURCE_DIR}/${folder}/*.c")
  foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME)
    set(file_allowed ${allowed})
    if(name MATCHES "_test\\.|_fuzz\\.|^test_")
      list(APPEND file_allowed "tests/support")
    endif()
    file(STRINGS "${file}" lines REGEX "^#include \"")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "^#include \"([^\"]*)\"" _ "${line}")
      get_filename_component(included_folder "${CMAKE_MATCH_1}" DIRECTORY)
      if(included_folder STREQUAL "")
        continue()  # a header beside the file
      endif()
      list(FIND file_allowed "${included_folder}" at)
      if(at EQUAL -1)
        message("${folder}/${name} includes ${CMAKE_MATCH_1}: ${folder} may not use ${included_folder}")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) against the layers")
endif()
