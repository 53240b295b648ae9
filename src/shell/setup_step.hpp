#pragma once
// The set-up step that runs once when the window exists: start at login, then
// the tray's menu icon. Also the declared tray icon the shell shows before it.
// Both run on the main thread (GTK must be initialised).
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "core/built_in.hpp"
#include "core/commands.hpp"
#include "core/task_pool.hpp"

namespace qvx::shell {

// What the shell lends to the set-up step and the tray menu handler. The
// references must outlive the returned SetupResult.
struct ShellHooks {
  // Shows "main" and gives it the focus; does nothing when it does not exist. Main thread.
  std::function<void()> show_main_window;
  // Ends the process with this code at once, even while a sync pass runs: it
  // must not wait for engine threads or queued tasks.
  std::function<void(int code)> exit;
  // For the tray's folder, pause and resume tasks, which run on `tasks`.
  App& app;
  commands::AppState& state;
  TaskPool& tasks;
  const built_in::Config& config;
};

class TrayIcon;

// Owns the tray icons it was made with; keep it alive until the process ends.
class SetupResult {
 public:
  explicit SetupResult(std::unique_ptr<TrayIcon> icon);
  ~SetupResult();
  SetupResult(const SetupResult&) = delete;
  SetupResult& operator=(const SetupResult&) = delete;

 private:
  std::unique_ptr<TrayIcon> icon_;
};

// Start at login (outcomes go to the activity log only), then the menu icon with
// the tray menu. An error here is fatal: the shell reports it and exits.
std::expected<std::unique_ptr<SetupResult>, std::string> run_setup_step(ShellHooks hooks);

// The declared "main" tray icon of the configuration: its tooltip, no menu and
// no handler. Created while the shell is built, before the set-up step.
std::expected<std::unique_ptr<SetupResult>, std::string> create_declared_tray_icon(const built_in::Config& config);

}  // namespace qvx::shell
