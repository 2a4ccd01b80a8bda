// Test helpers for the database: a fresh database file in its own temporary folder, the plain
// mutex that stands in for the application state's, and short ways to add rows.
#pragma once

#include "quillet/database/db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace quillet {

// Failed expectations print the stored texts.
inline void PrintTo(ClipKind kind, std::ostream* os) {
    *os << to_text(kind);
}
inline void PrintTo(SyncStatus status, std::ostream* os) {
    *os << to_text(status);
}

}  // namespace quillet

namespace quillet::testing {

// A temporary folder removed at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-db-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read). Read into room made for its size, when
// it has one: tests compare whole files of tens of megabytes, and a buffer that grows as it reads
// copies them over and over (at the sanitizers' speed, a good part of such a test).
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::string s;
    std::error_code no_size;
    if (const auto size = std::filesystem::file_size(p, no_size); !no_size) s.reserve(size);
    std::vector<char> part(1 << 20);
    while (f.read(part.data(), static_cast<std::streamsize>(part.size())) || f.gcount() > 0)
        s.append(part.data(), static_cast<size_t>(f.gcount()));
    return s;
}

// Writes `bytes` bytes into a new file and gives its path.
inline std::filesystem::path write_file(const std::filesystem::path& p, size_t bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + p.string());
    const std::string data(bytes, 'x');
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return p;
}

// A 1 MiB tmpfs mounted at `at` while it lives; not mounted (and why) where the system refuses.
struct SmallDisk {
    // With MS_RDONLY, a disk nothing can be written to.
    explicit SmallDisk(std::filesystem::path where, unsigned long flags = 0) : at(std::move(where)) {
        std::filesystem::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", flags, "size=1m") == 0;
        if (!mounted) why = std::string("a small tmpfs cannot be mounted here: ") + std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Takes every byte left.
    void fill() const {
        std::ofstream filler(at / "filler", std::ios::binary);
        const std::string block(64 * 1024, '\0');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    }
    std::filesystem::path at;
    bool mounted = false;
    std::string why;
};

// An opened database with its mutex, plus helpers that write rows by plain SQL.
class DbFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = Db::open(dir.path() / "app.db");
        ASSERT_TRUE(db) << db.error().message;
        db_.emplace(std::move(*db));
    }

    DbAccess access() { return DbAccess{*db_, mutex}; }
    sql::Connection& conn() { return db_->connection(); }

    // Runs one statement; fails the test on an error.
    template <class... Args>
    void exec(std::string_view sql_text, const Args&... args) {
        auto r = conn().execute(sql_text, args...);
        ASSERT_TRUE(r) << r.error().message << " in " << sql_text;
    }
    // The first column of the first row as text ("NULL" for NULL), for quick checks.
    std::string scalar(std::string_view sql_text) {
        auto st = conn().prepare(sql_text);
        if (!st) return "error: " + st.error().message;
        auto row = st->step();
        if (!row) return "error: " + row.error().message;
        if (!*row) return "no row";
        return cell_text(*st);
    }
    int64_t count(std::string_view table) {
        return std::stoll(scalar(std::string("SELECT count(*) FROM ") + std::string(table)));
    }

    std::string add_project(std::string id = "p1") {
        exec("INSERT INTO project(id,name) VALUES (?1,'P')", id);
        return id;
    }
    std::string add_track(std::string id, std::string project_id, int64_t sort_order = 0, std::string name = "T") {
        exec("INSERT INTO track(id,project_id,name,kind,sort_order) VALUES (?1,?2,?3,'video',?4)", id, project_id, name,
             sort_order);
        return id;
    }
    std::string add_clip(std::string id, std::string track_id, int64_t sort_order = 0, bool has_audio = true) {
        exec(
            "INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s,sort_order,has_audio) "
            "VALUES (?1,?2,'/m/'||?1,?1,'video',10.0,?3,?4)",
            id, track_id, sort_order, has_audio);
        return id;
    }

    TempDir dir;
    std::mutex mutex;
    std::optional<Db> db_;

  private:
    static std::string cell_text(const sql::Statement& st) {
        if (auto t = st.optional_text(0); t) return t->value_or("NULL");
        if (auto i = st.optional_integer(0); i) return i->has_value() ? std::to_string(**i) : "NULL";
        if (auto r = st.real(0); r) return fmt::format("{}", *r);
        return "?";
    }
};

}  // namespace quillet::testing
