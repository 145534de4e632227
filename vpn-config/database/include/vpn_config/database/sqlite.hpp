#pragma once
// A thin owner over SQLite handles: a connection, a prepared statement and a transaction
// guard. Every failure comes back as `common::Error` carrying SQLite's own message, so each
// caller wraps it in its step's template ("insert rule failed: {}").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vpn_config::sqlite {

// The bytes of a database file in memory, filled once by its reader. Connections opened on
// it (`Connection::open_image`) read the buffer in place, never copying it; it lives while
// any of them or another holder does.
class Image {
public:
    // An unfilled image of `size` bytes; fails when the memory can't be had.
    static common::Result<std::shared_ptr<Image>> allocate(std::uint64_t size);

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    unsigned char* data() noexcept { return data_.get(); }
    const unsigned char* data() const noexcept { return data_.get(); }
    std::uint64_t size() const noexcept { return size_; }

private:
    Image(std::unique_ptr<unsigned char[]> data, std::uint64_t size) noexcept : data_(std::move(data)), size_(size) {}
    std::unique_ptr<unsigned char[]> data_;
    std::uint64_t size_ = 0;
};

class Connection {
public:
    // Opens (and creates when missing) the database at `path`, read-write, URI names
    // allowed, without SQLite's per-connection mutex, extended result codes on and a busy
    // time-out of 5000 ms.
    static common::Result<Connection> open(const std::string& path);
    // Opens an existing database read-only (never creating it; the path is a plain file name,
    // not a URI), with the same settings.
    static common::Result<Connection> open_read_only(const std::string& path);
    // A read-only database over `image`, the bytes of a database file: SQLite reads them in
    // place and opens no file at all; the connection holds the image. Same settings as above.
    static common::Result<Connection> open_image(std::shared_ptr<const Image> image);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements separated by ";" (no parameters, rows discarded).
    common::Result<void> exec(std::string_view sql);

    std::int64_t last_insert_rowid() const noexcept;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;
    // SQLite's text for the connection's latest failure.
    std::string error_message() const;

    sqlite3* handle() const noexcept { return db_; }

private:
    static common::Result<Connection> open_with_flags(const std::string& path, int flags);
    explicit Connection(sqlite3* db) noexcept : db_(db) {}
    sqlite3* db_ = nullptr;
    // What an image connection reads; released only after the handle is closed.
    std::shared_ptr<const Image> image_;
};

class Statement {
public:
    static common::Result<Statement> prepare(Connection& connection, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in "?1".
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, std::nullopt_t);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }
    // Binding problems (an index out of range, out of memory) surface at the next step.

    // Advances one row: true when a row is ready, false when the statement is done.
    common::Result<bool> step();
    // Steps until done, for statements that return no rows.
    common::Result<void> run();
    // Makes the statement ready to run again; bindings stay.
    void reset();

    bool column_is_null(int column) const;
    std::int64_t column_int64(int column) const;
    std::optional<std::int64_t> column_optional_int64(int column) const;
    std::string column_text(int column) const;
    std::optional<std::string> column_optional_text(int column) const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int bind_error_ = 0;
};

// Rolls back on destruction unless committed, so an early return never leaves a
// transaction open.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };

    static common::Result<Transaction> begin(Connection& connection, Mode mode = Mode::Deferred);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // On failure the transaction is rolled back before the error is returned.
    common::Result<void> commit();

private:
    explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}
    Connection* connection_ = nullptr;
};

}  // namespace vpn_config::sqlite
