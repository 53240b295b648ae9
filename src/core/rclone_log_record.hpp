#pragma once
// rclone's log as records. Each pass's rclone writes one JSON object a line:
// a name and a server's answer stay inside their own strings there, escaped,
// whatever they hold, so no name and no server text can pose as a line of
// rclone's own. The activity log still shows each record as the text line
// rclone would have written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::rclone_manager {

struct LogRecord {
  std::string time;   // RFC 3339, as rclone wrote it
  std::string level;  // "info", "notice", "error", ...
  std::string msg;
  std::optional<std::string> object{};  // the file or folder the message is about
};

// None for a line that is not one of rclone's JSON records.
std::optional<LogRecord> read_log_record(std::string_view line);

// The record as rclone's text log shows it, one entry a physical line:
// "YYYY/MM/DD HH:MM:SS LEVEL  : OBJECT: MSG" in local time, the message's own
// line feeds kept. Control characters in the object's name are shown as
// rclone shows them in local names, so a name never starts a line of its own.
std::vector<std::string> record_lines(const LogRecord& record);

// The activity text for a record (the same texts a line of rclone's gives),
// taken from rclone's own words only: an error's message quotes a server.
std::optional<std::string> summarize_record(const LogRecord& record);

// A name as rclone's JSON log writes it: each byte that is not part of a
// well-formed UTF-8 sequence becomes U+FFFD, so a name that is not UTF-8 is
// known in a record only up to those bytes.
std::string as_in_json_log(std::string_view name);
inline constexpr std::string_view replacement_character = "\uFFFD";

}  // namespace qvx::rclone_manager
