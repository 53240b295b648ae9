#pragma once
// The sync folder: choosing, creating and opening it, and dressing it with its
// own icon and a place among the desktop's bookmarks.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "platform/desktop_folder.hpp"

namespace qvx::folder {

// The files that dressing writes at the top of the folder.
inline constexpr std::string_view icon_file_name = ".qvxcloud.ico";
inline constexpr std::string_view desktop_ini_name = "desktop.ini";
// The file managers' list of names they hide, to which hiding adds the two above.
inline constexpr std::string_view hidden_list_name = ".hidden";
inline constexpr std::array dressing_file_names = {icon_file_name, desktop_ini_name, hidden_list_name};

// Both are best effort: each step's outcome goes to the activity log only.
// Both expect the folder to exist. A dressing file that already holds the
// right bytes is left untouched, so a new start does not make it look changed.
void set_folder_icon(const std::string& folder);
void pin_to_explorer(const std::string& folder);

// The activity-log line for one dressing step with its label, and for the pin.
std::string icon_step_line(std::string_view label, const platform::StepOutcome& outcome);
std::string pin_line(const platform::StepOutcome& outcome);

// Whether a path may be the sync folder: a whole absolute path without "." or
// ".." parts, leading to a folder (by the system's identity of folders, so a
// link or mount counts as what it leads to) that is neither the home folder nor
// one that holds it, nor the client's data folder, a folder in it or one that
// holds it. The error says which.
std::expected<void, std::string> check_sync_folder(const std::string& path);
// The same rules, less those on the path's text, for a folder already open:
// judged by what the descriptor `folder` is (its identity, the folders above it
// and its name as the system gives it now), not by what a path leads to.
std::expected<void, std::string> check_open_sync_folder(int folder);

// Creates the folder, dresses and pins it, and stores it as the confirmed sync
// folder. Errors: "Couldn't create that folder: " + why the path is refused or
// the system's text, or the settings file's write error.
std::expected<void, std::string> choose_sync_folder(const std::string& path);

// Asks the user for a folder; none when the picker was cancelled. Saves nothing.
std::optional<std::string> pick_sync_folder(App& app);

// Opens the configured sync folder with the system's default handler, creating it
// first when it is missing (undressed). The command and the tray menu both use it.
std::expected<void, std::string> open_sync_folder(App& app);

}  // namespace qvx::folder
