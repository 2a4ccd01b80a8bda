// One running application per data folder: an advisory lock on <data dir>/app.lock, held for as
// long as anything in the process holds the returned handle. Two processes sharing the database
// would fail each other's jobs at start-up and lose imports to "database is locked".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace quillet {

// The message key of the refusal when another process holds the data folder.
inline constexpr std::string_view already_running_error = "err.already_running";

class InstanceLock;

// Takes the data folder's lock, or shares the one this process already holds on it. Fails with
// already_running_error when another process holds it, or with the system's reason when the lock
// file cannot be opened.
std::expected<std::shared_ptr<InstanceLock>, std::string> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace quillet
