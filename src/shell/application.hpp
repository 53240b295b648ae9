#pragma once
// The desktop program around the page: GTK, the single-instance guard on the
// session bus, the window "main" with its view and bridge, the set-up step.
#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/built_in.hpp"
#include "core/commands.hpp"
#include "core/plugin_router.hpp"
#include "core/task_pool.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "shell/main_window.hpp"
#include "shell/page_bridge.hpp"
#include "shell/setup_step.hpp"
#include "shell/web_view.hpp"

namespace qvx::shell {

// Ends the process at once with `code`: no destructor runs and no thread is
// waited for, so a sync pass under way does not hold up the exit.
[[noreturn]] void end_process(int code);

struct Parts {
  const built_in::Config& config;
  App& app;
  commands::AppState& state;
  commands::Dispatcher& dispatcher;
  plugins::Router& router;
  TaskPool& tasks;
};

class Application {
 public:
  explicit Application(Parts parts);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  enum class Role { primary, handed_over };
  // Opens the display, creates the declared tray icon, the web content and the
  // guard. A second start hands over to the running one and answers handed_over.
  std::expected<Role, std::string> build();

  // The event loop; the window and the set-up step come when it is ready.
  // Answers the exit code when the loop ends.
  int run();

  // A fresh process of this executable, with the guard released first so that
  // the new one becomes the running instance; this one then ends. When the new
  // process cannot start, this one takes the guard back and answers why.
  std::expected<void, std::string> restart();

  MainWindow* main_window() { return window_.get(); }
  PageBridge& bridge() { return bridge_; }
  const built_in::Config& config() const { return parts_.config; }

 private:
  void activate();
  void create_main_window();
  void accept_automation(WebKitAutomationSession* session);
  WebKitWebView* automation_view();

  Parts parts_;
  PageBridge bridge_;
  GObjectPtr<GtkApplication> application_;
  std::optional<WebContent> content_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<SetupResult> declared_tray_;
  std::unique_ptr<SetupResult> setup_;
  bool guarded_ = true;
};

}  // namespace qvx::shell
