#pragma once
// The window's own origin: the embedded page is served on a custom scheme, and
// nothing from any other origin may load in the window or reach the bridge.
#include <optional>
#include <string_view>

namespace qvx::page_origin {

inline constexpr std::string_view scheme = "qvx-app";
inline constexpr std::string_view root = "qvx-app://main/";

// True only for addresses on the window's own origin.
bool is_local(std::string_view uri);

// The path of a local address as it arrived (escapes intact, no query or fragment);
// none for any other address.
std::optional<std::string_view> local_path(std::string_view uri);

}  // namespace qvx::page_origin
