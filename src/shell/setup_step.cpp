/*
 * Runs the shell's one-time set-up and builds its tray icons. run_setup_step first applies the
 * start-at-login setting, logging every outcome without failing, then creates a tray icon whose
 * menu items call back into the ShellHooks; create_declared_tray_icon builds the configuration's
 * icon with no menu. Either way the TrayIcon ends up owned by a SetupResult, so the icon lives
 * exactly as long as that object. Menu actions that open the folder or change the sync state are
 * posted to the task pool instead of running inside the menu callback.
 */
#include "shell/setup_step.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "core/autostart.hpp"
#include "core/config.hpp"
#include "core/folder.hpp"
#include "core/log.hpp"
#include "core/rclone_manager.hpp"
#include "shell/tray.hpp"

namespace qvx::shell {

SetupResult::SetupResult(std::unique_ptr<TrayIcon> icon) : icon_(std::move(icon)) {}

// Defined here, where TrayIcon is a complete type, because the header only declares it and
// unique_ptr needs the full type to delete it.
SetupResult::~SetupResult() = default;

namespace {

// Only ever adds the entry: with the setting off, an entry the user made stays.
void apply_start_at_login(const config::Settings& settings, const autostart::Manager& manager) {
  if (!settings.autostart_enabled) return;
  const auto enabled = manager.is_enabled();
  // When the current state cannot be read, enabling is not attempted at all.
  if (!enabled) {
    log::append("autostart is_enabled check failed: " + enabled.error());
    return;
  }
  // Already enabled: nothing is written again.
  if (*enabled) return;
  if (auto done = manager.enable()) {
    log::append("autostart enabled");
  } else {
    log::append("autostart enable failed: " + done.error());
  }
}

void handle_menu_event(const ShellHooks& hooks, std::string_view item_id) {
  if (item_id == "open") {
    hooks.show_main_window();
  } else if (item_id == "folder") {
    // Runs on the task pool; the result of opening is discarded, so a failure here leaves no
    // trace.
    hooks.tasks.post([&app = hooks.app] { (void)folder::open_sync_folder(app); });
  } else if (item_id == "pause") {
    hooks.tasks.post([&state = hooks.state] { rclone_manager::pause_sync(state); });
  } else if (item_id == "resume") {
    hooks.tasks.post([&state = hooks.state] { rclone_manager::resume_sync(state); });
  } else if (item_id == "quit") {
    // Exits at once with code 0; queued tasks are not waited for.
    hooks.exit(0);
  }
  // "status", "settings", "logout" and anything else: nothing.
}

std::vector<MenuEntry> tray_menu() {
  const auto open = menu_item("open", "Open QVX Velmora Cloud", true);
  const auto folder = menu_item("folder", "Open QVX Cloud Folder", true);
  const auto status = menu_item("status", "Sync Status: Starting\u2026", false);
  const auto pause = menu_item("pause", "Pause Sync", true);
  const auto resume = menu_item("resume", "Resume Sync", true);
  const auto settings = menu_item("settings", "Settings", true);
  const auto logout = menu_item("logout", "Logout", true);
  const auto quit = menu_item("quit", "Quit", true);
  const auto separator = menu_separator();
  // The one separator value is reused four times; the disabled status line comes first.
  return {status, separator, open, folder, separator, pause, resume, separator, settings, logout, separator, quit};
}

}  // namespace

std::expected<std::unique_ptr<SetupResult>, std::string> run_setup_step(ShellHooks hooks) {
  const auto& config = hooks.config;
  const auto settings = config::Settings::load();
  apply_start_at_login(settings, autostart::Manager(config.identifier, config.product_name, autostart::launch_path()));

  // Checked before creating anything, so an empty icon image fails without a tray icon.
  if (config.window_icon.rgba.empty()) return std::unexpected(std::string("the window icon is missing"));
  auto icon = TrayIcon::create(TrayIconSettings{
      .id = std::nullopt,
      .title = std::nullopt,
      .tooltip = config.product_name,
      .image = config.window_icon,
      .menu = tray_menu(),
      .on_menu_event = [hooks](std::string_view item_id) { handle_menu_event(hooks, item_id); },
  });
  if (!icon) return std::unexpected(icon.error());
  return std::make_unique<SetupResult>(std::move(*icon));
}

std::expected<std::unique_ptr<SetupResult>, std::string> create_declared_tray_icon(const built_in::Config& config) {
  // No declared icon is not an error: the result owns a null icon.
  if (!config.app.tray_icon) return std::make_unique<SetupResult>(nullptr);
  const auto& declared = *config.app.tray_icon;
  auto icon = TrayIcon::create(TrayIconSettings{
      .id = declared.id.empty() ? std::string("main") : declared.id,
      .title = declared.title,
      .tooltip = declared.tooltip.value_or(""),
      .image = config.tray_icon,
      .menu_on_left_click = declared.menu_on_left_click,
      .menu = {},
      .on_menu_event = {},
  });
  if (!icon) return std::unexpected(icon.error());
  return std::make_unique<SetupResult>(std::move(*icon));
}

}  // namespace qvx::shell
