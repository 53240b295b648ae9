#pragma once
// A tray icon as a StatusNotifierItem on the session bus, with its menu (if any)
// exported over the dbusmenu protocol, which is how notification areas on Linux
// desktops find icons and show their menus. Each icon has a bus connection of
// its own, so it can take the usual object paths and a name of the usual form.
// Created and used on the main thread; GLib's default main context serves it.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/built_in.hpp"

namespace qvx::shell {

struct MenuEntry {
  std::string id;  // what the handler receives; empty for a separator
  std::string text;
  bool enabled = true;

  bool separator() const { return id.empty(); }
};

MenuEntry menu_item(std::string id, std::string text, bool enabled);
MenuEntry menu_separator();

struct TrayIconSettings {
  std::optional<std::string> id;  // none: a generated one, never "main"
  std::optional<std::string> title;
  std::string tooltip;
  built_in::Image image;
  bool menu_on_left_click = true;
  std::vector<MenuEntry> menu;  // empty: the icon has no menu
  std::function<void(std::string_view item_id)> on_menu_event;  // on the main thread
};

class TrayIcon {
 public:
  // With no session bus (or none that answers) there is nowhere to show the
  // icon: it is made all the same and stays unseen. A bus that refuses the
  // icon's objects is an error.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(TrayIconSettings settings);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  struct Exported;  // the bus side: connection, objects, name; internal

 private:
  explicit TrayIcon(std::unique_ptr<Exported> exported);
  std::unique_ptr<Exported> exported_;
};

}  // namespace qvx::shell
