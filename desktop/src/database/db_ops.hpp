// Shared plumbing of the database operations: run a body under the database mutex and turn
// its database error into the display text.
#pragma once

#include "quillet/database/copies.hpp"
#include "quillet/database/db.hpp"

#include <mutex>
#include <type_traits>

namespace quillet::db::detail {

// Runs body(connection) while holding the database mutex; the error becomes its text.
template <class F>
auto locked(DbAccess d, F&& body) -> Result<typename std::invoke_result_t<F, sql::Connection&>::value_type> {
    std::lock_guard lock(d.mutex);
    auto r = body(d.db.connection());
    if (!r) return std::unexpected(std::move(r.error().message));
    if constexpr (std::is_void_v<typename decltype(r)::value_type>)
        return {};
    else
        return std::move(*r);
}

// The Columns reader's first error, if any.
sql::Result<void> columns_result(const sql::Columns& c);

// The file's size in bytes as it is now; absent when it cannot be read.
std::optional<int64_t> file_size_now(const std::filesystem::path& p);

// The copy facts of every clip of the project, on a connection whose lock the caller holds.
sql::Result<std::vector<CopyFacts>> query_copy_facts(sql::Connection& c, std::string_view project_id);

}  // namespace quillet::db::detail
