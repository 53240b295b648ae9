#pragma once
// The temporary files rclone downloads into, and those a download cut short
// (rclone killed, the client quit, the machine went down) leaves in the folder.
// rclone names one after the file it becomes: "NAME.XXXXXXXX" + partial_suffix,
// X a lowercase hex digit (a hash of the name and the source file), NAME cut
// short when it is long. Only that exact form is the client's own: a user's
// file that merely ends with the suffix syncs like any other.
#include <filesystem>
#include <string>
#include <string_view>

namespace qvx::cut_transfers {

// The ending rclone is told to give its temporary files (--partial-suffix).
inline constexpr std::string_view partial_suffix = ".qvx-partial";

// True when the file name (one name, no folder) has exactly the form rclone
// gives a temporary file.
bool is_partial_name(std::string_view name);

// An rclone filter pattern that matches those names, in any folder, and no others.
std::string exclude_pattern();

// Removes every regular file under `folder` whose name has that form, and logs
// each removal. Links are never followed, to a file or to a folder; the folder
// itself is taken as the sync reaches it. Only for a moment when no transfer of
// the client's runs: it would remove a download under way.
void remove_leftovers(const std::filesystem::path& folder);
// The same in the folder open at `folder_fd` (which stays open), its files
// shown in the log under `shown`.
void remove_leftovers(int folder_fd, const std::filesystem::path& shown);

}  // namespace qvx::cut_transfers
