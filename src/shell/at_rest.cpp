#include "shell/at_rest.hpp"

#include <gtk/gtk.h>

#include <array>
#include <cstring>
#include <utility>

namespace qvx::shell::at_rest {

namespace {

// How often a web process measures its own memory (WebKit reads its whole
// smaps, by default every 30 s). The page is one small local document: an
// hourly look is plenty to catch it running away.
constexpr double memory_poll_seconds = 3600;

// WebKit reads these from the environment, in this process and in the web and
// network processes it starts:
// - its system memory monitor re-reads /proc/meminfo and the cgroup files
//   every few seconds, even with the window hidden, to warn web processes of a
//   memory shortage; a page this small has nothing worth freeing for it;
// - without acceleration the DMA-BUF renderer buys nothing and costs a few MB;
// - the page's script is small and runs rarely: the interpreter serves it, and
//   the compilers' code and threads would only take memory.
constexpr std::array<std::pair<const char*, const char*>, 3> web_engine_environment{{
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"JSC_useJIT", "false"},
}};

}  // namespace

void prepare_environment() {
  for (const auto& [name, value] : web_engine_environment) g_setenv(name, value, FALSE);
}

void keep_from(GAppLaunchContext* context) {
  for (const auto& [name, value] : web_engine_environment) {
    if (const char* now = g_getenv(name); now != nullptr && std::strcmp(now, value) == 0) {
      g_app_launch_context_unsetenv(context, name);
    }
  }
}

void quiet_toolkit() {
  // WebKit draws the blinking caret of a focused field as an animation: the
  // sign-in view's e-mail field has the focus from the start, and the view
  // would redraw tens of times a second for as long as it shows. Turning the
  // blink off ("gtk-cursor-blink") makes it worse, as WebKit then redraws the
  // caret on every frame; the longest blink period keeps the caret drawn,
  // steady, and nothing redraws.
  if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr) {
    g_object_set(settings, "gtk-cursor-blink-time", G_MAXINT, nullptr);
  }
}

MemoryPressureSettingsPtr memory_pressure_settings() {
  MemoryPressureSettingsPtr settings(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_poll_interval(settings.get(), memory_poll_seconds);
  return settings;
}

}  // namespace qvx::shell::at_rest
