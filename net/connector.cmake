# The outbound TCP connector with its connect gate, connection ids and the TCP stages
# (library net_tcp).
tarvo_module(NAME net_tcp
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/connection_id.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/connector_gate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/tcp_connector.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/tcp_stages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/tcp_literal_resolver.cpp
  DEPS runtime_io runtime dns_message zbytes common fmt::fmt)

# Test helpers: the scripted resolver and listeners here, running a task from the runtime's.
add_library(net_tcp_test_support INTERFACE)
target_include_directories(net_tcp_test_support INTERFACE ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(net_tcp_test_support INTERFACE runtime_test_support)

tarvo_test(NAME net_tcp_connector_tests LABELS connector
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tcp_connector_test.cpp
  DEPS net_tcp net_tcp_test_support)

tarvo_test(NAME net_tcp_connector_netns_tests LABELS connector SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tcp_connector_netns_test.cpp
  DEPS net_tcp net_tcp_test_support testing_support)

tarvo_test(NAME net_tcp_timing_log_tests LABELS connector
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tcp_timing_log_test.cpp
  DEPS net_tcp net_tcp_test_support)
