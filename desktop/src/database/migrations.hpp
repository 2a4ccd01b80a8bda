// The built-in schema migrations, in the order they are applied.
#pragma once

#include <string_view>

namespace quillet::migrations {

// Pairs a migration's name with its SQL text. Both views point at constants with static storage.
struct Migration {
    std::string_view name;
    std::string_view script;
};

inline constexpr std::string_view init_name = "0001_init";
inline constexpr std::string_view by_clock_name = "0003_by_clock";
inline constexpr std::string_view drift_error_name = "0004_drift_error";
inline constexpr std::string_view written_time_name = "0005_written_time";
inline constexpr std::string_view analysis_checksum_name = "0006_analysis_checksum";
inline constexpr std::string_view export_made_name = "0007_export_made";

// Defined in migrations.cpp with the same bound.
extern const Migration all[6];

}  // namespace quillet::migrations
