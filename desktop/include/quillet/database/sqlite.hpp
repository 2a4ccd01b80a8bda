// A thin layer over the SQLite C library: open a connection with flags, execute batches,
// prepare statements (no statement cache: each call prepares afresh), bind positional
// parameters, read columns with type checks, run transactions and the foreign-key check.
// Errors are returned as values carrying SQLite's result code and its own message text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace quillet::sql {

// A database error: SQLite's extended result code and the display text (SQLite's own message,
// or this layer's text for conversion failures and missing rows).
struct Error {
    int code = 0;
    std::string message;

    int primary() const { return code & 0xff; }
    const std::string& text() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// Result code of this layer's own failures that SQLite has no code for (a column of the wrong
// type, a query that returned no row); SQLite's SQLITE_MISMATCH.
inline constexpr int mismatch_code = 20;
// The text of a single-row query that found no row.
inline constexpr std::string_view no_rows_text = "Query returned no rows";

// Marker for binding SQL NULL.
struct Null {};

// One prepared statement; finalized by the destructor.
class Statement {
  public:
    Statement() = default;
    Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binders for parameter ?index (1-based). Texts are copied; a bool binds 0 or 1; an empty
    // optional binds NULL. Fails with SQLite's error (e.g. an index out of range).
    Result<void> bind(int index, Null);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
    template <class T>
    Result<void> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, Null{});
        return bind(index, *value);
    }
    // Binds every argument in order as ?1, ?2, ...; stops at the first failure.
    template <class... Args>
    Result<void> bind_all(const Args&... args) {
        Result<void> r;
        int index = 0;
        ((r = r ? bind(++index, args) : r), ...);
        return r;
    }

    // Runs one step: true when a row is available, false when the statement is done.
    Result<bool> step();
    // Steps to completion (for statements that return no rows).
    Result<void> run();
    // Number of rows the last completed INSERT, UPDATE or DELETE changed.
    int64_t changes() const;

    // Type-checked reads of column `index` (0-based) of the current row. Texts must be stored
    // as TEXT in valid UTF-8, integers as INTEGER, reals as REAL or INTEGER; a NULL or any
    // other storage class fails with a conversion error naming the column. Optional reads
    // give the empty value for NULL.
    Result<std::string> text(int index) const;
    Result<int64_t> integer(int index) const;
    Result<double> real(int index) const;
    // An INTEGER column read as true exactly when the stored value is 1.
    Result<bool> boolean(int index) const;
    Result<std::optional<std::string>> optional_text(int index) const;
    Result<std::optional<int64_t>> optional_integer(int index) const;
    Result<std::optional<double>> optional_real(int index) const;

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    Error error(int rc) const;
    Error conversion_error(int index) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
};

// Reads the columns of one row in order with a sticky first error, so that a row mapping
// reads like the column list: `row.id = c.text(); row.n = c.integer(); if (!c) return c.error();`
class Columns {
  public:
    explicit Columns(const Statement& st) : st_(st) {}
    std::string text() { return take(st_.text(next_++)); }
    int64_t integer() { return take(st_.integer(next_++)); }
    double real() { return take(st_.real(next_++)); }
    bool boolean() { return take(st_.boolean(next_++)); }
    std::optional<std::string> optional_text() { return take(st_.optional_text(next_++)); }
    std::optional<int64_t> optional_integer() { return take(st_.optional_integer(next_++)); }
    std::optional<double> optional_real() { return take(st_.optional_real(next_++)); }

    explicit operator bool() const { return !error_; }
    const Error& error() const { return *error_; }

  private:
    template <class T>
    T take(Result<T>&& r) {
        if (r) return std::move(*r);
        if (!error_) error_ = std::move(r.error());
        return T{};
    }
    const Statement& st_;
    int next_ = 0;
    std::optional<Error> error_;
};

// Open flags of Connection::open (SQLite's SQLITE_OPEN_* values).
struct OpenFlags {
    bool read_write = true;
    bool create = true;
    bool uri = false;
    bool no_mutex = false;
};

// One SQLite connection; closed by the destructor.
class Connection {
  public:
    Connection() = default;
    Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens (and with `create`, creates) the database file; fails with SQLite's message.
    static Result<Connection> open(const std::string& path, OpenFlags flags);

    // Executes a batch of statements separated by ';'; stops at the first failure, earlier
    // statements stay applied.
    Result<void> exec(std::string_view batch);
    // Prepares one statement (no cache: every call compiles the text).
    Result<Statement> prepare(std::string_view sql);
    // Prepares, binds the arguments as ?1, ?2, ... and runs the statement to completion;
    // gives the number of rows changed.
    template <class... Args>
    Result<int64_t> execute(std::string_view sql_text, const Args&... args) {
        auto st = prepare(sql_text);
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
        if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
        return st->changes();
    }
    // Runs "PRAGMA foreign_key_check": the table of the first offending row, or empty when
    // every reference resolves.
    Result<std::optional<std::string>> foreign_key_check();

    bool in_transaction() const;

  private:
    friend struct ConnectionTestAccess;  // lets tests hook SQLite's commits
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A transaction begun on construction through begin(); rolled back by the destructor unless
// commit() succeeded.
class Transaction {
  public:
    // Begins a deferred transaction; fails with SQLite's error.
    static Result<Transaction> begin(Connection& c);
    Transaction(Transaction&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // Commits; on failure the transaction is rolled back by the destructor.
    Result<void> commit();

  private:
    explicit Transaction(Connection& c) : c_(&c) {}
    Connection* c_ = nullptr;
};

}  // namespace quillet::sql
