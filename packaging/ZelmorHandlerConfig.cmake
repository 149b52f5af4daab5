# The contract of ZELMOR handler libraries, for find_package(ZelmorHandler).
#
#   ZelmorHandler::handler  an interface target with the header <zelmor/handler.h>
#   zelmor_add_handler(NAME SOURCE...)
#       a handler library NAME.so (no "lib" prefix, as <Link> names it) that
#       exports only the functions marked ZELMOR_HANDLER and can be unloaded
#       again (no GNU unique symbols from inline library code), so that the
#       server picks up a replaced file after evicting the old one
#
# The header is found relative to this file, so an unpacked copy of the
# package works as well as an installed one.
get_filename_component(_zelmor_handler_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET ZelmorHandler::handler)
  add_library(ZelmorHandler::handler INTERFACE IMPORTED)
  set_target_properties(ZelmorHandler::handler PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_zelmor_handler_prefix}/include")
endif()
unset(_zelmor_handler_prefix)

function(zelmor_add_handler name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>)
  target_link_libraries(${name} PRIVATE ZelmorHandler::handler)
endfunction()
