# Fake DNS: the fake address pool, the fake-to-domain table and the answer builders
# (fake_dns, which routing uses on its own), and the query handler that answers with them
# (fake_dns_handler, which also needs the upstream resolver and the runtime).
tarvo_module(NAME fake_dns
  SOURCES src/allocator.cpp src/mapping.cpp src/server.cpp
  DEPS dns_message)

tarvo_module(NAME fake_dns_handler
  SOURCES src/query_handler.cpp
  DEPS fake_dns dns_resolver runtime)

tarvo_test(NAME fake_dns_pool_tests LABELS routing TSAN
  SOURCES tests/pool_map_test.cpp
  DEPS fake_dns)

tarvo_test(NAME fake_dns_answer_tests LABELS dns
  SOURCES tests/answers_test.cpp
  DEPS fake_dns_handler dns_test_support)

tarvo_test(NAME fake_dns_dig_tests LABELS dns TSAN
  SOURCES tests/dig_test.cpp
  DEPS fake_dns_handler dns_test_support)
