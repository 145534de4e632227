#pragma once
// A fresh store in a temporary directory, with raw SQL access for checking rows, counting
// them, injecting failures and taking a snapshot of every table.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing_support/temp_dir.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace vpn_config::testing {

using Row = std::vector<std::optional<std::string>>;

// A store operation that must fail with `error`.
struct FailingCall {
    std::function<common::Result<void>()> run;
    std::string error;
};

class StoreTest : public ::testing::Test {
protected:
    StoreTest() : store_(ConfigManager::open(dir_.path() / "config").value()) {}

    sqlite::Connection& db() { return store_.connection(); }

    void exec(const std::string& sql) {
        auto done = db().exec(sql);
        ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().what();
    }

    // The rows of a query, each column as text (NULL as none).
    std::vector<Row> rows(const std::string& sql, int columns) {
        auto statement = sqlite::Statement::prepare(db(), sql);
        EXPECT_TRUE(statement.has_value()) << sql;
        std::vector<Row> result;
        if (!statement) return result;
        while (statement->step().value_or(false)) {
            Row row;
            for (int i = 0; i < columns; ++i) row.push_back(statement->column_optional_text(i));
            result.push_back(std::move(row));
        }
        return result;
    }

    std::int64_t count(const std::string& table) {
        const auto result = rows("SELECT COUNT(*) FROM " + table, 1);
        return std::stoll(result.at(0).at(0).value());
    }

    // Every row of every table (sqlite_sequence included) as one text, to prove that a
    // failed operation changed nothing.
    std::string snapshot() {
        std::string out;
        for (const Row& table : rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", 1)) {
            const std::string name = *table.at(0);
            std::string columns = "''";
            for (const Row& column : rows("SELECT name FROM pragma_table_info('" + name + "')", 1)) {
                columns += " || '|' || quote(" + *column.at(0) + ")";
            }
            out += name + ":\n";
            for (const Row& row : rows("SELECT " + columns + " FROM " + name + " ORDER BY rowid", 1)) {
                out += row.at(0).value_or("") + "\n";
            }
        }
        return out;
    }

    // Each call fails with its own text, and together they change no row.
    void expect_failures_change_nothing(const std::vector<FailingCall>& calls) {
        const std::string before = snapshot();
        for (const FailingCall& call : calls) {
            const auto result = call.run();
            ASSERT_FALSE(result.has_value()) << call.error;
            EXPECT_EQ(result.error().what(), call.error);
        }
        EXPECT_EQ(snapshot(), before);
    }

    // The outcome without its value, so that operations of every result type fit one table.
    template <class T>
    static common::Result<void> without_value(const common::Result<T>& result) {
        if (!result) return std::unexpected(result.error());
        return {};
    }

    // Makes every `event` on `table` fail with "injected" until the handle closes.
    void inject_failure(const std::string& event, const std::string& table) {
        exec("CREATE TEMP TRIGGER injected_failure BEFORE " + event + " ON main." + table +
             " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    }

    std::filesystem::path write_file(const std::string& name, const std::string& content) {
        const auto path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string file_url(const std::filesystem::path& path) { return "file://" + path.string(); }

    testing_support::TempDir dir_;
    ConfigManager store_;
};

}  // namespace vpn_config::testing
