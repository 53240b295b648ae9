#pragma once
// What the page shows for one line of rclone's output. Kept apart from the sync
// engine so that a reader of lines can use it without the engine's threads.
#include <optional>
#include <string>
#include <string_view>

namespace qvx::rclone_manager {

// The activity text for one line of rclone's output, or none. rclone's log
// header ("2026/12/13 18:27:10 INFO  : ") is skipped when the line has one.
std::optional<std::string> summarize_line(std::string_view line);

}  // namespace qvx::rclone_manager
