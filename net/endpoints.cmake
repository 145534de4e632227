# Proxy endpoints and connect parameters (library net_endpoints).
tarvo_module(NAME net_endpoints
  SOURCES src/endpoint.cpp
  DEPS common runtime zbytes fmt::fmt)

tarvo_test(NAME net_endpoint_tests LABELS routing
  SOURCES tests/endpoint_test.cpp
  DEPS net_endpoints)
