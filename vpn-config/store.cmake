# Configuration store: records, store operations and share links (library vpn_config).
tarvo_module(NAME vpn_config
  SOURCES src/url.cpp
  DEPS common)

tarvo_test(NAME vpn_config_url_tests LABELS store
  SOURCES tests/url_test.cpp
  DEPS vpn_config)
