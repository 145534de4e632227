include_guard(GLOBAL)
# Sockets bound to the upstream interface, the bidirectional pump with its abort signals
# (library runtime_io).
tarvo_module(NAME runtime_io
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/socket_wrap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/tcp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/udp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/cancellation_token.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/abort_signal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pump.cpp
  DEPS runtime zbytes common)

tarvo_test(NAME runtime_socket_tests LABELS connector
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/socket_test.cpp
  DEPS runtime_io runtime_test_support)

tarvo_test(NAME runtime_pump_tests LABELS connector TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pump_test.cpp
  DEPS runtime_io)

tarvo_test(NAME runtime_socket_netns_tests LABELS connector SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/socket_netns_test.cpp
  DEPS runtime_io testing_support)

tarvo_bench(NAME runtime_pump_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/pump_relay_bench.cpp
  DEPS runtime_io net_tcp testing_support)
