#include "core/folder.hpp"

namespace qvx::folder {

// Dressing is still being built; until then a sync start dresses nothing.
void set_folder_icon(const std::string&) {}
void pin_to_explorer(const std::string&) {}

}  // namespace qvx::folder
