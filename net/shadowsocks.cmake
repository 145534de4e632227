# The Shadowsocks outbound with AES-128-GCM and optional HTTP obfuscation (library net_shadowsocks).
find_package(OpenSSL 3 REQUIRED)

tarvo_module(NAME net_shadowsocks
  SOURCES src/shadowsocks_crypto.cpp src/shadowsocks_address.cpp src/obfs_http.cpp
          src/shadowsocks_upstream.cpp src/shadowsocks_downstream.cpp
  DEPS net_endpoints runtime zbytes common
  PRIVATE_DEPS OpenSSL::Crypto fmt::fmt)

tarvo_test(NAME net_shadowsocks_tests LABELS shadowsocks
  SOURCES tests/shadowsocks_stages_test.cpp
  DEPS net_shadowsocks OpenSSL::Crypto)

# A local proxy chained like the engine's, for the tests with real peers and the benchmark.
tarvo_module(NAME net_shadowsocks_local_proxy
  SOURCES tests/shadowsocks_local_proxy.cpp
  DEPS net_shadowsocks net_http_proxy net_tcp runtime_io)
target_include_directories(net_shadowsocks_local_proxy PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)

tarvo_test(NAME net_shadowsocks_peer_tests LABELS shadowsocks SERIAL TIMEOUT 600
  SOURCES tests/shadowsocks_peer_test.cpp
  DEPS net_shadowsocks_local_proxy testing_support OpenSSL::Crypto fmt::fmt)

tarvo_bench(NAME shadowsocks_throughput
  SOURCES ${PROJECT_SOURCE_DIR}/bench/shadowsocks_throughput.cpp
  DEPS net_shadowsocks_local_proxy testing_support fmt::fmt)
