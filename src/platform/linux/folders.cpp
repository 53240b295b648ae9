#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qvx::platform {

namespace {

std::optional<std::filesystem::path> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

// Read from the environment on every call (not cached) so that a changed HOME or
// XDG_DATA_HOME takes effect, as tests rely on.
std::optional<std::filesystem::path> profile_dir() {
  if (auto home = non_empty_env("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> local_data_dir() {
  if (auto data = non_empty_env("XDG_DATA_HOME")) return data;
  if (auto home = profile_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() {
  if (auto config = non_empty_env("XDG_CONFIG_HOME")) return config;
  if (auto home = profile_dir()) return *home / ".config";
  return std::nullopt;
}

}  // namespace qvx::platform
