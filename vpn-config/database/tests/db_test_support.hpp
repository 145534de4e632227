#pragma once
// Helpers the configuration database tests share: raw queries and a full dump of a file.

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vpn_config/database/sqlite.hpp"

namespace vpn_config::testing {

// Every row of `sql`, each row's columns joined by "|" (NULL as "NULL").
inline std::vector<std::string> rows(sqlite::Connection& connection, const std::string& sql) {
    std::vector<std::string> result;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(connection.handle()) << " in " << sql;
        return result;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i) row += "|";
            const auto* text = sqlite3_column_text(stmt, i);
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        result.push_back(row);
    }
    sqlite3_finalize(stmt);
    return result;
}

inline void exec(sqlite::Connection& connection, const std::string& sql) {
    auto done = connection.exec(sql);
    ASSERT_TRUE(done) << done.error().message << " in " << sql;
}

inline sqlite::Connection open_raw(const std::filesystem::path& file) {
    auto connection = sqlite::Connection::open(file.string());
    EXPECT_TRUE(connection) << connection.error().message;
    return std::move(*connection);
}

// The schema and every row of every table, to prove that something changed nothing.
inline std::string dump(const std::filesystem::path& file) {
    auto connection = open_raw(file);
    std::string text;
    for (const auto& line : rows(connection, "SELECT type, name, sql FROM sqlite_master ORDER BY name"))
        text += line + "\n";
    for (const auto& table : rows(connection, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        for (const auto& line : rows(connection, "SELECT * FROM \"" + table + "\"")) text += table + ": " + line + "\n";
    }
    return text;
}

}  // namespace vpn_config::testing
