#pragma once
// Where the system keeps a user's files.
#include <filesystem>
#include <optional>

namespace qvx::platform {

// The per-user local application-data folder, or none when the system names none.
std::optional<std::filesystem::path> local_data_dir();

// The user's profile (home) folder, or none when the system names none.
std::optional<std::filesystem::path> profile_dir();

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config), or none
// when the system names no home.
std::optional<std::filesystem::path> config_dir();

}  // namespace qvx::platform
