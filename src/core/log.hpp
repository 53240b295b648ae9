#pragma once
// The activity log "sync.log": one timestamped line per message, append-only.
// A line that would take it past `size_limit` moves it aside as "sync.log.1"
// (replacing an older one) and starts a new "sync.log".
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qvx::log {

inline constexpr std::uint64_t size_limit = 10ull << 20;

// "[YYYY-MM-DD HH:MM:SS] message\n" with the given moment in local time.
std::string format_line(std::string_view message, std::time_t moment);

// Appends one line stamped with the current local time. Never fails: a line that
// cannot be written is dropped without a trace.
void append(std::string_view message);

}  // namespace qvx::log
