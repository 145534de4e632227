# The Trojan client stage and its request header (library net_trojan).
find_package(OpenSSL 3 REQUIRED)

tarvo_module(NAME net_trojan
  SOURCES src/trojan_header.cpp src/trojan_stage.cpp
  DEPS net_endpoints runtime zbytes common
  PRIVATE_DEPS OpenSSL::Crypto)

tarvo_test(NAME net_trojan_tests LABELS trojan
  SOURCES tests/trojan_stage_test.cpp
  DEPS net_trojan runtime_test_support)

# Real peers on 127.0.0.1 (trojan, openssl s_server, curl, a static HTTP server) for the peer
# tests and the benchmark.
if(NOT TARVO_FUZZ)
  add_library(net_trojan_peer_rig STATIC tests/trojan_peer_rig.cpp)
  target_include_directories(net_trojan_peer_rig PUBLIC tests)
  target_link_libraries(net_trojan_peer_rig PUBLIC testing_support runtime_test_support common OpenSSL::SSL fmt::fmt)
  target_compile_options(net_trojan_peer_rig PRIVATE ${TARVO_WARNINGS})
endif()

tarvo_test(NAME net_trojan_peer_tests LABELS trojan SERIAL TIMEOUT 600
  SOURCES tests/trojan_peer_test.cpp
  DEPS net_trojan net_tls net_trojan_peer_rig testing_support)

tarvo_bench(NAME trojan_throughput
  SOURCES ${PROJECT_SOURCE_DIR}/bench/trojan_throughput.cpp
  DEPS net_trojan net_tls net_trojan_peer_rig testing_support)
