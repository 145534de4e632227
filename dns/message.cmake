# DNS messages in wire form (parser and writer) and the address values they carry.
tarvo_module(NAME dns_message
  SOURCES src/message_parse.cpp src/message_write.cpp src/address.cpp
  DEPS common)

tarvo_test(NAME dns_message_tests LABELS dns
  SOURCES tests/message_test.cpp
  DEPS dns_message)

tarvo_fuzzer(NAME dns_message_fuzzer SECONDS 20
  SOURCES tests/message_fuzz.cpp
  DEPS dns_message)
