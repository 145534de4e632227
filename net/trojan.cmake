# The Trojan client stage and its request header (library net_trojan).
find_package(OpenSSL 3 REQUIRED)

tarvo_module(NAME net_trojan
  SOURCES src/trojan_header.cpp src/trojan_stage.cpp
  DEPS net_endpoints runtime zbytes common
  PRIVATE_DEPS OpenSSL::Crypto)

tarvo_test(NAME net_trojan_tests LABELS trojan
  SOURCES tests/trojan_stage_test.cpp
  DEPS net_trojan)
