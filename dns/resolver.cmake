# The upstream resolver over c-ares: channels with their driver threads and answer caches,
# configuration, and the resolve / raw-query lookups.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

tarvo_module(NAME dns_resolver
  SOURCES src/cares_config.cpp src/cares_error.cpp src/answer_cache.cpp src/cares_channel.cpp
          src/cares_resolver.cpp src/cares_lookup.cpp
  DEPS dns_message runtime common
  PRIVATE_DEPS PkgConfig::CARES)

tarvo_test(NAME dns_resolver_config_tests LABELS dns
  SOURCES tests/cares_config_test.cpp
  DEPS dns_resolver PkgConfig::CARES)

# Helpers of the resolver and fake-DNS tests (running a task, dnsmasq, silent servers).
add_library(dns_test_support INTERFACE)
target_include_directories(dns_test_support INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
target_link_libraries(dns_test_support INTERFACE runtime_test_support testing_support)

tarvo_test(NAME dns_resolver_tests LABELS dns TSAN
  SOURCES tests/resolver_test.cpp
  DEPS dns_resolver dns_test_support)

tarvo_test(NAME dns_resolver_netns_tests LABELS dns SERIAL
  SOURCES tests/netns_test.cpp
  DEPS dns_resolver dns_test_support)
