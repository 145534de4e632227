# Configuration store: records, store operations and share links (library vpn_config).
tarvo_module(NAME vpn_config
  SOURCES
    src/url.cpp
    src/share_link.cpp
    src/store_profiles.cpp
    src/store_proxies.cpp
    src/store_rulesets.cpp
    src/store_no_proxy.cpp
  DEPS common vpn_config_db)

tarvo_test(NAME vpn_config_url_tests LABELS store
  SOURCES tests/url_test.cpp
  DEPS vpn_config)

tarvo_test(NAME vpn_config_store_tests LABELS store
  SOURCES tests/share_link_test.cpp tests/store_profiles_test.cpp tests/store_rulesets_test.cpp
  DEPS vpn_config testing_support)

tarvo_fuzzer(NAME vpn_config_url_fuzzer SOURCES tests/url_fuzzer.cpp DEPS vpn_config SECONDS 20)
