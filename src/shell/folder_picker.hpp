#pragma once
// The program's one folder picker: at most one is open. A request while it is
// open brings it forward and is answered with the same choice when it closes.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvx::shell {

class FolderPicker {
 public:
  using Answered = std::function<void(std::optional<std::string>)>;

  FolderPicker() = default;
  FolderPicker(const FolderPicker&) = delete;
  FolderPicker& operator=(const FolderPicker&) = delete;

  // Main thread only. `answered` gets the chosen folder, or none on cancel, once.
  void request(GtkWindow* parent, const std::string& title, Answered answered);

 private:
  void bring_forward(const std::string& title);

  bool open_ = false;
  std::vector<Answered> waiting_;
};

}  // namespace qvx::shell
