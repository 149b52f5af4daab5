# Fails when a source file includes a header of a folder its layer may not
# use, so a back edge between layers stops the build even where the linker
# would not notice it (an inline function, a record). Run by the target
# `layers` at every build: cmake -DSOURCE_DIR=<top> -P check_layers.cmake
#
# Each rule reads "folder: folders whose headers its files may include"; a
# folder may always include its own headers. Test files (*_test.*, *_fuzz.*,
# test_*.h) may also use tests/support. Folders without a rule are not
# checked.
#
# The platform layer's rooms, bottom up: text uses nothing; files uses text;
# formats and system use files and text; net and qt use system, files and
# text, and neither uses the other. Above them, a folder that handles no
# socket uses the rooms below net (`base`); only the server's connections
# (website/intake, website/operations), the monitor, its command line and
# the programs' entry points use net; only windows use qt.
set(base "platform/system platform/formats platform/files platform/text")
set(rules
  "platform/text: "
  "platform/files: platform/text"
  "platform/formats: platform/files platform/text"
  "platform/system: platform/files platform/text"
  "platform/net: platform/system platform/files platform/text"
  "platform/qt: platform/system platform/files platform/text"
  "common: ${base}"
  "website/core: common ${base}"
  "website/intake: website/core common platform/net ${base}"
  "website/response: website/core common ${base}"
  "website/extensions: website/core common ${base} include/zelmor"
  "website/pipeline: website/intake website/response website/extensions website/core common ${base} include/zelmor"
  "website/operations: website website/pipeline website/intake website/response website/extensions website/core common platform/net ${base}"
  "website/window: website/operations website/core common ${base}"
  "website/window/views: website/window website/operations website/core common platform/qt platform/net ${base}"
  "website/window/plugin: website/window/views website/window website/operations platform/qt ${base}"
  "website: website/operations common platform/net ${base}"
  "manager: common ${base}"
  "monitor: common platform/net ${base}"
  "monitor/views: monitor platform/qt common ${base}"
  "monitor/program: monitor/views monitor platform/qt common ${base}"
  "ctl: monitor common platform/net ${base}"
  "ctl/program: ctl"
  "handlers: include/zelmor"
  "tests/support: ${base}"
  "tests/e2e: tests/support monitor common ${base}"
)

# Every platform source is in a room: a file left directly in platform/
# (added there, or not moved by a merge) has no rule of its own.
file(GLOB stray "${SOURCE_DIR}/platform/*.h" "${SOURCE_DIR}/platform/*.cpp"
     "${SOURCE_DIR}/platform/*.c")
set(failures 0)
foreach(file IN LISTS stray)
  get_filename_component(name "${file}" NAME)
  message("platform/${name} is in no room: move it into the room of its concern")
  math(EXPR failures "${failures} + 1")
endforeach()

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
