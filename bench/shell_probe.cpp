// qvx_shell_probe PROGRAM [CLASS]: starts PROGRAM and prints, as JSON, how long
// it took from exec until its window of 380 x 560 (of the window class CLASS,
// the program's own by default) was shown and until it showed the sign-in
// button drawn white (the page's start-up calls are done and drawn), and the
// program's pid. Polls the X server directly every few milliseconds, so the
// figure is not the cost of the tools that look.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr char default_class[] = "com.qvxvelmora.cloud";

// Windows come and go while the probe looks (GTK's own, the page's popups): a
// request about one that is gone answers an error, which must not end the probe
// as Xlib's default handler would. Every request's own answer says it failed.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Window find_window(Display* display, Window parent, const char* app_class) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned k = 0; k < count && found == 0; ++k) {
    XClassHint hint{};
    if (XGetClassHint(display, children[k], &hint) != 0) {
      XWindowAttributes attributes;
      const bool ours = hint.res_class != nullptr && std::strcmp(hint.res_class, app_class) == 0;
      if (ours && XGetWindowAttributes(display, children[k], &attributes) != 0 && attributes.width == 380 &&
          attributes.height == 560 && attributes.map_state == IsViewable) {
        found = children[k];
      }
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool still_viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

bool button_white(Display* display, Window window) {
  XImage* image = XGetImage(display, window, 100, 442, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  const auto channel = [pixel](int shift) { return (pixel >> shift) & 0xff; };
  return channel(16) > 240 && channel(8) > 240 && channel(0) > 240;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: qvx_shell_probe PROGRAM [CLASS]\n");
    return 2;
  }
  const char* app_class = argc == 3 ? argv[2] : default_class;
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "qvx_shell_probe: cannot open the display\n");
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  char* child_argv[] = {argv[1], nullptr};
  // The program's output must not hold the probe's own output open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&pid, argv[1], &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::perror("qvx_shell_probe");
    return 1;
  }
  const auto deadline = started + std::chrono::seconds(60);
  Window window = 0;
  double shown = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (window == 0) {
      window = find_window(display, DefaultRootWindow(display), app_class);
      if (window != 0) shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    if (window != 0 && !still_viewable(display, window)) window = 0;  // gone or hidden again: look anew
    if (window != 0 && button_white(display, window)) {
      const double ready = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::printf("{\"pid\": %d, \"window\": %lu, \"shown\": %.3f, \"ready\": %.3f}\n", pid, window, shown, ready);
      XCloseDisplay(display);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("{\"pid\": %d, \"window\": %lu, \"shown\": %.3f, \"ready\": null}\n", pid, window, shown);
  XCloseDisplay(display);
  return 1;
}
