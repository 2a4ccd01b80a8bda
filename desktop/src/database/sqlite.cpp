/*
 * Wraps the SQLite C API in move-only owners that return Result values instead of bare codes.
 * Connection::open yields a handle whose prepare makes Statements. A Statement binds parameters,
 * is stepped row by row or run to the end, and reads columns only of the exact stored type,
 * failing with mismatch_code otherwise. Transaction::begin issues BEGIN DEFERRED and rolls back on
 * destruction unless commit succeeded. Every failure passes through error_of or error_text, so a
 * full disk is worded as elsewhere in the program.
 */
#include "quillet/database/sqlite.hpp"

#include "quillet/file_io.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <utf8/utf8.hpp>

#include <filesystem>
#include <limits>
#include <string>

namespace quillet::sql {

namespace {

// A full disk is named as every other writer names it, with the database's folder, rather than
// SQLite's "database or disk is full".
std::string error_text(sqlite3* db, int rc, const char* msg) {
    // The low byte of an extended code is its primary code, so every SQLITE_FULL variant matches;
    // without a handle there is no file to name.
    if ((rc & 0xff) == SQLITE_FULL && db) {
        // An in-memory or temporary database has an empty file name, so SQLite's own text is kept
        // for it.
        const char* file = sqlite3_db_filename(db, "main");
        if (file && *file) return file_io::disk_full_text(std::filesystem::path(file).parent_path());
    }
    // Without a message from the handle or sqlite3_exec, the generic text for the code is used.
    return msg ? msg : sqlite3_errstr(rc);
}

Error error_of(sqlite3* db, int rc) {
    // Without a handle, as after an open that allocated none, only the generic text for rc exists.
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The Error keeps the rc passed in, while the full-disk test uses the handle's extended code
    // when there is a handle.
    return Error{rc, error_text(db, db ? sqlite3_extended_errcode(db) : rc, msg)};
}

// Any type it does not list, including SQLITE_NULL, reads as "Null" in conversion messages.
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
    // Without this check a self-move would finalize the statement and then keep its freed pointer.
    if (this != &o) {
        if (st_) sqlite3_finalize(st_);
        db_ = o.db_;
        // The source keeps no statement, so its destructor finalizes nothing; db_ is only copied,
        // never closed here.
        st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (st_) sqlite3_finalize(st_);
}

Error Statement::error(int rc) const {
    return error_of(db_, rc);
}

Error Statement::conversion_error(int index) const {
    // The column name may be null, and an empty name is printed then.
    const char* name = sqlite3_column_name(st_, index);
    return Error{mismatch_code, fmt::format("Invalid column type {} at index: {}, name: {}",
                                            type_name(sqlite3_column_type(st_, index)), index, name ? name : "")};
}

Result<void> Statement::bind(int index, Null) {
    if (int rc = sqlite3_bind_null(st_, index); rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
    // SQLite takes the byte count as an int, so longer text is refused before the cast could wrap.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(Error{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
    // A null pointer would bind NULL; an empty text must stay an empty TEXT value.
    const char* p = text.data() ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive
    // it.
    if (int rc = sqlite3_bind_text(st_, index, p, static_cast<int>(text.size()), SQLITE_TRANSIENT); rc != SQLITE_OK)
        return std::unexpected(error(rc));
    return {};
}

Result<void> Statement::bind(int index, int64_t value) {
    if (int rc = sqlite3_bind_int64(st_, index, value); rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

Result<void> Statement::bind(int index, double value) {
    if (int rc = sqlite3_bind_double(st_, index, value); rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Anything other than a row or the end, such as a busy or constraint result, becomes an error.
    return std::unexpected(error(rc));
}

// Steps until SQLITE_DONE and discards any rows, stopping at the first error.
Result<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(std::move(r.error()));
        if (!*r) return {};
    }
}

// Counts rows changed by the connection's latest INSERT, UPDATE or DELETE, which need not be this
// statement.
int64_t Statement::changes() const {
    return sqlite3_changes64(db_);
}

Result<std::string> Statement::text(int index) const {
    // Only a stored TEXT value is accepted; an integer column is not turned into text.
    if (sqlite3_column_type(st_, index) != SQLITE_TEXT) return std::unexpected(conversion_error(index));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, index));
    // The length bounds the copy, not a terminator, so embedded NUL bytes are kept.
    std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, index)));
    if (!utf8::valid(s))
        return std::unexpected(Error{mismatch_code, fmt::format("Conversion error from type Text at index: {}, "
                                                                "invalid utf-8",
                                                                index)});
    return s;
}

