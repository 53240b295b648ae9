/*
 * Runs work through GLib's default main context: the function is moved to the heap, run once by an
 * invoke source, and deleted by that source's destroy notify.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace qvx::shell {

void post_to_main(std::function<void()> work) {
  // Owned by the source until it has run.
  auto* owned = std::make_unique<std::function<void()>>(std::move(work)).release();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace qvx::shell
