# The local HTTP proxy's request parser and its reply stage (library net_http_proxy).
tarvo_module(NAME net_http_proxy
  SOURCES src/http_proxy_authority.cpp src/http_proxy_request.cpp src/http_proxy_read.cpp src/http_proxy_stage.cpp
  DEPS net_endpoints runtime_io common zbytes)

tarvo_test(NAME net_http_proxy_tests LABELS shadowsocks
  SOURCES tests/http_proxy_request_test.cpp
  DEPS net_http_proxy)

tarvo_test(NAME net_http_proxy_socket_tests LABELS shadowsocks
  SOURCES tests/http_proxy_socket_test.cpp
  DEPS net_http_proxy runtime_test_support testing_support)
