// Test helpers for code that runs against the application state: a fresh AppState on disk in its
// own temporary folder (no tools found, documents and cache folders inside it), a recording
// event sink, the job threads, and short ways to read and write rows by plain SQL.
#pragma once

#include "db_test_util.hpp"
#include "recording_sink.hpp"
#include "tool_test_util.hpp"

#include "quillet/events.hpp"
#include "quillet/jobs/job.hpp"
#include "quillet/startup.hpp"
#include "quillet/state/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace quillet::testing {

class StateFixture : public ::testing::Test {
  protected:
    void SetUp() override { open(); }
    void TearDown() override { threads.join_all(); }

    // (Re)opens the state on the same data folder; without a search no tools are found (pass
    // ToolSearch::from_environment() for the system's ffmpeg).
    void open(std::optional<ToolSearch> search = std::nullopt) {
        threads.join_all();
        state.reset();
        StateOptions options;
        options.tool_search = search ? *search : search_in({});
        if (!options.documents_dir) options.documents_dir = dir.path() / "docs";
        if (!options.cache_dir) options.cache_dir = dir.path() / "cache";
        auto s = open_app_state(data(), std::move(options));
        ASSERT_TRUE(s) << s.error();
        state = std::move(*s);
    }
    std::filesystem::path data() const { return dir.path() / "data"; }

    template <class... Args>
    void exec(std::string_view sql_text, const Args&... args) {
        std::lock_guard lock(state->db().mutex);
        auto r = state->db().db.connection().execute(sql_text, args...);
        ASSERT_TRUE(r) << r.error().message << " in " << sql_text;
    }
    // The first column of the first row as text ("NULL" for NULL, "no row" without a row).
    template <class... Args>
    std::string scalar(std::string_view sql_text, const Args&... args) {
        std::lock_guard lock(state->db().mutex);
        auto st = state->db().db.connection().prepare(sql_text);
        if (!st) return "error: " + st.error().message;
        int i = 1;
        (void)(... && st->bind(i++, args));
        auto row = st->step();
        if (!row) return "error: " + row.error().message;
        if (!*row) return "no row";
        if (auto t = st->optional_text(0); t) return t->value_or("NULL");
        if (auto n = st->optional_integer(0); n) return n->has_value() ? std::to_string(**n) : "NULL";
        if (auto r = st->real(0); r) return fmt::format("{}", *r);
        return "?";
    }

    // A project with a canonical id (the temp-folder rules accept only those); adding it twice
    // is fine.
    std::string add_project(std::string id = "0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f") {
        exec("INSERT OR IGNORE INTO project(id,name) VALUES (?1,'P')", id);
        return id;
    }

    TempDir dir;
    std::shared_ptr<AppState> state;
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    jobs::JobThreads threads;
};

}  // namespace quillet::testing
