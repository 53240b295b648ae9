#pragma once
// The window "main": the configured title, size and icon, centred, its web view
// filling it; a close request only hides it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/built_in.hpp"

namespace qvx::shell {

class MainWindow {
 public:
  MainWindow(GtkApplication* application, const built_in::Window& settings, const built_in::Image& icon);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Puts `view` in the window in place of the one it had.
  void set_view(WebKitWebView* view);

  void show();
  void show_and_focus();

 private:
  std::string label_;
  GtkWindow* window_ = nullptr;  // owned by GTK's window list for the life of the process
  WebKitWebView* view_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace qvx::shell
