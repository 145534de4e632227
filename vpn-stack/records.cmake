# Connection records and table, inbound sniffing, process-name lookup, connection accounting
# and the classification of pump errors.
tarvo_module(NAME vpn_stack_records
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/socket_addr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/utf8_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/connection_fatal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/connection_clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/connection_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/connection_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/connection_cleaner.cpp
  DEPS common zbytes Threads::Threads)

tarvo_test(NAME vpn_stack_connection_table_tests LABELS records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/connection_table_test.cpp
  DEPS vpn_stack_records)


tarvo_test(NAME vpn_stack_connection_stress_tests LABELS records TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/connection_stress_test.cpp
  DEPS vpn_stack_records)
