#pragma once
// The user's settings ("settings.json") and the data folder that holds the client's files.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvx::config {

struct Settings {
  std::optional<std::string> remembered_username;
  std::optional<std::string> sync_folder;
  std::string remote_subpath;
  bool paused = false;
  bool autostart_enabled = true;
  bool folder_confirmed = false;

  static Settings defaults();
  // Reads "settings.json" afresh; any fault in the file gives the defaults.
  static Settings load();
  // Writes the whole record into a new file that then takes the old one's place.
  static std::expected<void, std::string> save(const Settings& settings);

  bool operator==(const Settings&) const = default;
};

// The six keys in field order, compact ("get_settings") or two-space indented (the file).
nlohmann::ordered_json to_json(const Settings& settings);
std::string to_file_text(const Settings& settings);
// Strict reading of the file's text: none when it is not a complete record.
std::optional<Settings> parse(std::string_view text);

// The data folder, created (with its parents) on every call; creation failures are ignored.
std::filesystem::path app_data_dir();
std::filesystem::path settings_path();
std::filesystem::path rclone_config_path();
std::filesystem::path log_path();
// Where the activity log goes, its folder not created: the log creates the folder
// only when the file cannot be opened for want of it.
std::filesystem::path log_location();

// Command bodies.
nlohmann::ordered_json get_settings();
// The name the next start resumes; an empty name leaves none remembered.
void remember_user(const std::string& username);

}  // namespace qvx::config
