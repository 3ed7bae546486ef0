# Helpers that keep each folder's CMakeLists to one line per file.
#
#   zp_library(<name> SOURCES <files...> [DEPS <libraries...>] [CORE])
#     An object library <name>_obj (position-independent, hidden visibility)
#     and a static library <name> over it. CORE puts its objects into every
#     flavour of the client library (below): such objects see the event
#     manager only through zephyl/zpevm.h and never depend on one. BUNDLE is
#     the older name of CORE.
#
#   zp_flavour(<name> STATIC|SHARED [OBJECTS <object libraries...>]
#              [LIBS <libraries...>] [PKGCONFIG <file name>] [PCLIBS <flags>]
#              [OUTPUT_NAME <file name>])
#     One flavour of the client library: lib<name> from the CORE objects plus
#     the given object libraries (its event manager and binding), installed
#     with a pkg-config file <file name>.pc and as Zephyl::<name> in the CMake
#     package (find_package(Zephyl)). A shared flavour exports only
#     the public names (zephyl/zpexport.h). OUTPUT_NAME gives the file its
#     name where a static and a shared flavour share one (libzpXt.a beside
#     libzpXt.so). Flavours are made by zp_make_flavours() once every folder
#     has added its CORE objects, so a folder may ask for one wherever it is;
#     for example
#       zp_flavour(zpXt SHARED OBJECTS zp_xt_obj LIBS X11::Xt PKGCONFIG zephyl-xt)
#
#   zp_test(<name> SOURCES <files...> [LIBS <libraries...>] [LABELS <labels...>]
#           [TIMEOUT <seconds>])
#     A GoogleTest executable registered with CTest under the given labels
#     (default: unit).

set_property(GLOBAL PROPERTY ZP_CORE_OBJECTS "")
set_property(GLOBAL PROPERTY ZP_FLAVOURS "")

function(zp_library name)
  cmake_parse_arguments(ARG "CORE;BUNDLE" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name}_obj OBJECT ${ARG_SOURCES})
  target_include_directories(${name}_obj PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  foreach(dep ${ARG_DEPS})
    if(TARGET ${dep}_obj)
      target_link_libraries(${name}_obj PUBLIC ${dep}_obj)
    endif()
  endforeach()
  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_CORE OR ARG_BUNDLE)
    set_property(GLOBAL APPEND PROPERTY ZP_CORE_OBJECTS ${name}_obj)
  endif()
endfunction()

function(zp_flavour name)
  cmake_parse_arguments(ARG "STATIC;SHARED" "PKGCONFIG;OUTPUT_NAME" "OBJECTS;LIBS;PCLIBS" ${ARGN})
  set(type STATIC)
  if(ARG_SHARED)
    set(type SHARED)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZP_FLAVOURS ${name})
  set_property(GLOBAL PROPERTY ZP_FLAVOUR_${name}_TYPE ${type})
  set_property(GLOBAL PROPERTY ZP_FLAVOUR_${name}_OBJECTS ${ARG_OBJECTS})
  set_property(GLOBAL PROPERTY ZP_FLAVOUR_${name}_LIBS ${ARG_LIBS})
  set_property(GLOBAL PROPERTY ZP_FLAVOUR_${name}_PKGCONFIG ${ARG_PKGCONFIG})
  set_property(GLOBAL PROPERTY ZP_FLAVOUR_${name}_PCLIBS ${ARG_PCLIBS})
  set_property(GLOBAL PROPERTY ZP_FLAVOUR_${name}_OUTPUT_NAME ${ARG_OUTPUT_NAME})
endfunction()

# Exported names of the shared flavours: the public prefixes only.
set(ZP_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/zephyl.map)

function(zp_make_flavours)
  include(GNUInstallDirs)
  get_property(core GLOBAL PROPERTY ZP_CORE_OBJECTS)
  get_property(flavours GLOBAL PROPERTY ZP_FLAVOURS)
  foreach(name ${flavours})
    get_property(type GLOBAL PROPERTY ZP_FLAVOUR_${name}_TYPE)
    get_property(extra GLOBAL PROPERTY ZP_FLAVOUR_${name}_OBJECTS)
    get_property(libs GLOBAL PROPERTY ZP_FLAVOUR_${name}_LIBS)
    get_property(pc GLOBAL PROPERTY ZP_FLAVOUR_${name}_PKGCONFIG)
    get_property(pclibs GLOBAL PROPERTY ZP_FLAVOUR_${name}_PCLIBS)
    get_property(output GLOBAL PROPERTY ZP_FLAVOUR_${name}_OUTPUT_NAME)
    set(objects "")
    foreach(lib ${core} ${extra})
      list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    endforeach()
    add_library(${name} ${type} ${objects})
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
    if(output)
      set_target_properties(${name} PROPERTIES OUTPUT_NAME ${output})
    endif()
    target_include_directories(${name} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${name} PUBLIC ${libs})
    if(type STREQUAL STATIC)
      # A C program linking the installed archive needs the C++ runtime too.
      target_link_libraries(${name} INTERFACE $<INSTALL_INTERFACE:stdc++> $<INSTALL_INTERFACE:m>)
    endif()
    if(type STREQUAL SHARED)
      target_link_options(${name} PRIVATE -Wl,--version-script=${ZP_EXPORT_MAP})
      set_target_properties(${name} PROPERTIES LINK_DEPENDS ${ZP_EXPORT_MAP}
        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    endif()
    install(TARGETS ${name} EXPORT ZephylTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(pc)
      set(ZP_PC_NAME ${pc})
      set(ZP_PC_LIB ${name})
      if(output)
        set(ZP_PC_LIB ${output})
      endif()
      set(ZP_PC_LIBS "${pclibs}")
      # Relocatable: the prefix is found from where the file is installed.
      file(RELATIVE_PATH ZP_PC_PREFIX_FROM_PCDIR /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
      configure_file(${PROJECT_SOURCE_DIR}/cmake/zephyl.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
      install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    endif()
  endforeach()
  # The CMake package: find_package(Zephyl) gives Zephyl::<flavour>.
  set(package ${CMAKE_INSTALL_LIBDIR}/cmake/Zephyl)
  install(EXPORT ZephylTargets NAMESPACE Zephyl:: DESTINATION ${package})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/ZephylConfig.cmake DESTINATION ${package})
endfunction()

# Installs programs that exist in this build into the binary folder.
function(zp_install_programs)
  include(GNUInstallDirs)
  foreach(program ${ARGN})
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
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
