/*
 * Registers handlers on a Router for the application's identity, path text operations and the
 * updater's refusals. Each handler is built through answering, which calls reply once, on the
 * calling thread, with what a plain function of the JSON arguments returns. Path commands read a
 * string argument, or a list of strings, turn it into a std::filesystem::path and answer with
 * text; most of their results go through normalized. resolve_directory first maps a folder name to
 * a GLib user directory, then joins the optional path onto it.
 */
#include "core/plugin_services.hpp"

#include <glib.h>

#include <array>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/commands.hpp"
#include "core/config.hpp"
#include "core/text.hpp"

namespace qvx::plugins {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A handler that answers at once with what `answer` computes from the arguments.
template <typename F>
Handler answering(F answer) {
  return [answer = std::move(answer)](const Json& args, Reply reply) { reply(answer(args)); };
}

// Fails when the key is absent or its value is not a string; the last argument tells
// argument_failure_text which of the two happened.
std::expected<std::string, std::string> text_argument(const Json& args, std::string_view command,
                                                      std::string_view key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) {
    return std::unexpected(commands::argument_failure_text(command, key, found == args.end()));
  }
  return found->get<std::string>();
}

std::string paths_text(std::string_view command) {
  return "Command " + std::string(command) + " needs the argument paths as a list of strings";
}

using Path = std::filesystem::path;

// Lexical only: nothing is looked up on disk, as the page expects of text operations.
std::string normalized(const Path& path) {
  // "a/./b/../c/" becomes "a/c/" here and "a/c" below; "/" keeps its slash because of the size
  // check, and an empty path answers ".".
  auto text = path.lexically_normal().string();
  if (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text.empty() ? "." : text;
}

// None for an unknown name, and for a user directory that GLib reports as unset (null).
std::optional<Path> standard_folder(std::string_view name) {
  const auto user_dir = [](GUserDirectory which) -> std::optional<Path> {
    const char* dir = g_get_user_special_dir(which);
    if (dir == nullptr) return std::nullopt;
    return Path(dir);
  };
  if (name == "home") return Path(g_get_home_dir());
  if (name == "data" || name == "local_data") return Path(g_get_user_data_dir());
  if (name == "config") return Path(g_get_user_config_dir());
  if (name == "cache") return Path(g_get_user_cache_dir());
  if (name == "temp") return Path(g_get_tmp_dir());
  if (name == "runtime") return Path(g_get_user_runtime_dir());
  if (name == "app_data" || name == "app_local_data") return config::app_data_dir();
  if (name == "desktop") return user_dir(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return user_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return user_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "audio") return user_dir(G_USER_DIRECTORY_MUSIC);
  if (name == "picture") return user_dir(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return user_dir(G_USER_DIRECTORY_VIDEOS);
  if (name == "public") return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return user_dir(G_USER_DIRECTORY_TEMPLATES);
  return std::nullopt;
}

}  // namespace

void provide_app(Router& router, const built_in::Config& config) {
  // Each handler keeps its own copy of the value and ignores its arguments.
  const auto constant = [&router](std::string name, Ordered value) {
    router.provide(std::move(name), answering([value = std::move(value)](const Json&) -> Answer { return value; }));
  };
  constant("plugin:app|name", config.package.name);
  constant("plugin:app|identifier", config.identifier);
  constant("plugin:app|version", config.version);
  // The shell is this program's own; its version is the program's.
  constant("plugin:app|shell_version", config.version);
  // Not installed from a bundle format the client knows of.
  constant("plugin:app|bundle_type", nullptr);
  constant("plugin:app|supports_multiple_windows", true);
  // The application sends the page no events of its own, so there is nothing to keep.
  constant("plugin:app|register_listener", nullptr);
  constant("plugin:app|remove_listener", nullptr);
}

void provide_path(Router& router) {
  const auto on_path = [&router](std::string command, auto operation) {
    const std::string name = "plugin:path|" + command;
    // name is captured so that argument errors carry the full command name.
    router.provide(name, answering([name, operation](const Json& args) -> Answer {
      auto path = text_argument(args, name, "path");
      if (!path) return std::unexpected(path.error());
      return operation(Path(*path));
    }));
  };
  on_path("basename", [](const Path& path) -> Answer {
    // "/a/b/" has an empty filename, so its parent "/a/b" is used and "b" comes back.
    const Path trimmed = path.has_filename() ? path : path.parent_path();
    return text::path_text(trimmed.filename());
  });
  on_path("dirname", [](const Path& path) -> Answer {
    const Path trimmed = path.has_filename() ? path : path.parent_path();
    // "a" has no parent path, and "/" is its own parent, so both fail here.
    if (!trimmed.has_parent_path() || trimmed.parent_path() == trimmed) {
      return std::unexpected(std::string("path has no parent"));
    }
    return text::path_text(trimmed.parent_path());
  });
  on_path("extname", [](const Path& path) -> Answer {
    const auto extension = path.extension().string();
    // "x.tar.gz" answers "gz"; "x." has the extension "." alone and fails, as does a path without
    // one.
    if (extension.size() < 2) return std::unexpected(std::string("path has no extension"));
    return extension.substr(1);
  });
  on_path("is_absolute", [](const Path& path) -> Answer { return path.is_absolute(); });
  on_path("normalize", [](const Path& path) -> Answer { return normalized(path); });

  const auto on_paths = [&router](std::string command, auto operation) {
    const std::string name = "plugin:path|" + command;
    router.provide(name, answering([name, operation](const Json& args) -> Answer {
      const auto paths = args.find("paths");
      if (paths == args.end() || !paths->is_array()) {
        return std::unexpected(paths_text(name));
      }
      // An empty list leaves joined empty, and join then answers "."; an absolute part replaces
      // everything joined before it, as std::filesystem's /= does.
      Path joined;
      for (const auto& part : *paths) {
        if (!part.is_string()) {
          return std::unexpected(paths_text(name));
        }
        joined /= part.get<std::string>();
      }
      return operation(joined);
    }));
  };
  on_paths("join", [](const Path& path) -> Answer { return normalized(path); });
  on_paths("resolve", [](const Path& path) -> Answer {
    std::error_code error;
    // An empty path becomes "." so that the working directory comes back rather than an error.
    const auto absolute = std::filesystem::absolute(path.empty() ? Path(".") : path, error);
    if (error) return std::unexpected(text::os_error_text(error.value()));
    return normalized(absolute);
  });

  router.provide("plugin:path|resolve_directory", answering([](const Json& args) -> Answer {
    const std::string name = "plugin:path|resolve_directory";
    auto directory = text_argument(args, name, "directory");
    if (!directory) return std::unexpected(directory.error());
    const auto folder = standard_folder(*directory);
    if (!folder) return std::unexpected("unknown folder: " + *directory);
    Path resolved = *folder;
    // The optional path is joined only when it is a string; any other value is ignored without an
    // error.
    if (const auto path = args.find("path"); path != args.end() && path->is_string()) resolved /= path->get<std::string>();
    return normalized(resolved);
  }));
}

std::string updater_unavailable_text(std::string_view name) {
  return std::string(name) + " is not available: this build of QVX Velmora Cloud has no updater";
}

void provide_updater_unavailable(Router& router) {
  // Every one of these four commands answers with the same refusal, naming itself.
  for (const std::string_view command : {"check", "download", "install", "download_and_install"}) {
    std::string name = "plugin:updater|" + std::string(command);
    router.provide(name, answering([name](const Json&) -> Answer { return std::unexpected(updater_unavailable_text(name)); }));
  }
}

}  // namespace qvx::plugins
