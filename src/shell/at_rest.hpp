#pragma once
// The client spends nearly all its life with its window hidden or showing a
// still view. These settings keep GTK and WebKit from waking it then, without
// changing anything the page shows.
#include <webkit2/webkit2.h>

#include <memory>

namespace qvx::shell::at_rest {

// Before any thread starts: WebKit reads these from the environment once, and
// its web and network processes inherit them. A value the user set wins.
void prepare_environment();

// Those settings are for our own WebKit only: a program started for the user
// (a browser, a file manager) through `context` gets the user's environment.
void keep_from(GAppLaunchContext* context);

// After GTK's start and before the first view exists.
void quiet_toolkit();

struct MemoryPressureSettingsFree {
  void operator()(WebKitMemoryPressureSettings* settings) const { webkit_memory_pressure_settings_free(settings); }
};
using MemoryPressureSettingsPtr = std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree>;

// For the web processes (a property of the web context) and the network
// process (taken only before the first website data manager exists).
MemoryPressureSettingsPtr memory_pressure_settings();

}  // namespace qvx::shell::at_rest
