// qvx_bench_minimal_window: the yardstick for the desktop program's figures. A
// bare GTK 3 window of the program's size holding one WebKitGTK view with the
// view settings the program uses, showing one small inline page; nothing else
// (no bridge, no tray, no single-instance guard, no tuning of WebKit's own
// processes). Like the program's window, closing it only hides it.
//
// The probe finds it by its class and sees it ready when the white button of
// its page is drawn at the same spot as the program's "Sign In" button.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/view_settings.hpp"

namespace {

constexpr char page[] = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>minimal</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { background: #1a3a2a; color: #fff; font-family: sans-serif; }
  h1 { margin: 0; padding: 180px 28px 0; font-size: 24px; font-weight: 500; }
  button { position: absolute; left: 58px; top: 424px; width: 264px; height: 40px; border: none;
           border-radius: 8px; background: #1a3a2a; color: #1a3a2a; }
  button.ready { background: #fff; }
</style></head>
<body><h1>Minimal window</h1><button id="b">Ready</button>
<script>document.getElementById('b').className = 'ready';</script>
</body></html>)";

}  // namespace

int main() {
  g_set_prgname("qvx-bench-minimal-window");
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  gdk_set_program_class("qvx-bench-minimal-window");

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(context, TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 560);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  qvx::shell::apply_view_settings(view, false);
  gtk_widget_set_size_request(GTK_WIDGET(view), 380, 560);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, page, "about:blank");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
