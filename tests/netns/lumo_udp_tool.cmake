# The target lumo_udp_tool: one Lumo engine on a UDP socket. Included by
# tests/netns (the namespace tests) and by bench (lumo_netns_bench), which
# is built also without the tests; whichever comes first defines it.
if(NOT TARGET lumo_udp_tool)
  add_executable(lumo_udp_tool ${CMAKE_CURRENT_LIST_DIR}/lumo_udp_tool.cc)
  target_include_directories(lumo_udp_tool PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_link_libraries(lumo_udp_tool PRIVATE zp_platform_host zp_lumo_evm zp_lumo zp_evm zp_msg zp_foundation)
endif()
