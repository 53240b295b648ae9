/*
 * Keeps a login autostart entry: Manager derives the entry's file path from the config folder and
 * the app id, and its text from the product name and the executable path, and is_enabled, enable
 * and disable look at, write or remove that one file. launch_path chooses what the entry starts:
 * the running executable, or an installed launcher that resolves to it. exec_value quotes the path
 * for Exec, and escape_string_value then escapes the result again as a string value, so that order
 * matters. provide builds one Manager and registers three router commands that reply with its
 * result or its error text.
 */
#include "core/autostart.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"

namespace qvx::autostart {

namespace {

constexpr std::string_view installed_folder = "qvx-velmora-cloud";  // <prefix>/lib/<this>/
constexpr std::string_view launcher_name = "qvx-velmora-cloud";     // <prefix>/bin/<this>

// Error text of the form "PATH: system message", used for filesystem calls that report through
// std::error_code.
std::string failure(const std::filesystem::path& path, const std::error_code& error) {
  return text::path_text(path) + ": " + text::os_error_text(error.value());
}

// Values of type string in a desktop entry escape these; the Exec quoting below
// is applied first, so its backslashes are escaped again here.
std::string escape_string_value(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  // A leading blank would be taken as white space around the "=".
  if (escaped.starts_with(' ')) escaped = "\\s" + escaped.substr(1);
  return escaped;
}

}  // namespace

Manager::Manager(std::string app_id, std::string product_name, std::filesystem::path executable)
    : app_id_(std::move(app_id)), product_name_(std::move(product_name)), executable_(std::move(executable)) {}

std::expected<std::filesystem::path, std::string> Manager::entry_path() const {
  const auto config = platform::config_dir();
  if (!config) return std::unexpected("no home folder to keep the autostart entry in");
  return *config / "autostart" / (app_id_ + ".desktop");
}

std::expected<std::string, std::string> Manager::entry_text() const {
  // For example "/opt/a$b" becomes "/opt/a\$b" inside quotes, and the line then reads
  // Exec="/opt/a\\$b" once escape_string_value doubles the backslash.
  auto exec = exec_value(executable_.string());
  if (!exec) return std::unexpected(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + escape_string_value(product_name_) + "\n"
         "Exec=" + escape_string_value(*exec) + "\n"
         "Terminal=false\n"
         "StartupNotify=false\n";
}

std::expected<bool, std::string> Manager::is_enabled() const {
  const auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // Only a missing entry means no: a folder that cannot be looked into (or is
  // not a folder) is an error, not a missing entry.
  struct stat info {};
  // lstat does not follow links, so an entry that is a dangling symbolic link still counts as
  // enabled.
  if (::lstat(path->c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(text::path_text(*path) + ": " + text::os_error_text(errno));
}

std::expected<void, std::string> Manager::enable() const {
  const auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = entry_text();
  if (!text) return std::unexpected(text.error());
  std::error_code error;
  // Succeeds without error when the folder already exists.
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(failure(path->parent_path(), error));
  if (auto written = files::write_atomically(*path, *text); !written) {
    return std::unexpected(text::path_text(*path) + ": " + written.error());
  }
  return {};
}

std::expected<void, std::string> Manager::disable() const {
  const auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  // Removing a path that is not there is no error for std::filesystem::remove, so disabling twice
  // succeeds.
  std::filesystem::remove(*path, error);
  if (error) return std::unexpected(failure(*path, error));
  return {};
}

std::filesystem::path launch_path_for(const std::filesystem::path& executable) {
  const auto folder = executable.parent_path();
  // For example "/usr/lib/qvx-velmora-cloud/app" may give "/usr/bin/qvx-velmora-cloud"; any other
  // layout keeps the executable.
  if (folder.filename() != installed_folder || folder.parent_path().filename() != "lib") return executable;
  const auto launcher = folder.parent_path().parent_path() / "bin" / launcher_name;
  std::error_code error;
  // The launcher counts only when it is a symbolic link whose fully resolved target is this
  // executable; a failed canonical leaves an empty path, which never matches.
  if (std::filesystem::is_symlink(launcher, error) && std::filesystem::canonical(launcher, error) == executable) {
    return launcher;
  }
  return executable;
}

std::filesystem::path launch_path() {
  std::error_code error;
  const auto executable = std::filesystem::canonical("/proc/self/exe", error);
  // When the link cannot be resolved fully, its unresolved target is used instead, and an empty
  // path when reading the link fails as well.
  return launch_path_for(error ? std::filesystem::read_symlink("/proc/self/exe", error) : executable);
}

std::expected<std::string, std::string> exec_value(std::string_view path) {
  if (!text::is_valid_utf8(path)) return std::unexpected("the program's path is not valid UTF-8: " + text::utf8_lossy(path));
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string value;
  bool quote = false;
  for (const char c : path) {
    // One reserved character anywhere makes the whole value quoted.
    if (reserved.find(c) != std::string_view::npos) quote = true;
    // Inside double quotes these four need a backslash; "%" starts a field code anywhere.
    if (c == '"' || c == '`' || c == '$' || c == '\\') value += '\\';
    value += c;
    // "%" is doubled so it is not read as a field code: "a%b" becomes "a%%b".
    if (c == '%') value += '%';
  }
  if (!quote) return value;  // no reserved character means no backslash was added
  return "\"" + value + "\"";
}

void provide(plugins::Router& router, std::string app_id, std::string product_name) {
  // The launch path is found once here; each handler holds its own copy of the manager.
  const Manager manager(std::move(app_id), std::move(product_name), launch_path());
  router.provide("plugin:autostart|is_enabled", [manager](const nlohmann::json&, plugins::Reply reply) {
    auto enabled = manager.is_enabled();
    // A failure is answered with the error's text rather than a value.
    if (!enabled) return reply(std::unexpected(enabled.error()));
    reply(nlohmann::ordered_json(*enabled));
  });
  router.provide("plugin:autostart|enable", [manager](const nlohmann::json&, plugins::Reply reply) {
    auto done = manager.enable();
    if (!done) return reply(std::unexpected(done.error()));
    reply(nlohmann::ordered_json(nullptr));
  });
  router.provide("plugin:autostart|disable", [manager](const nlohmann::json&, plugins::Reply reply) {
    auto done = manager.disable();
    if (!done) return reply(std::unexpected(done.error()));
    reply(nlohmann::ordered_json(nullptr));
  });
}

}  // namespace qvx::autostart
