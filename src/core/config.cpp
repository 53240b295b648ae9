#include "core/config.hpp"

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"

namespace qvx::config {

namespace {

constexpr const char* data_folder_name = "QVXVelmoraCloud";
constexpr const char* default_folder_name = "QVX Velmora Cloud";
constexpr const char* default_remote_subpath = "QVX-CLOUD-TEST";

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Strings reach the file through nlohmann's writer; ill-formed UTF-8 cannot
// occur (texts come from JSON or lossy path text) but must never throw.
std::string dump(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Settings Settings::defaults() {
  Settings settings;
  if (auto profile = platform::profile_dir()) {
    settings.sync_folder = text::path_text(*profile / default_folder_name);
  }
  settings.remote_subpath = default_remote_subpath;
  return settings;
}

nlohmann::ordered_json to_json(const Settings& settings) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["remembered_username"] = optional_text(settings.remembered_username);
  json["sync_folder"] = optional_text(settings.sync_folder);
  json["remote_subpath"] = settings.remote_subpath;
  json["paused"] = settings.paused;
  json["autostart_enabled"] = settings.autostart_enabled;
  json["folder_confirmed"] = settings.folder_confirmed;
  return json;
}

std::string to_file_text(const Settings& settings) { return dump(to_json(settings), 2); }

std::optional<Settings> parse(std::string_view text) {
  // The general parser skips a byte-order mark, and stops at a NUL byte as if the
  // text ended there; the file allows neither, so a record is read over its whole bytes.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos || !text::is_valid_utf8(text)) {
    return std::nullopt;
  }
  std::set<std::string> seen_keys;
  bool repeated_key = false;
  const auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !seen_keys.insert(parsed.get<std::string>()).second) {
      repeated_key = true;
    }
    return true;
  };
  const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), watch_keys, false);
  if (json.is_discarded() || repeated_key || !json.is_object()) return std::nullopt;

  Settings settings;
  const auto optional_field = [&](const char* key, std::optional<std::string>& field) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  const auto bool_field = [&](const char* key, bool& field) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_boolean()) return false;
    field = it->get<bool>();
    return true;
  };
  const auto subpath = json.find("remote_subpath");
  if (subpath == json.end() || !subpath->is_string()) return std::nullopt;
  settings.remote_subpath = subpath->get<std::string>();
  if (!optional_field("remembered_username", settings.remembered_username) ||
      !optional_field("sync_folder", settings.sync_folder) || !bool_field("paused", settings.paused) ||
      !bool_field("autostart_enabled", settings.autostart_enabled) ||
      !bool_field("folder_confirmed", settings.folder_confirmed)) {
    return std::nullopt;
  }
  return settings;
}

Settings Settings::load() {
  const auto content = files::read_all(app_data_dir() / "settings.json");
  if (!content) return defaults();
  if (auto settings = parse(*content)) return *settings;
  return defaults();
}

std::expected<void, std::string> Settings::save(const Settings& settings) {
  // Whole or not at all: a file cut short would read as the defaults, losing the
  // remembered user and the confirmed folder. Owner only: it names the user's folder.
  return files::write_atomically(settings_path(), to_file_text(settings), 0600);
}

namespace {

std::filesystem::path data_dir_location() { return platform::local_data_dir().value_or(".") / data_folder_name; }

}  // namespace

std::filesystem::path app_data_dir() {
  auto dir = data_dir_location();
  std::error_code ignored;
  std::filesystem::create_directories(dir.parent_path(), ignored);
  // The folder holds the names of the user's files and the storage credential:
  // owner only, also when an earlier run left it open to others.
  struct stat info {};
  if (::mkdir(dir.c_str(), 0700) != 0 && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      (info.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), 0700);
  }
  return dir;
}

std::filesystem::path settings_path() { return app_data_dir() / "settings.json"; }
std::filesystem::path rclone_config_path() { return app_data_dir() / "rclone.conf"; }
std::filesystem::path log_path() { return app_data_dir() / "sync.log"; }
std::filesystem::path log_location() { return data_dir_location() / "sync.log"; }

nlohmann::ordered_json get_settings() { return to_json(Settings::load()); }

void remember_user(const std::string& username) {
  Settings settings = Settings::load();
  // An empty name forgets: the page sends it when "Remember me" is not ticked,
  // so that no earlier user is resumed at the next start either.
  if (username.empty()) {
    settings.remembered_username.reset();
  } else {
    settings.remembered_username = username;
  }
  (void)Settings::save(settings);
}

}  // namespace qvx::config
