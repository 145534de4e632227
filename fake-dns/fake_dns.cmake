# Fake DNS: the fake address pool, the fake-to-domain table and the answer builders
# (fake_dns, which routing uses on its own).
tarvo_module(NAME fake_dns
  SOURCES src/allocator.cpp src/mapping.cpp src/server.cpp
  DEPS dns_message)

tarvo_test(NAME fake_dns_pool_tests LABELS routing TSAN
  SOURCES tests/pool_map_test.cpp
  DEPS fake_dns)
