#pragma once
// The conventions every store operation shares: required texts, step failure texts,
// not-found texts, listings and transactions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "vpn_config/database/sqlite.hpp"
#include "common/white_space.hpp"

namespace vpn_config::store {

// Whether the text is empty after trimming Unicode white space.
inline bool is_blank(std::string_view text) noexcept {
    return common::trim_white_space(text).empty();
}

// "{label} cannot be empty" when the text is blank.
inline common::Result<void> require_text(std::string_view label, std::string_view value) {
    if (is_blank(value)) return common::fail(fmt::format("{} cannot be empty", label));
    return {};
}

// "{step} failed: {database text}".
inline std::unexpected<common::Error> step_failed(std::string_view step, const common::Error& error) {
    return common::fail(fmt::format("{} failed: {}", step, error.what()));
}

// `not_found` with the id in place of its "{}".
inline std::unexpected<common::Error> not_found(std::string_view text, std::int64_t id) {
    return common::fail(fmt::format(fmt::runtime(text), id));
}

// The three failure steps of a listing.
struct ListingSteps {
    std::string_view prepare;  // the statement cannot be prepared
    std::string_view query;    // the query cannot be started
    std::string_view read;     // a row cannot be read or converted
};

// Runs a query and turns every row into a record with `read_row(statement)`, which returns
// the record or an error; the listing returns all rows or fails.
template <class Record, class ReadRow>
common::Result<std::vector<Record>> list_rows(sqlite::Connection& db, std::string_view sql,
                                              const ListingSteps& steps, ReadRow read_row) {
    auto statement = sqlite::Statement::prepare(db, sql);
    if (!statement) return step_failed(steps.prepare, statement.error());
    std::vector<Record> records;
    for (bool first = true;; first = false) {
        auto has_row = statement->step();
        if (!has_row) return step_failed(first ? steps.query : steps.read, has_row.error());
        if (!*has_row) return records;
        common::Result<Record> record = read_row(*statement);
        if (!record) return step_failed(steps.read, record.error());
        records.push_back(std::move(*record));
    }
}

// Runs one statement with its parameters bound by `bind(statement)`.
template <class Bind>
common::Result<void> run_statement(sqlite::Connection& db, std::string_view sql, std::string_view step, Bind bind) {
    auto statement = sqlite::Statement::prepare(db, sql);
    if (!statement) return step_failed(step, statement.error());
    bind(*statement);
    if (auto ran = statement->run(); !ran) return step_failed(step, ran.error());
    return {};
}

// Runs one INSERT and returns the new row id.
template <class Bind>
common::Result<std::int64_t> insert_row(sqlite::Connection& db, std::string_view sql, std::string_view step,
                                        Bind bind) {
    if (auto ran = run_statement(db, sql, step, bind); !ran) return std::unexpected(ran.error());
    return db.last_insert_rowid();
}

// Runs one statement with the id bound to ?1; a statement that changes no row gives
// the not-found text.
inline common::Result<void> delete_by_id(sqlite::Connection& db, std::string_view sql, std::int64_t id,
                                         std::string_view step, std::string_view not_found_text) {
    auto ran = run_statement(db, sql, step, [id](sqlite::Statement& s) { s.bind(1, id); });
    if (!ran) return ran;
    if (db.changes() == 0) return not_found(not_found_text, id);
    return {};
}

// Runs `body` inside "BEGIN DEFERRED" ... "COMMIT"; any failure, the commit's included,
// rolls everything back before the error is returned.
template <class Body>
auto in_transaction(sqlite::Connection& db, std::string_view begin_step, std::string_view commit_step,
                    Body body) -> decltype(body()) {
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return step_failed(begin_step, transaction.error());
    auto result = body();
    if (!result) return result;
    if (auto committed = transaction->commit(); !committed) return step_failed(commit_step, committed.error());
    return result;
}

}  // namespace vpn_config::store
