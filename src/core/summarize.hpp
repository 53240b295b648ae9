#pragma once
// What the page shows for one line of rclone's output. Kept apart from the sync
// engine so that a reader of lines can use it without the engine's threads.
#include <optional>
#include <string>
#include <string_view>

namespace qvx::rclone_manager {

// One of rclone's log lines, "YYYY/MM/DD HH:MM:SS LEVEL  : TEXT": its level
// ("INFO", "ERROR", ...) and the text after the header.
struct LogLine {
  std::string_view level;
  std::string_view text;
};
// None when the line does not begin with rclone's header (a continuation line).
std::optional<LogLine> read_log_line(std::string_view line);

// "LEAD" followed by the name without the white space around it: "Added: a.txt".
std::string activity_text(std::string_view lead, std::string_view name);

// The activity text for one line of rclone's output, or none. rclone's log
// header ("2026/12/13 18:27:10 INFO  : ") is skipped when the line has one.
std::optional<std::string> summarize_line(std::string_view line);

}  // namespace qvx::rclone_manager
