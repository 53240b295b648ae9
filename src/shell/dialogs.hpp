#pragma once
// The native dialogs the page and the commands ask for. Each opens on the main
// thread, never blocks it, and answers its callback once, on the main thread.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvx::shell::dialogs {

enum class Buttons { ok, ok_cancel, yes_no };

// A non-modal message box; `answered` learns whether the affirmative button was chosen.
void message_box(GtkWindow* parent, const std::string& title, const std::string& text, Buttons buttons,
                 std::function<void(bool)> answered);

// The native folder chooser; none when the user cancels.
void pick_folder(GtkWindow* parent, const std::string& title, std::function<void(std::optional<std::string>)> answered);

struct FileChoice {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::optional<std::string> default_path;
  // name -> extensions without the dot
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};
// The page's open and save dialogs: null on cancel, a path, or a list of paths.
void choose_files(GtkWindow* parent, const FileChoice& choice, std::function<void(nlohmann::json)> answered);

// The system's default handler for a web address or a local path. Returns at
// once; `done` learns on the main thread whether the handler was started (the
// handler itself is not waited for).
void open_with_default(const std::string& target, std::function<void(std::expected<void, std::string>)> done);

}  // namespace qvx::shell::dialogs
