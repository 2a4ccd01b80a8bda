#include "quillet/database/db.hpp"

#include "migrations.hpp"
#include "quillet/file_io.hpp"
#include "quillet/path_text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quillet {

namespace {

constexpr int constraint_code = 19;  // SQLITE_CONSTRAINT

// Applies one migration in a transaction with its record and the foreign-key check, so that
// a failure at any point (a full disk half-way, a dangling reference) leaves nothing behind
// and the next open tries again.
sql::Result<void> apply(sql::Connection& c, const migrations::Migration& m) {
    if (auto r = c.exec("PRAGMA foreign_keys=OFF;"); !r) return r;
    auto applied = [&]() -> sql::Result<void> {
        if (auto r = c.exec("BEGIN;"); !r) return r;
        if (auto r = c.exec(m.script); !r) return r;
        if (auto r = c.execute("INSERT INTO _migration(name) VALUES (?1)", m.name); !r)
            return std::unexpected(std::move(r.error()));
        auto bad = c.foreign_key_check();
        if (!bad) return std::unexpected(std::move(bad.error()));
        if (*bad)
            return std::unexpected(sql::Error{
                constraint_code, fmt::format("migration {}: foreign key check failed in table {}", m.name, **bad)});
        return c.exec("COMMIT;");
    }();
    if (!applied && c.in_transaction()) (void)c.exec("ROLLBACK;");
    if (auto r = c.exec("PRAGMA foreign_keys=ON;"); !r) return r;
    return applied;
}

constexpr int cant_open_code = 14;  // SQLITE_CANTOPEN

// Gives the file at `path`, which has other names (hard links: a backup made with "cp -al", a
// snapshot tool), a copy of its own under that name: what SQLite writes then reaches this
// database alone, while the other names keep the file as it was. The copy is flushed before it
// takes the name, so a failure leaves the name as it was.
int take_own_copy(const std::filesystem::path& path, mode_t mode) {
    const std::filesystem::path copy = fmt::format("{}.copy-{}", path.string(), new_id());
    int err = file_io::copy_new_file(path, copy);
    if (err == 0 && ::chmod(copy.c_str(), mode & 07777) != 0) err = errno;
    if (err == 0) err = file_io::sync_file(copy);
    if (err == 0) err = file_io::rename_over(copy, path);
    if (err != 0) {
        ::unlink(copy.c_str());
        return err;
    }
    file_io::sync_folder(path.parent_path());
    return 0;
}

std::string error_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// What SQLite opens by name beside the database must be regular files of this database alone: a
// FIFO at the journal's name held the start for ever in SQLite's check for a journal to roll back,
// a link there would be written through, and a file with other names would be changed under all of
// them (the shared memory truncated, the log overwritten). A side file that is not a regular file
// holds nothing of the database: it is moved aside, by its name alone, with a log line. A regular
// one with other names may hold the database's last writes (the log, a journal to roll back): it
// gets a copy of its own, the other names keep theirs. The database itself is never moved:
// anything but a regular file there is an error that names it (a folder gets SQLite's own); one
// with other names gets a copy of its own, told in the log, so that it is never changed under
// another name unawares.
sql::Result<void> set_aside_odd_files(const std::filesystem::path& path) {
    struct stat st {};
    const bool found = ::lstat(path.c_str(), &st) == 0;
    if (found && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return std::unexpected(
            sql::Error{cant_open_code,
                       fmt::format("{}: not a regular file, so it cannot be opened as the database", path_text(path))});
    std::vector<std::filesystem::path> shared;  // the database first, when it has other names
    if (found && S_ISREG(st.st_mode) && st.st_nlink > 1) shared.push_back(path);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::filesystem::path side = path.string() + suffix;
        if (::lstat(side.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            if (st.st_nlink > 1) shared.push_back(side);
            continue;
        }
        const auto aside = file_io::move_aside(side, new_id());
        if (!aside)
            return std::unexpected(sql::Error{cant_open_code, fmt::format("{}: not a regular file, and it cannot be "
                                                                          "moved aside: {}",
                                                                          path_text(side), error_text(aside.error()))});
        spdlog::warn("database: {} was not a regular file; moved aside to {}", path_text(side), path_text(*aside));
    }
    for (const auto& file : shared) {
        if (::lstat(file.c_str(), &st) != 0) continue;
        if (const int err = take_own_copy(file, st.st_mode); err != 0)
            return std::unexpected(
                sql::Error{cant_open_code, fmt::format("{}: it has {} names, and a copy of its own cannot be made: {}",
                                                       path_text(file), st.st_nlink, error_text(err))});
        spdlog::warn(
            "database: {} had {} names (hard links); it now has a copy of its own, the other names keep theirs",
            path_text(file), st.st_nlink);
    }
    return {};
}

sql::Result<bool> is_applied(sql::Connection& c, std::string_view name) {
    auto st = c.prepare("SELECT name FROM _migration WHERE name=?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind(1, name); !b) return std::unexpected(std::move(b.error()));
    return st->step();
}

}  // namespace

sql::Result<Db> Db::open(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (auto r = set_aside_odd_files(path); !r) return std::unexpected(std::move(r.error()));

    auto conn =
        sql::Connection::open(path.string(), {.read_write = true, .create = true, .uri = true, .no_mutex = true});
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto r = conn->exec(
            // busy_timeout: another connection's write (a second process, a tool) is waited
            // for briefly instead of failing at once with "database is locked".
            "PRAGMA busy_timeout=2000; PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS "
            "_migration (name TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT "
            "(strftime('%Y-%m-%dT%H:%M:%fZ','now')));");
        !r)
        return std::unexpected(std::move(r.error()));

    for (const auto& m : migrations::all) {
        auto done = is_applied(*conn, m.name);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) continue;
        if (auto r = apply(*conn, m); !r) return std::unexpected(std::move(r.error()));
    }
    return Db(std::move(*conn));
}

std::vector<std::string_view> migration_names() {
    std::vector<std::string_view> names;
    for (const auto& m : migrations::all) names.push_back(m.name);
    return names;
}

std::string new_id() {
    std::array<unsigned char, 16> b{};
    size_t got = 0;
    while (got < b.size()) {
        const ssize_t n = file_io::retry_on_eintr([&] { return ::getrandom(b.data() + got, b.size() - got, 0); });
        if (n < 0) {
            // The kernel's generator is always there on supported systems; without it no id
            // can be trusted to be unique.
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
        "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace quillet
