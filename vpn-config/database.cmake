# Configuration database: connection wrapper, schema migrations, downloads and the Surge
# profile import (library vpn_config_db).
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)

tarvo_module(NAME vpn_config_db
  SOURCES
    src/sqlite.cpp
    src/migrations.cpp
    src/database.cpp
    src/download.cpp
    src/text.cpp
    src/surge_proxy_import.cpp
    src/surge_rule_import.cpp
  DEPS common vpn_config_records SQLite::SQLite3
  PRIVATE_DEPS CURL::libcurl)

tarvo_test(NAME vpn_config_db_tests LABELS configdb TSAN
  SOURCES
    tests/configdb_http_server.cpp
    tests/database_test.cpp
    tests/download_test.cpp
    tests/surge_proxy_import_test.cpp
    tests/surge_rule_import_test.cpp
  DEPS vpn_config_db testing_support)
