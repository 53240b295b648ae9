#pragma once
// Start at login: an XDG autostart entry "<app id>.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) that starts this
// executable without arguments.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/plugin_router.hpp"

namespace qvx::autostart {

class Manager {
 public:
  // `executable` is the absolute path the entry starts (see launch_path).
  Manager(std::string app_id, std::string product_name, std::filesystem::path executable);

  // Whether the entry is there; an error when the folder cannot be looked into.
  std::expected<bool, std::string> is_enabled() const;
  // Writes the entry atomically, creating the folder when it is missing.
  std::expected<void, std::string> enable() const;
  // Removes the entry; no entry is fine.
  std::expected<void, std::string> disable() const;

  // Where the entry lives; an error when the system names no home.
  std::expected<std::filesystem::path, std::string> entry_path() const;
  // The whole entry, or an error when the executable's path cannot be written in one.
  std::expected<std::string, std::string> entry_text() const;

 private:
  std::string app_id_;
  std::string product_name_;
  std::filesystem::path executable_;
};

// What the entry starts for this executable (absolute, symbolic links resolved):
// the executable itself, or, when it is the installed one in
// <prefix>/lib/qvx-velmora-cloud/, the launcher <prefix>/bin/qvx-velmora-cloud
// if that resolves to it.
std::filesystem::path launch_path_for(const std::filesystem::path& executable);
// launch_path_for the running executable.
std::filesystem::path launch_path();

// The path as the one argument of an Exec value: quoted when it holds a reserved
// character, escaped as desktop entries want. None when it is not valid UTF-8.
std::expected<std::string, std::string> exec_value(std::string_view path);

// "plugin:autostart|is_enabled" (answers true or false), "|enable" and "|disable"
// (answer null) on the router, for the running executable.
void provide(plugins::Router& router, std::string app_id, std::string product_name);

}  // namespace qvx::autostart
