# The connection engine as a local HTTP proxy: start-up and threads, workers and their
# messages, the listener and its connections, the per-connection runner and chain building,
# and the control operations (library vpn_stack_engine).
tarvo_module(NAME vpn_stack_engine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/engine_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/engine_start.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/engine_control.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/worker_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/http_listener_allocator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/http_listener.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/http_listener_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/runner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/chain_build.cpp
  DEPS vpn_stack_routing vpn_stack_records dns_resolver fake_dns runtime runtime_io net_endpoints net_http_proxy
       net_tcp net_shadowsocks net_trojan net_tls common zbytes Threads::Threads)

if(NOT TARVO_FUZZ)
  # Peers, environment overrides and record helpers of the engine tests.
  add_library(vpn_stack_engine_testing STATIC
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_test_peers.cpp)
  target_include_directories(vpn_stack_engine_testing PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(vpn_stack_engine_testing PUBLIC vpn_stack_engine vpn_stack_routing_testing testing_support
                        GTest::gtest)
  target_compile_definitions(vpn_stack_engine_testing PRIVATE TARVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

tarvo_test(NAME vpn_stack_engine_unit_tests LABELS engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_units_test.cpp
  DEPS vpn_stack_engine)

tarvo_test(NAME vpn_stack_engine_start_tests LABELS engine SERIAL TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_start_test.cpp
  DEPS vpn_stack_engine_testing)

tarvo_test(NAME vpn_stack_engine_proxy_tests LABELS engine SERIAL TSAN TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_proxy_test.cpp
  DEPS vpn_stack_engine_testing vpn_config)

tarvo_test(NAME vpn_stack_engine_load_tests LABELS engine SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_load_test.cpp
  DEPS vpn_stack_engine_testing)

# The engine as a standalone local proxy, for bench/engine_proxy_bench.sh.
if(TARVO_BENCH AND NOT TARVO_FUZZ AND NOT TARVO_SANITIZE STREQUAL "thread")
  add_executable(engine_proxy_runner ${PROJECT_SOURCE_DIR}/bench/engine_proxy_runner.cpp)
  target_link_libraries(engine_proxy_runner PRIVATE vpn_stack_engine)
  target_compile_options(engine_proxy_runner PRIVATE ${TARVO_WARNINGS})
endif()

tarvo_test(NAME vpn_stack_engine_worker_tests LABELS engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_worker_test.cpp
  DEPS vpn_stack_engine runtime_test_support)

tarvo_test(NAME vpn_stack_engine_listener_tests LABELS engine SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_listener_test.cpp
  DEPS vpn_stack_engine_testing)
