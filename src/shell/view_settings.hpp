#pragma once
// The view settings of the program's window, kept in one place so that the
// benchmark's bare window measures WebKit with exactly these.
#include <webkit2/webkit2.h>

namespace qvx::shell {

// For one small local page: no acceleration (tens of MB less in the web
// process), nothing the page does not use.
inline void apply_view_settings(WebKitWebView* view, bool write_console_to_stdout) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, write_console_to_stdout);
}

}  // namespace qvx::shell
