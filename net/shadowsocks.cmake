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
