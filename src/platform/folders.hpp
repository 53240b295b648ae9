#pragma once
// Where the system keeps a user's files.
#include <filesystem>
#include <optional>

namespace qvx::platform {

// The per-user local application-data folder, or none when the system names none.
std::optional<std::filesystem::path> local_data_dir();

// The user's profile (home) folder, or none when the system names none.
std::optional<std::filesystem::path> profile_dir();

}  // namespace qvx::platform
