#include "shell/folder_picker.hpp"

#include <utility>

#include "shell/dialogs.hpp"

namespace qvx::shell {

void FolderPicker::request(GtkWindow* parent, const std::string& title, Answered answered) {
  waiting_.push_back(std::move(answered));
  if (open_) {
    bring_forward(title);
    return;
  }
  open_ = true;
  dialogs::pick_folder(parent, title, [this](std::optional<std::string> path) {
    open_ = false;
    for (auto& waiting : std::exchange(waiting_, {})) waiting(path);
  });
}

// The native chooser keeps its window to itself; without a desktop portal it
// is a file-chooser dialog among the program's top-level windows.
void FolderPicker::bring_forward(const std::string& title) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* shown = gtk_window_get_title(window);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) && shown != nullptr &&
        title == shown) {
      gtk_window_present(window);
      break;
    }
  }
  g_list_free(toplevels);
}

}  // namespace qvx::shell
