/*
 * Builds the GTK application window from the configured settings and icon, and hides it instead of
 * closing it. It swaps web views in, each asked for the configured size.
 */
#include "shell/main_window.hpp"

#include <cmath>

#include "platform/linux/glib_ptr.hpp"

namespace qvx::shell {

namespace {

// Wraps the static RGBA pixels without copying them, at 4 bytes per pixel, so a 32-pixel-wide row
// has a stride of 128. An empty image or a zero dimension gives no pixbuf, and the window keeps
// GTK's default icon.
GObjectPtr<GdkPixbuf> pixbuf_of(const built_in::Image& image) {
  if (image.rgba.empty() || image.width == 0 || image.height == 0) return nullptr;
  GBytes* bytes = g_bytes_new_static(image.rgba.data(), image.rgba.size());  // the pixels are static
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(image.width), static_cast<int>(image.height),
                                                         static_cast<int>(image.width * 4)));
  // The pixbuf holds its own reference to the bytes, so this one can be dropped.
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// Width and height are rounded to the nearest pixel, so 799.6 becomes 800. They serve as the
// default window size here and as the view's size request in set_view.
MainWindow::MainWindow(GtkApplication* application, const built_in::Window& settings, const built_in::Image& icon)
    : label_(settings.label),
      width_(static_cast<int>(std::lround(settings.width))),
      height_(static_cast<int>(std::lround(settings.height))) {
  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, settings.title.c_str());
  gtk_window_set_default_size(window_, width_, height_);
  gtk_window_set_resizable(window_, settings.resizable);
  gtk_window_set_position(window_, settings.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_decorated(window_, settings.decorations);
  gtk_window_set_skip_taskbar_hint(window_, settings.skip_taskbar);
  gtk_window_set_keep_above(window_, settings.always_on_top);
  gtk_window_set_deletable(window_, settings.closable);
  gtk_window_set_accept_focus(window_, settings.focus);
  if (const auto pixbuf = pixbuf_of(icon)) {
    gtk_window_set_icon(window_, pixbuf.get());
    // Also becomes the icon of windows opened later that set none of their own.
    gtk_window_set_default_icon(pixbuf.get());
  }
  // Closing only hides the window: the client lives on in the notification area.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     // Returning TRUE stops the default handler, which would destroy the window.
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);
}

void MainWindow::set_view(WebKitWebView* view) {
  // The old view is taken out first, because the window holds a single child.
  if (view_ != nullptr) gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  view_ = view;
  // The content area keeps the configured size even though the window cannot be resized.
  gtk_widget_set_size_request(GTK_WIDGET(view_), width_, height_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

void MainWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void MainWindow::show_and_focus() {
  gtk_widget_show(GTK_WIDGET(window_));
  // Presents the window with the current time rather than an event's timestamp, since the request
  // may not come from a user event.
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

}  // namespace qvx::shell
