/*
 * Registers the page-facing "plugin:" handlers on the router: event subscription and emission
 * through the page bridge, message and file dialogs, openers for addresses and paths, process exit
 * and restart, and read-only queries of the one main window and its web view. Handlers read their
 * arguments from a JSON object and report a missing or mistyped argument through the reply with
 * text from argument_text. Some answer at once, others later from a dialog or launcher callback.
 * Window and web view handlers look the window up on every call, so they fail with an error rather
 * than crash when none exists.
 */
#include "shell/shell_services.hpp"

#include <filesystem>

#include "core/access.hpp"
#include "shell/dialogs.hpp"

namespace qvx::shell {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using plugins::Answer;
using plugins::Reply;

// For example ("plugin:shell|open", "path", "a string") gives "Command plugin:shell|open needs the
// argument path as a string".
std::string argument_text(std::string_view command, std::string_view key, std::string_view expected) {
  return "Command " + std::string(command) + " needs the argument " + std::string(key) + " as " + std::string(expected);
}

std::optional<std::string> text_of(const Json& args, std::string_view key) {
  const auto found = args.find(key);
  // A missing key and a non-string value both give nothing; an empty string counts as present.
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Answer opened(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  // Success answers the page with JSON null.
  return nullptr;
}

// Answers once the handler has been started (or could not be).
void open_and_reply(const std::string& target, Reply reply) {
  // The reply is moved into the callback and called once the launch has been tried.
  dialogs::open_with_default(target, [reply = std::move(reply)](std::expected<void, std::string> outcome) {
    reply(opened(std::move(outcome)));
  });
}

Ordered size_json(int width, int height) { return {{"width", width}, {"height", height}}; }
Ordered position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

Ordered monitor_json(GdkMonitor* monitor) {
  // A null monitor answers JSON null, not an error.
  if (monitor == nullptr) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // GDK gives the geometry in logical units; multiplying by the scale gives physical pixels, e.g.
  // 1920x1080 at scale 2 becomes 3840x2160; a monitor without a model gets a null name.
  return {{"name", model != nullptr ? Ordered(model) : Ordered(nullptr)},
          {"size", size_json(area.width * scale, area.height * scale)},
          {"position", position_json(area.x * scale, area.y * scale)},
          {"scaleFactor", scale}};
}

dialogs::FileChoice file_choice(const Json& args, bool save) {
  // A missing or non-object "options" leaves every choice at its default.
  const Json options = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  dialogs::FileChoice choice;
  choice.save = save;
  choice.directory = options.value("directory", false);
  choice.multiple = options.value("multiple", false);
  // Without a title the dialog is called "Save" or "Open" depending on the mode.
  choice.title = options.value("title", std::string(save ? "Save" : "Open"));
  if (const auto path = text_of(options, "defaultPath")) choice.default_path = *path;
  if (const auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
    for (const auto& filter : *filters) {
      // Non-object filters are skipped, non-string extensions are dropped and a filter without a
      // name gets an empty one.
      if (!filter.is_object()) continue;
      std::vector<std::string> extensions;
      for (const auto& extension : filter.value("extensions", Json::array())) {
        if (extension.is_string()) extensions.push_back(extension.get<std::string>());
      }
      choice.filters.emplace_back(filter.value("name", std::string()), std::move(extensions));
    }
  }
  return choice;
}

// The event name and the listener's number that listen and unlisten both take.
struct Listener {
  std::string event;
  std::int64_t id;
};
// listen names the number "handler" and unlisten names it "eventId"; id_key picks which, and an
// error message names that key.
std::expected<Listener, std::string> listener_of(const Json& args, std::string_view command, std::string_view id_key) {
  const auto event = text_of(args, "event");
  if (!event) return std::unexpected(argument_text(command, "event", "a string"));
  const auto id = args.find(id_key);
  if (id == args.end() || !id->is_number_integer()) return std::unexpected(argument_text(command, id_key, "an integer"));
  return Listener{*event, id->get<std::int64_t>()};
}

void provide_events(plugins::Router& router, Application& application) {
  PageBridge& bridge = application.bridge();
  router.provide("plugin:event|listen", [&bridge](const Json& args, Reply reply) {
    const auto target = listener_of(args, "plugin:event|listen", "handler");
    if (!target) return reply(std::unexpected(target.error()));
    bridge.listen(target->event, target->id);
    // The page gets its own handler number back, which it later passes to unlisten as eventId.
    reply(Ordered(target->id));
  });
  router.provide("plugin:event|unlisten", [&bridge](const Json& args, Reply reply) {
    const auto target = listener_of(args, "plugin:event|unlisten", "eventId");
    if (!target) return reply(std::unexpected(target.error()));
    bridge.unlisten(target->event, target->id);
    reply(nullptr);
  });
  // A factory, so emit and emit_to share one body while each error message names its own command.
  const auto emit = [&bridge](std::string command) {
    return [&bridge, command](const Json& args, Reply reply) {
      const auto event = text_of(args, "event");
      if (!event) return reply(std::unexpected(argument_text(command, "event", "a string")));
      // The page's one window is every target there is.
      bridge.emit(*event, Ordered(args.value("payload", Json())));
      reply(nullptr);
    };
  };
  router.provide("plugin:event|emit", emit("plugin:event|emit"));
  router.provide("plugin:event|emit_to", emit("plugin:event|emit_to"));
}

void provide_dialogs(plugins::Router& router, Application& application) {
  router.provide("plugin:dialog|message", [&application](const Json& args, Reply reply) {
    const auto message = text_of(args, "message");
    if (!message) return reply(std::unexpected(argument_text("plugin:dialog|message", "message", "a string")));
    const std::string title = text_of(args, "title").value_or(application.config().product_name);
    const std::string buttons = text_of(args, "buttons").value_or("Ok");
    GtkWindow* parent = application.main_window() ? application.main_window()->window() : nullptr;
    // "Ok" is also the default when no buttons are given.
    if (buttons == "Ok") {
      // The page goes on at once; the box stays until the user closes it.
      dialogs::message_box(parent, title, *message, dialogs::Buttons::ok, [](bool) {});
      return reply(nullptr);
    }
    // Any other value than "YesNo", even an unknown one, gets OK and Cancel; the page waits for
    // the user's choice as a boolean.
    const auto kind = buttons == "YesNo" ? dialogs::Buttons::yes_no : dialogs::Buttons::ok_cancel;
    dialogs::message_box(parent, title, *message, kind, [reply](bool yes) { reply(Ordered(yes)); });
  });
  const auto chooser = [&application](bool save) {
    return [&application, save](const Json& args, Reply reply) {
      GtkWindow* parent = application.main_window() ? application.main_window()->window() : nullptr;
      // Whatever JSON the dialog reports is passed to the page unchanged.
      dialogs::choose_files(parent, file_choice(args, save), [reply](Json chosen) { reply(Ordered(chosen)); });
    };
  };
  router.provide("plugin:dialog|open", chooser(false));
  router.provide("plugin:dialog|save", chooser(true));
}

void provide_openers(plugins::Router& router) {
  router.provide("plugin:opener|open_url", [&router](const Json& args, Reply reply) {
    const auto url = text_of(args, "url");
    if (!url) return reply(std::unexpected(argument_text("plugin:opener|open_url", "url", "a string")));
    // The address is checked against the router's access rules before opening; a refusal answers
    // with the rule's own error text.
    if (auto allowed = access::check_open_url(router.rules(), *url); !allowed) return reply(std::unexpected(allowed.error()));
    open_and_reply(*url, std::move(reply));
  });
  router.provide("plugin:opener|reveal_item_in_dir", [](const Json& args, Reply reply) {
    const auto path = text_of(args, "path");
    if (!path) return reply(std::unexpected(argument_text("plugin:opener|reveal_item_in_dir", "path", "a string")));
    std::error_code error;
    // A relative path is resolved against the process's working directory; a failure to resolve
    // and a missing path give the same message.
    const auto absolute = std::filesystem::absolute(*path, error);
    if (error || !std::filesystem::exists(absolute, error)) return reply(std::unexpected("path does not exist: " + *path));
    // The folder that holds the item, in the user's file manager.
    open_and_reply(absolute.parent_path().string(), std::move(reply));
  });
  router.provide("plugin:shell|open", [](const Json& args, Reply reply) {
    const auto path = text_of(args, "path");
    if (!path) return reply(std::unexpected(argument_text("plugin:shell|open", "path", "a string")));
    // Only the addresses the shell's own page script hands over: web, mail, telephone.
    const bool allowed = path->starts_with("http://") || path->starts_with("https://") ||
                         path->starts_with("mailto:") || path->starts_with("tel:");
    if (!allowed) return reply(std::unexpected("Not allowed to open path " + *path));
    open_and_reply(*path, std::move(reply));
  });
}

void provide_process(plugins::Router& router, Application& application) {
  router.provide("plugin:process|exit", [](const Json& args, Reply reply) {
    const auto code = args.find("code");
    // An absent code means 0; only a present non-integer code is answered, with an argument error.
    if (code != args.end() && !code->is_number_integer()) {
      return reply(std::unexpected(argument_text("plugin:process|exit", "code", "an integer")));
    }
    end_process(code == args.end() ? 0 : code->get<int>());
  });
  router.provide("plugin:process|restart", [&application](const Json&, Reply reply) {
    reply(opened(application.restart()));  // answers only when the restart failed
  });
}

// Queries of the one window; physical pixels, as the page's window interface counts them.
void provide_window_queries(plugins::Router& router, Application& application) {
  using Query = std::function<Answer(MainWindow&)>;
  // Registers "plugin:window|" plus the command, answering "window not found" while there is no
  // main window.
  const auto query = [&router, &application](std::string command, Query answer) {
    router.provide("plugin:window|" + command, [&application, answer = std::move(answer)](const Json&, Reply reply) {
      MainWindow* window = application.main_window();
      if (window == nullptr) return reply(std::unexpected(std::string("window not found")));
      reply(answer(*window));
    });
  };
  const auto gtk = [](MainWindow& window) { return window.window(); };
  const auto scale = [gtk](MainWindow& window) { return gtk_widget_get_scale_factor(GTK_WIDGET(gtk(window))); };
  const auto state_has = [gtk](MainWindow& window, GdkWindowState flag) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(gtk(window)));
    // A window that is not realised has no surface, and every state flag reads false.
    return surface != nullptr && (gdk_window_get_state(surface) & flag) != 0;
  };
  // Falls back to the primary monitor while the window has no surface.
  const auto monitor = [gtk](MainWindow& window) -> GdkMonitor* {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(gtk(window)));
    GdkDisplay* display = gdk_display_get_default();
    return surface != nullptr ? gdk_display_get_monitor_at_window(display, surface) : gdk_display_get_primary_monitor(display);
  };

  query("title", [gtk](MainWindow& w) -> Answer { return gtk_window_get_title(gtk(w)); });
  query("is_visible", [gtk](MainWindow& w) -> Answer { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(gtk(w)))); });
  query("is_focused", [gtk](MainWindow& w) -> Answer { return static_cast<bool>(gtk_window_is_active(gtk(w))); });
  query("is_resizable", [gtk](MainWindow& w) -> Answer { return static_cast<bool>(gtk_window_get_resizable(gtk(w))); });
  query("is_maximizable", [gtk](MainWindow& w) -> Answer { return static_cast<bool>(gtk_window_get_resizable(gtk(w))); });
  query("is_minimizable", [](MainWindow&) -> Answer { return true; });
  query("is_closable", [gtk](MainWindow& w) -> Answer { return static_cast<bool>(gtk_window_get_deletable(gtk(w))); });
  query("is_decorated", [gtk](MainWindow& w) -> Answer { return static_cast<bool>(gtk_window_get_decorated(gtk(w))); });
  query("is_enabled", [gtk](MainWindow& w) -> Answer { return static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(gtk(w)))); });
  query("is_always_on_top", [state_has](MainWindow& w) -> Answer { return state_has(w, GDK_WINDOW_STATE_ABOVE); });
  query("is_fullscreen", [state_has](MainWindow& w) -> Answer { return state_has(w, GDK_WINDOW_STATE_FULLSCREEN); });
  query("is_maximized", [state_has](MainWindow& w) -> Answer { return state_has(w, GDK_WINDOW_STATE_MAXIMIZED); });
  query("is_minimized", [state_has](MainWindow& w) -> Answer { return state_has(w, GDK_WINDOW_STATE_ICONIFIED); });
  query("scale_factor", [scale](MainWindow& w) -> Answer { return scale(w); });
  // The web view's allocation in logical units times the scale: 800x600 at scale 2 gives
  // 1600x1200.
  query("inner_size", [scale](MainWindow& w) -> Answer {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(w.view()), &area);
    return size_json(area.width * scale(w), area.height * scale(w));
  });
  query("outer_size", [gtk, scale](MainWindow& w) -> Answer {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(gtk(w)));
    // A window not yet realised reports a 0x0 frame.
    if (surface == nullptr) return size_json(0, 0);
    GdkRectangle frame;
    gdk_window_get_frame_extents(surface, &frame);
    return size_json(frame.width * scale(w), frame.height * scale(w));
  });
  query("inner_position", [gtk, scale](MainWindow& w) -> Answer {
    int x = 0, y = 0;
    // The origin of the window's client area; without a surface it stays at 0,0.
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(gtk(w)))) gdk_window_get_origin(surface, &x, &y);
    return position_json(x * scale(w), y * scale(w));
  });
  query("outer_position", [gtk, scale](MainWindow& w) -> Answer {
    // Zero-initialised so a window without a surface answers 0,0.
    GdkRectangle frame{};
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(gtk(w)))) gdk_window_get_frame_extents(surface, &frame);
    return position_json(frame.x * scale(w), frame.y * scale(w));
  });
  query("current_monitor", [monitor](MainWindow& w) -> Answer { return monitor_json(monitor(w)); });
  query("primary_monitor", [](MainWindow&) -> Answer { return monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default())); });
  query("available_monitors", [](MainWindow&) -> Answer {
    GdkDisplay* display = gdk_display_get_default();
    Ordered monitors = Ordered::array();
    // Monitors are listed in the display's own index order.
    for (int k = 0; k < gdk_display_get_n_monitors(display); ++k) monitors.push_back(monitor_json(gdk_display_get_monitor(display, k)));
    return monitors;
  });
  router.provide("plugin:window|monitor_from_point", [](const Json& args, Reply reply) {
    // Registered directly rather than through query, so it answers even when there is no window;
    // both coordinates must be numbers.
    if (!args.value("x", Json()).is_number() || !args.value("y", Json()).is_number()) {
      return reply(std::unexpected(argument_text("plugin:window|monitor_from_point", "x, y", "numbers")));
    }
    GdkDisplay* display = gdk_display_get_default();
    reply(monitor_json(gdk_display_get_monitor_at_point(display, args["x"].get<int>(), args["y"].get<int>())));
  });
  query("cursor_position", [scale](MainWindow& w) -> Answer {
    GdkDisplay* display = gdk_display_get_default();
    int x = 0, y = 0;
    // The pointer's screen position is multiplied by the main window's scale, not by that of the
    // monitor under the pointer.
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
    return position_json(x * scale(w), y * scale(w));
  });
  query("theme", [](MainWindow&) -> Answer {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    // Only the prefer-dark setting is read; anything else reports "light".
    return dark ? "dark" : "light";
  });
  // The list always holds the one window's label.
  query("get_all_windows", [](MainWindow& w) -> Answer { return Ordered::array({w.label()}); });
  query("internal_toggle_maximize", [gtk](MainWindow& w) -> Answer {
    // A window that cannot be resized is not maximized either.
    if (!gtk_window_get_resizable(gtk(w))) return nullptr;
    if (gtk_window_is_maximized(gtk(w))) gtk_window_unmaximize(gtk(w));
    else gtk_window_maximize(gtk(w));
    return nullptr;
  });
  // Names of the window's scene and activity on systems that have them; this one has neither.
  query("activity_name", [](MainWindow&) -> Answer { return nullptr; });
  query("scene_identifier", [](MainWindow&) -> Answer { return nullptr; });

  // Same as query but under "plugin:webview|", with its own error text.
  const auto webview = [&router, &application](std::string command, Query answer) {
    router.provide("plugin:webview|" + command, [&application, answer = std::move(answer)](const Json&, Reply reply) {
      MainWindow* window = application.main_window();
      if (window == nullptr) return reply(std::unexpected(std::string("webview not found")));
      reply(answer(*window));
    });
  };
  webview("get_all_webviews", [](MainWindow& w) -> Answer {
    return Ordered::array({Ordered{{"label", w.label()}, {"windowLabel", w.label()}}});
  });
  // Always 0,0.
  webview("webview_position", [](MainWindow&) -> Answer { return position_json(0, 0); });
  webview("webview_size", [scale](MainWindow& w) -> Answer {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(w.view()), &area);
    return size_json(area.width * scale(w), area.height * scale(w));
  });
  webview("internal_toggle_devtools", [](MainWindow&) -> Answer {
    return std::unexpected(std::string("the developer tools are not part of QVX Velmora Cloud"));
  });
}

}  // namespace

// Must run after the Application is built: the handlers keep references to it, to its bridge and
// to the router.
void provide_shell_services(plugins::Router& router, Application& application) {
  provide_events(router, application);
  provide_dialogs(router, application);
  provide_openers(router);
  provide_process(router, application);
  provide_window_queries(router, application);
}

}  // namespace qvx::shell
