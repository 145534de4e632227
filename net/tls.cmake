# TLS client stages over the engine's TCP streams (library net_tls).
find_package(OpenSSL 3 REQUIRED)

tarvo_module(NAME net_tls
  SOURCES src/tls_error.cpp src/tls_bio.cpp src/tls_context.cpp src/tls_connection.cpp src/tls_stages.cpp
  DEPS net_endpoints net_tcp runtime_io runtime zbytes common OpenSSL::SSL)

tarvo_test(NAME net_tls_tests LABELS trojan TSAN
  SOURCES tests/tls_context_test.cpp
  DEPS net_tls)
