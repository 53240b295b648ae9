#pragma once
// Folder dressing: the sync folder's icon and its place among the desktop's bookmarks.
#include <string>

namespace qvx::folder {

// Both are best effort: each step's outcome goes to the activity log only.
void set_folder_icon(const std::string& folder);
void pin_to_explorer(const std::string& folder);

}  // namespace qvx::folder
