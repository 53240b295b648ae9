#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/config.hpp"
#include "core/folder.hpp"
#include "core/folder_identity.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "platform/folders.hpp"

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

// The page sends any text, and a settings file may hold any: only a whole
// absolute path names the folder that is created, dressed and stored. Text after
// a NUL would be stored but never created, and an empty or relative path would
// land in the client's working folder.
std::expected<void, std::string> check_path(const std::string& path) {
  if (path.empty()) return std::unexpected(std::string("the path is empty"));
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("the path holds a NUL character"));
  if (!std::filesystem::path(path).is_absolute()) return std::unexpected(std::string("the path is not absolute"));
  // The system resolves ".." after following a link, while rclone cleans "." and
  // ".." out of the text it is given: HOME/link/.. is the folder above the link's
  // target to the one and the home folder to the other. The stored text is what
  // rclone gets, so it must be one whose cleaning changes nothing.
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "." || part == "..") return std::unexpected(std::string("the path holds a \".\" or \"..\" part"));
  }
  return {};
}

// The system's own name for a folder (device and inode): a bind mount or any
// other path to it has the same one. Nothing for a path that leads to no folder.
struct Identity {
  std::uint64_t device;
  std::uint64_t inode;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::filesystem::path& path) {
  const auto identity = identify(path);
  if (!identity) return std::nullopt;
  return Identity{identity->device, identity->inode};
}

// The identities of `path` (resolved) and of every folder above it, as far as
// they exist: a folder holds `path` when its identity is among them.
std::vector<Identity> identities_upwards(const std::filesystem::path& path) {
  std::vector<Identity> identities;
  for (auto at = path;; at = at.parent_path()) {
    if (auto identity = identity_of(at)) identities.push_back(*identity);
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  return identities;
}

// The same for an open folder, by its handle: each folder above is reached
// through ".." from the one below, so no name is looked up again.
std::vector<Identity> identities_upwards(int folder) {
  std::vector<Identity> identities;
  UniqueFd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  while (at) {
    const auto identity = identify_open(at.get());
    if (!identity) break;
    const Identity here{identity->device, identity->inode};
    // The root is its own "..".
    if (!identities.empty() && identities.back() == here) break;
    identities.push_back(here);
    at = UniqueFd(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return identities;
}

bool among(const std::optional<Identity>& identity, const std::vector<Identity>& identities) {
  return identity && std::find(identities.begin(), identities.end(), *identity) != identities.end();
}

// The folder as the system will find it: links and ".." resolved as far as the
// path exists, so another spelling of a folder is the same folder.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto real = std::filesystem::weakly_canonical(path, error);
  if (error) real = path.lexically_normal();
  if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();  // "a/b/" is "a/b"
  return real;
}

// True when `inner` is `outer` or lies inside it.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto outer_end = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first;
  return outer_end == outer.end();
}

// The folder judged: its name with links resolved, its identity (none for a
// folder not created yet) and the identities of it and the folders above it.
struct Judged {
  std::filesystem::path folder;
  std::optional<Identity> identity;
  std::vector<Identity> upwards;
};

std::expected<void, std::string> check_rules(const Judged& judged) {
  const auto& folder = judged.folder;
  // Everything in the sync folder goes to the server and comes back from it: the
  // home folder would send the user's keys away and let the server place files
  // that run at login; the data folder holds the client's own configuration.
  // Names alone miss a bind mount, so each rule also compares the folders
  // themselves (the names still decide for a folder not created yet).
  if (const auto profile = platform::profile_dir()) {
    const auto home = resolved(*profile);
    const auto home_identity = identity_of(home);
    if (folder == home || (judged.identity && judged.identity == home_identity)) {
      return std::unexpected(std::string("the home folder itself cannot be the sync folder"));
    }
    if (is_within(home, folder) || among(judged.identity, identities_upwards(home))) {
      return std::unexpected(std::string("the sync folder cannot be a folder that holds the home folder"));
    }
  }
  // A folder that holds the data folder would let the server rewrite the
  // settings and the configuration that every pass runs with.
  const auto data = resolved(config::app_data_dir());
  if (is_within(folder, data) || among(identity_of(data), judged.upwards)) {
    return std::unexpected(std::string("the sync folder cannot be in the client's data folder"));
  }
  if (is_within(data, folder) || among(judged.identity, identities_upwards(data))) {
    return std::unexpected(std::string("the sync folder cannot be a folder that holds the client's data folder"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_sync_folder(const std::string& path) {
  if (auto checked = check_path(path); !checked) return checked;
  const auto folder = resolved(path);
  return check_rules({.folder = folder, .identity = identity_of(folder), .upwards = identities_upwards(folder)});
}

std::expected<void, std::string> check_open_sync_folder(int folder) {
  const auto identity = identify_open(folder);
  if (!identity) return std::unexpected(identity.error());
  std::error_code error;
  // The name the system keeps for the open folder, wherever it has moved.
  const auto name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder), error);
  if (error) return std::unexpected(text::os_error_text(error.value()));
  return check_rules({.folder = name.lexically_normal(),
                      .identity = Identity{identity->device, identity->inode},
                      .upwards = identities_upwards(folder)});
}

std::expected<void, std::string> choose_sync_folder(const std::string& path) {
  if (auto checked = check_sync_folder(path); !checked) {
    return std::unexpected("Couldn't create that folder: " + checked.error());
  }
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
