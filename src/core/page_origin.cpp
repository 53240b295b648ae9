/*
 * Recognises addresses on the window's own origin and cuts their path out of them.
 */
#include "core/page_origin.hpp"

namespace qvx::page_origin {

bool is_local(std::string_view uri) { return uri.starts_with(root); }

std::optional<std::string_view> local_path(std::string_view uri) {
  if (!is_local(uri)) return std::nullopt;
  uri.remove_prefix(root.size() - 1);  // keep the path's leading "/"
  return uri.substr(0, uri.find_first_of("?#"));
}

}  // namespace qvx::page_origin
