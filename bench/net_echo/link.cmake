# The reference server, plain C, and the engine for the C++ echo input.
add_executable(net_echo_c_server ${dir}/epoll_echo.c)
if(TARGET tmv_net)
  target_link_libraries(${name} PRIVATE tmv_net)
endif()
