#pragma once
// rclone names a folder pair's listings and lock after the two paths it is
// given. The client hands rclone the sync folder as a descriptor it holds open
// (so that a folder swapped in at the path during a pass is never what rclone
// syncs), and the local path rclone sees is then the same for every folder:
// which folder the listings describe is kept in the folder record instead.
#include <string>
#include <string_view>

namespace qvx::rclone_manager {

// The number at which rclone inherits the sync folder. It is part of the
// listings' names: changed, every install's next pass would find no listings.
inline constexpr int pinned_folder_descriptor = 3;

// The local path rclone is given: "/proc/self/fd/3".
std::string pinned_folder_path();

// The remote path rclone is given for the folder on the server.
std::string remote_path(std::string_view remote_subpath);

// rclone's base name for the listings of a pair, as rclone 1.66+ makes it with
// a backend flag on the remote: each path with its slashes trimmed at both
// ends and ASCII blanks, slashes, backslashes, ':', '?' and '*' made '_',
// joined by "..". On the local side, control characters are first shown as
// rclone shows them in names, and the first "{...}" goes.
std::string bisync_pair_name(std::string_view local_path, std::string_view remote_subpath);

}  // namespace qvx::rclone_manager
