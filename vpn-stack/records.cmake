# Connection records and table, inbound sniffing, process-name lookup, connection accounting
# and the classification of pump errors.

# What the outbound connector tells a connection (kept apart so the connector needs nothing else).
tarvo_module(NAME vpn_stack_connector_observer DEPS net_tcp runtime)

tarvo_module(NAME vpn_stack_records
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/connection_clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/connection_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/connection_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/connection_cleaner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/sniff_domain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/process_name_lookup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pump_errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/accounting_stage.cpp
  DEPS vpn_stack_connector_observer common zbytes runtime Threads::Threads)

tarvo_test(NAME vpn_stack_connection_table_tests LABELS records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/connection_table_test.cpp
  DEPS vpn_stack_records)

tarvo_test(NAME vpn_stack_connection_stress_tests LABELS records TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/connection_stress_test.cpp
  DEPS vpn_stack_records)

tarvo_test(NAME vpn_stack_sniff_tests LABELS records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sniff_domain_test.cpp
  DEPS vpn_stack_records)

tarvo_fuzzer(NAME vpn_stack_sniff_fuzzer SECONDS 20
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sniff_fuzzer.cpp
  DEPS vpn_stack_records)

tarvo_test(NAME vpn_stack_process_name_tests LABELS records TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/process_name_lookup_test.cpp
  DEPS vpn_stack_records runtime_test_support testing_support)

tarvo_bench(NAME vpn_stack_records_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/connection_records_bench.cpp
  DEPS vpn_stack_records)

tarvo_test(NAME vpn_stack_pump_errors_tests LABELS records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pump_errors_test.cpp
  DEPS vpn_stack_records)

tarvo_test(NAME vpn_stack_accounting_stage_tests LABELS records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/accounting_stage_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/accounting_protocol_test.cpp
  DEPS vpn_stack_records runtime_test_support net_trojan net_shadowsocks)

tarvo_test(NAME vpn_stack_pump_loopback_tests LABELS records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pump_errors_loopback_test.cpp
  DEPS vpn_stack_records runtime_test_support runtime_io net_tcp)
