#pragma once
// What the host (the desktop shell, or the test bridge) lends to command bodies:
// the way to the page and the system services that need a window or a desktop.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine_timings.hpp"

namespace qvx {

struct App {
  // Sends a named event with a JSON payload to the page; failures are the host's to drop.
  std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> emit;
  // Opens the folder picker with a title; blocks until the user answers. None on cancel.
  std::function<std::optional<std::string>(std::string_view title)> pick_folder;
  // Opens a folder path or web address with the system's default handler, without waiting.
  std::function<std::expected<void, std::string>(std::string_view target)> open;
  // "https://" + the service host, with no path and no trailing slash.
  std::string base_address;
  // The waits of the sync engines that start_sync starts; the client keeps the
  // product's, the test bridge may shorten them.
  rclone_manager::Timings engine_timings{};
};

}  // namespace qvx