Result<int64_t> Statement::integer(int index) const {
    if (sqlite3_column_type(st_, index) != SQLITE_INTEGER) return std::unexpected(conversion_error(index));
    return static_cast<int64_t>(sqlite3_column_int64(st_, index));
}

Result<double> Statement::real(int index) const {
    const int type = sqlite3_column_type(st_, index);
    // An INTEGER is accepted too: a stored 3 reads as 3.0.
    if (type == SQLITE_FLOAT) return sqlite3_column_double(st_, index);
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(st_, index));
    return std::unexpected(conversion_error(index));
}

Result<bool> Statement::boolean(int index) const {
    auto v = integer(index);
    if (!v) return std::unexpected(std::move(v.error()));
    // Only exactly 1 is true; 2 or -1 read as false, and a non-integer fails.
    return *v == 1;
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
    // NULL gives an empty optional; any other type still goes through the strict reader and can
    // fail.
    if (sqlite3_column_type(st_, index) == SQLITE_NULL) return std::optional<std::string>{};
    return text(index);
}

Result<std::optional<int64_t>> Statement::optional_integer(int index) const {
    if (sqlite3_column_type(st_, index) == SQLITE_NULL) return std::optional<int64_t>{};
    return integer(index);
}

Result<std::optional<double>> Statement::optional_real(int index) const {
    if (sqlite3_column_type(st_, index) == SQLITE_NULL) return std::optional<double>{};
    return real(index);
}

// ---- Connection ----

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // sqlite3_close_v2 defers the close until every statement on the handle is finalized.
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::string& path, OpenFlags flags) {
    int f = flags.read_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (flags.create) f |= SQLITE_OPEN_CREATE;
    if (flags.uri) f |= SQLITE_OPEN_URI;
    if (flags.no_mutex) f |= SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, f, nullptr);
    Connection c(db);  // closes the handle SQLite allocates even on failure
    if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
    // Extended codes are turned on only once open succeeded, so later errors carry the detail that
    // error_text checks.
    sqlite3_extended_result_codes(db, 1);
    return c;
}

Result<void> Connection::exec(std::string_view batch) {
    // The copy supplies the terminator that sqlite3_exec needs; every statement of the batch runs
    // in order.
    const std::string text(batch);
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    // The message comes from sqlite3_malloc and must go back through sqlite3_free once copied.
    Error e{sqlite3_extended_errcode(db_), error_text(db_, rc, msg)};
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
}

Result<Statement> Connection::prepare(std::string_view sql_text) {
    if (sql_text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(Error{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
    sqlite3_stmt* st = nullptr;
    // Only the first statement is compiled; any text after it is ignored.
    const int rc = sqlite3_prepare_v2(db_, sql_text.data(), static_cast<int>(sql_text.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        return std::unexpected(error_of(db_, rc));
    }
    // Text of only whitespace or comments succeeds without a statement, which is reported as
    // misuse.
    if (!st) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
    return Statement(db_, st);
}

// Reads only the first violating row and returns its table, column 0, or an empty optional when no
// row violates.
Result<std::optional<std::string>> Connection::foreign_key_check() {
    auto st = prepare("PRAGMA foreign_key_check");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    auto table = st->text(0);
    if (!table) return std::unexpected(std::move(table.error()));
    return std::optional<std::string>(std::move(*table));
}

bool Connection::in_transaction() const {
    // Autocommit being off means a transaction is open; with no handle, none is.
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& c) {
    // DEFERRED takes no lock until the first read or write inside the transaction.
    if (auto r = c.exec("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
    return Transaction(c);
}

Transaction::~Transaction() {
    // SQLite may already have rolled back on its own (e.g. after SQLITE_FULL); then there
    // is nothing left to undo.
    if (c_ && c_->in_transaction()) (void)c_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
    auto r = c_->exec("COMMIT");
    // Only a successful COMMIT detaches the connection; after a failure the destructor still rolls
    // back whatever is open.
    if (r) c_ = nullptr;
    return r;
}

}  // namespace quillet::sql
