# Routing: rule compilation from vpn.db, GeoIP databases, rule matching, route resolution with
# lock-free snapshot reads, and the engine configuration (library vpn_stack_routing).
find_package(SQLite3 REQUIRED)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)

tarvo_module(NAME vpn_stack_routing
  SOURCES
    src/geoip_database.cpp
    src/rules_navigator.cpp
    src/rules_compile.cpp
    src/rules_match.cpp
    src/config.cpp
    src/routing_target.cpp
    src/routing_runtime.cpp
    src/routing_start.cpp
  DEPS common net_endpoints vpn_config_db fake_dns runtime zbytes SQLite::SQLite3 PkgConfig::MAXMINDDB)

# GeoIP fixtures are written at build time by Debian's MaxMind DB writer; nothing binary is
# kept in the source tree.
set(routing_geoip_fixtures ${CMAKE_CURRENT_BINARY_DIR}/geoip-fixtures)
add_custom_command(
  OUTPUT ${routing_geoip_fixtures}/v4_us_de.mmdb ${routing_geoip_fixtures}/v6_fr_jp.mmdb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${routing_geoip_fixtures}
  COMMAND perl ${CMAKE_CURRENT_SOURCE_DIR}/tests/geoip_fixtures.pl ${routing_geoip_fixtures}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/geoip_fixtures.pl
  COMMENT "Writing GeoIP test databases")
add_custom_target(routing_geoip_fixtures
  DEPENDS ${routing_geoip_fixtures}/v4_us_de.mmdb ${routing_geoip_fixtures}/v6_fr_jp.mmdb)

# Stores and targets for the routing tests and the benchmark.
if(NOT TARVO_FUZZ)
  add_library(vpn_stack_routing_testing STATIC tests/routing_test_store.cpp)
  target_include_directories(vpn_stack_routing_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(vpn_stack_routing_testing PUBLIC vpn_stack_routing vpn_config testing_support GTest::gtest)
  add_dependencies(vpn_stack_routing_testing routing_geoip_fixtures)
  target_compile_definitions(vpn_stack_routing_testing PUBLIC ROUTING_GEOIP_FIXTURES="${routing_geoip_fixtures}")
endif()

tarvo_test(NAME vpn_stack_rules_tests LABELS routing
  SOURCES
    tests/rules_match_test.cpp
    tests/rules_compile_test.cpp
    tests/geoip_test.cpp
    tests/config_test.cpp
    tests/routing_runtime_test.cpp
  DEPS vpn_stack_routing_testing)

tarvo_test(NAME vpn_stack_routing_reload_tests LABELS routing TSAN
  SOURCES tests/routing_reload_stress_test.cpp
  DEPS vpn_stack_routing_testing)

tarvo_bench(NAME routing_bench
  SOURCES bench/routing_bench.cpp
  DEPS vpn_stack_routing_testing)
