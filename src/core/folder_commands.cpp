#include <filesystem>
#include <system_error>

#include "core/config.hpp"
#include "core/folder.hpp"
#include "core/text.hpp"

namespace qvx::folder {

namespace {

constexpr std::string_view picker_title = "Choose your QVX Cloud folder";

// Creates the folder with its missing parents; one that exists already is fine.
std::expected<void, std::string> create_folder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(text::os_error_text(error.value()));
  return {};
}

// The page sends any text: only a whole absolute path names the folder that is
// created, dressed and stored. Text after a NUL would be stored but never created,
// and a relative path would land in the client's working folder. (An empty path
// is left to the system, which refuses it.)
std::expected<void, std::string> check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("the path holds a NUL character"));
  if (!path.empty() && !std::filesystem::path(path).is_absolute()) {
    return std::unexpected(std::string("the path is not absolute"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> choose_sync_folder(const std::string& path) {
  if (auto checked = check_path(path); !checked) return std::unexpected("Couldn't create that folder: " + checked.error());
  if (auto created = create_folder(path); !created) {
    return std::unexpected("Couldn't create that folder: " + created.error());
  }
  set_folder_icon(path);
  pin_to_explorer(path);
  auto settings = config::Settings::load();
  settings.sync_folder = path;  // exactly as received: the page shows this text back
  settings.folder_confirmed = true;
  return config::Settings::save(settings);
}

std::optional<std::string> pick_sync_folder(App& app) {
  auto chosen = app.pick_folder(picker_title);
  if (!chosen) return std::nullopt;
  return text::utf8_lossy(*chosen);
}

std::expected<void, std::string> open_sync_folder(App& app) {
  const auto settings = config::Settings::load();
  if (!settings.sync_folder) return std::unexpected("No sync folder configured");
  if (auto created = create_folder(*settings.sync_folder); !created) return std::unexpected(created.error());
  return app.open(*settings.sync_folder);
}

}  // namespace qvx::folder
