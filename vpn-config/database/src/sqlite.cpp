/*
 * Wraps SQLite's C interface in movable types that release what they own and report failures as a
 * Result. A Connection owns the database handle and, when opened from memory, a share of the image
 * it reads. A Statement is prepared on a connection, bound, stepped and then read column by
 * column, while a Transaction rolls back unless it is committed. Connections are opened without
 * SQLite's own mutex and nothing here locks, so a connection and its statements must not be used
 * by two threads at once.
 */
#include "vpn_config/database/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace vpn_config::sqlite {

namespace {

// Opening leaves a null handle only when SQLite could not allocate one, hence the fixed text.
common::Error error_of(sqlite3* db) { return common::Error(db ? sqlite3_errmsg(db) : "out of memory"); }

}  // namespace

common::Result<Connection> Connection::open_with_flags(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // SQLite usually hands out a handle even when opening fails, and that handle must be closed.
    // Owning it before the check takes care of the error path.
    Connection connection(db);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db));
    sqlite3_extended_result_codes(db, 1);
    // Waits up to 5 seconds for a lock held by another connection before reporting that the
    // database is busy.
    sqlite3_busy_timeout(db, 5000);
    return connection;
}

common::Result<Connection> Connection::open(const std::string& path) {
    return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

common::Result<Connection> Connection::open_read_only(const std::string& path) {
    return open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

common::Result<std::shared_ptr<Image>> Image::allocate(std::uint64_t size) {
    // Not zero-filled: the reader writes every byte, and untouched pages cost no memory.
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[size == 0 ? 1 : size]);
    // The allocation gives null instead of throwing, so a size too large for memory becomes an
    // ordinary error.
    if (!data) return common::fail(fmt::format("out of memory for a database image of {} bytes", size));
    return std::shared_ptr<Image>(new Image(std::move(data), size));
}

common::Result<Connection> Connection::open_image(std::shared_ptr<const Image> image) {
    // Opens an empty memory database, whose content the image then replaces.
    auto connection = open_with_flags(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!connection) return connection;
    // Read-only and not freed on close: SQLite never writes to the buffer, which the image
    // owns and other connections may read at the same time.
    const auto size = static_cast<sqlite3_int64>(image->size());
    const int rc = sqlite3_deserialize(connection->db_, "main", const_cast<unsigned char*>(image->data()), size, size,
                                       SQLITE_DESERIALIZE_READONLY);
    if (rc != SQLITE_OK) return std::unexpected(error_of(connection->db_));
    // Shares ownership of the buffer for as long as the handle reads from it.
    connection->image_ = std::move(image);
    return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), image_(std::move(other.image_)) {}

// The old handle is closed before its image is let go, because SQLite may read the buffer until
// then.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        image_ = std::move(other.image_);
    }
    return *this;
}

// The handle is closed here, before the image member is released. Closing null does nothing, so a
// moved-from connection is fine.
Connection::~Connection() { sqlite3_close_v2(db_); }

// Runs the statements in sql in order, discards rows and stops at the first failure. Outside a
// transaction, the statements before the failing one stay in effect.
common::Result<void> Connection::exec(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        common::Error error(message ? message : sqlite3_errmsg(db_));
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

// Compiles only the first statement in sql and ignores text after it; use Connection::exec for
// several. Parameters count from 1, columns from 0.
common::Result<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sql.size() > INT_MAX) return common::fail("statement too long");
    const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(connection.handle()));
    }
    return Statement(connection.handle(), stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(other.bind_error_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        bind_error_ = other.bind_error_;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The first bind failure is remembered and returned by step, so calls can be chained without
// checking each one.
Statement& Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may be gone
    // before step. A view whose data pointer is null binds NULL, not an empty string.
    const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
    return *this;
}

// Gives true when a row is ready for the column functions and false when the statement has
// finished.
common::Result<bool> Statement::step() {
    if (bind_error_ != 0) return common::fail(sqlite3_errstr(bind_error_));
    switch (sqlite3_step(stmt_)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            return std::unexpected(error_of(db_));
    }
}

common::Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

// Lets the statement run again. Bound values stay in place until they are bound anew.
void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
    // Tested before the value is read, because reading can convert the column and its reported
    // type is then undefined.
    if (column_is_null(column)) return std::nullopt;
    return column_int64(column);
}

// NULL reads as an empty string; column_optional_text keeps the two apart. The text is fetched
// before its size, since the fetch may convert the value and the size must be that of the
// converted form.
std::string Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (column_is_null(column)) return std::nullopt;
    return column_text(column);
}

// Immediate takes the write lock now, Deferred only when a statement needs a lock. The transaction
// points to the connection, which must neither move nor go away before it ends.
common::Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
    auto begun = connection.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!begun) return std::unexpected(begun.error());
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    if (connection_) (void)connection_->exec("ROLLBACK");
}

// May be called only once per transaction. The pointer is cleared first so that the destructor
// does not roll back as well. A COMMIT that fails, for example over a deferred foreign key, can
// leave the transaction open, so it is rolled back here.
common::Result<void> Transaction::commit() {
    Connection* connection = std::exchange(connection_, nullptr);
    auto committed = connection->exec("COMMIT");
    if (!committed) (void)connection->exec("ROLLBACK");
    return committed;
}

}  // namespace vpn_config::sqlite
