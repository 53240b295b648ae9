#include "shell/application.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/text.hpp"
#include "core/page_origin.hpp"

namespace qvx::shell {

namespace {

#ifdef QVX_TEST_BUILD
// A build made for tests lets WebKit's WebDriver drive the window.
constexpr bool allow_automation = true;
#else
constexpr bool allow_automation = false;
#endif

std::string error_text(GError* error) { return error != nullptr ? std::string(error->message) : std::string("unknown error"); }

}  // namespace

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

Application::Application(Parts parts) : parts_(parts), bridge_(parts.dispatcher, parts.router) {}

std::expected<Application::Role, std::string> Application::build() {
  const auto& config = parts_.config;
  // The program's name is its application id, so the window's class (WM_CLASS)
  // matches the desktop entry that the packages install.
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  gdk_set_program_class(config.identifier.c_str());  // after GTK's own start, which sets a capitalised one

  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    if (!bus) {
      std::cerr << "QVX Velmora Cloud: no session bus (" << error_text(error.get())
                << "): running without the single-instance guard" << std::endl;
      flags = G_APPLICATION_NON_UNIQUE;
      guarded_ = false;
    }
  }
  if (!g_application_id_is_valid(config.identifier.c_str())) {
    return std::unexpected("invalid application id \"" + config.identifier + "\"");
  }
  application_.reset(gtk_application_new(config.identifier.c_str(), flags));
  g_signal_connect(application_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<Application*>(self)->activate();
                   }),
                   this);

  GError* raw = nullptr;
  const bool registered = g_application_register(G_APPLICATION(application_.get()), nullptr, &raw);
  GErrorPtr error(raw);
  if (!registered) return std::unexpected(error_text(error.get()));
  if (g_application_get_is_remote(G_APPLICATION(application_.get()))) {
    // The running instance shows its window; this start ends here once the
    // request has left (running a remote application activates it and flushes).
    g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
    return Role::handed_over;
  }

  auto declared = create_declared_tray_icon(config);
  if (!declared) return std::unexpected(declared.error());
  declared_tray_ = std::move(*declared);

  auto content = WebContent::create(config, allow_automation);
  if (!content) return std::unexpected(content.error());
  content_.emplace(std::move(*content));
  if constexpr (allow_automation) {
    g_signal_connect(content_->context(), "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       static_cast<Application*>(self)->accept_automation(session);
                     }),
                     this);
  }
  return Role::primary;
}

int Application::run() {
  // The client lives on with its window hidden; only an exit ends it.
  g_application_hold(G_APPLICATION(application_.get()));
  return g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
}

void Application::activate() {
  if (window_) {
    // Another start was handed over: bring the window forward, also when hidden.
    window_->show_and_focus();
    return;
  }
  create_main_window();
  auto setup = run_setup_step(ShellHooks{
      .show_main_window = [this] { window_->show_and_focus(); },
      .exit = [](int code) { end_process(code); },
      .app = parts_.app,
      .state = parts_.state,
      .tasks = parts_.tasks,
      .config = parts_.config,
  });
  if (!setup) {
    std::cerr << "error while running QVX Velmora Cloud: the set-up step failed: " << setup.error() << std::endl;
    end_process(101);
  }
  setup_ = std::move(*setup);
}

void Application::create_main_window() {
  const auto& config = parts_.config;
  const auto& settings = config.app.windows.front();
  window_ = std::make_unique<MainWindow>(application_.get(), settings, config.window_icon);
  window_->set_view(content_->new_view(bridge_, false));
  content_->load_page(window_->view(), settings.url);
  if (settings.visible) window_->show_and_focus();
}

void Application::accept_automation(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, parts_.config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<Application*>(self)->automation_view();
                   }),
                   this);
}

// The driver gets the window's own view, made anew under its control with the page loaded afresh.
WebKitWebView* Application::automation_view() {
  if (!window_) create_main_window();
  WebKitWebView* view = content_->new_view(bridge_, true);
  window_->set_view(view);
  content_->load_page(view, parts_.config.app.windows.front().url);
  return view;
}

namespace {

// The bus daemon's words for a name request: never wait in a queue; the name
// is now ours, or was ours already.
constexpr guint32 do_not_queue = 4;
constexpr guint32 primary_owner = 1, already_owner = 4;

// One call to the bus daemon about the application id: "ReleaseName" or
// "RequestName" (which never queues: the name is ours at once or not at all).
std::expected<guint32, std::string> call_bus_about_name(GDBusConnection* bus, const char* method, const std::string& name) {
  GVariant* parameters = std::string_view(method) == "RequestName"
                             ? g_variant_new("(su)", name.c_str(), do_not_queue)
                             : g_variant_new("(s)", name.c_str());
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  GErrorPtr error(raw);
  if (reply == nullptr) return std::unexpected(error_text(error.get()));
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code;
}

}  // namespace

std::expected<void, std::string> Application::restart() {
  std::error_code failed;
  std::string executable = std::filesystem::read_symlink("/proc/self/exe", failed).string();
  if (failed) return std::unexpected(text::os_error_text(failed.value()));
  // An update may have replaced the file this process runs from.
  if (constexpr std::string_view gone = " (deleted)"; executable.ends_with(gone)) executable.resize(executable.size() - gone.size());

  GDBusConnection* bus = guarded_ ? g_application_get_dbus_connection(G_APPLICATION(application_.get())) : nullptr;
  if (bus != nullptr) {
    if (auto released = call_bus_about_name(bus, "ReleaseName", parts_.config.identifier); !released) {
      return std::unexpected("cannot release the single-instance guard: " + released.error());
    }
  }
  gchar* argv[] = {executable.data(), nullptr};
  GError* raw = nullptr;
  const bool spawned = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &raw);
  GErrorPtr error(raw);
  if (spawned) end_process(0);

  std::string why = error_text(error.get());
  // This process runs on: it must stay the one running instance, so that the
  // next start hands over to it instead of running beside it.
  if (bus != nullptr) {
    const auto taken = call_bus_about_name(bus, "RequestName", parts_.config.identifier);
    if (!taken || (*taken != primary_owner && *taken != already_owner)) {
      const std::string reason = taken ? "another start holds it" : taken.error();
      std::cerr << "QVX Velmora Cloud: the single-instance guard could not be taken back (" << reason
                << "): running without it" << std::endl;
      guarded_ = false;
    }
  }
  return std::unexpected(std::move(why));
}

}  // namespace qvx::shell
