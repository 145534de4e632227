# Configuration store: records, store operations and share links (library vpn_config).
tarvo_module(NAME vpn_config
  SOURCES src/text.cpp src/url.cpp
  DEPS common)

tarvo_test(NAME vpn_config_url_tests LABELS store
  SOURCES tests/url_test.cpp tests/text_test.cpp
  DEPS vpn_config)
