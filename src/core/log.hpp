#pragma once
// The activity log "sync.log": one timestamped line per message, append-only.
#include <ctime>
#include <string>
#include <string_view>

namespace qvx::log {

// "[YYYY-MM-DD HH:MM:SS] message\n" with the given moment in local time.
std::string format_line(std::string_view message, std::time_t moment);

// Appends one line stamped with the current local time. Never fails: a line that
// cannot be written is dropped without a trace.
void append(std::string_view message);

}  // namespace qvx::log
