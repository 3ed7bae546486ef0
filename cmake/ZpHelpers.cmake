# Two helpers keep each folder's CMakeLists to one line per file.
#
#   zp_library(<name> SOURCES <files...> [DEPS <libraries...>] [BUNDLE])
#     An object library <name>_obj and a static library <name> over it.
#     BUNDLE puts its objects into libzp.a as well.
#
#   zp_test(<name> SOURCES <files...> [LIBS <libraries...>] [LABELS <labels...>]
#           [TIMEOUT <seconds>])
#     A GoogleTest executable registered with CTest under the given labels
#     (default: unit).

set_property(GLOBAL PROPERTY ZP_BUNDLE_OBJECTS "")

function(zp_library name)
  cmake_parse_arguments(ARG "BUNDLE" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name}_obj OBJECT ${ARG_SOURCES})
  target_include_directories(${name}_obj PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  foreach(dep ${ARG_DEPS})
    if(TARGET ${dep}_obj)
      target_link_libraries(${name}_obj PUBLIC ${dep}_obj)
    endif()
  endforeach()
  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_BUNDLE)
    set_property(GLOBAL APPEND PROPERTY ZP_BUNDLE_OBJECTS $<TARGET_OBJECTS:${name}_obj>)
  endif()
endfunction()

function(zp_bundle name)
  get_property(objects GLOBAL PROPERTY ZP_BUNDLE_OBJECTS)
  add_library(${name} STATIC ${objects})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
endfunction()

function(zp_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
