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
  // `executable` is what the entry starts; by default the running executable,
  // or its launcher in <prefix>/bin when it is the installed one.
  Manager(std::string app_id, std::string product_name, std::filesystem::path executable);

  std::expected<bool, std::string> is_enabled() const;
  std::expected<void, std::string> enable() const;  // writes the entry atomically
  std::expected<void, std::string> disable() const;  // no entry is fine

  std::filesystem::path entry_path() const;
  std::string entry_text() const;

 private:
  std::string app_id_;
  std::string product_name_;
  std::filesystem::path executable_;
};

// The path the entry should start: the running executable, or, when it is the
// installed one (<prefix>/lib/qvx-velmora-cloud/...), <prefix>/bin/qvx-velmora-cloud
// if that resolves to it.
std::filesystem::path launch_path();

// A value for the entry's Exec key: the path as one argument, quoted and escaped
// as desktop entries want.
std::string exec_argument(std::string_view path);

// "plugin:autostart|is_enabled", "|enable" and "|disable" on the router.
void provide(plugins::Router& router, std::string app_id, std::string product_name);

}  // namespace qvx::autostart
