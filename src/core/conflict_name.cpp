#include "core/conflict_name.hpp"

#include <string_view>

namespace qvx::rclone_manager {

namespace {

std::string_view without_conflict_ending(std::string_view path) {
  while (!path.empty() && path.back() >= '0' && path.back() <= '9') path.remove_suffix(1);
  constexpr std::string_view ending = ".conflict";
  if (!path.ends_with(ending)) return {};
  return path.substr(0, path.size() - ending.size());
}

}  // namespace

std::optional<std::string> conflict_name_too_long(const LogRecord& record, std::string_view folder) {
  if (record.level != "error" || record.object) return std::nullopt;
  // "Bisync critical error: F/ rename failed for F/NAME: OP F/NAME.conflictN: file name too long"
  const std::string lead = "Bisync critical error: " + std::string(folder) + "/ rename failed for " +
                           std::string(folder) + "/";
  constexpr std::string_view tail = ": file name too long";
  std::string_view rest = record.msg;
  if (!rest.starts_with(lead) || !rest.ends_with(tail)) return std::nullopt;
  rest = rest.substr(lead.size(), rest.size() - lead.size() - tail.size());
  // Now "NAME: OP F/NAME.conflictN"; a name can hold ": " and spaces itself, so
  // the name is the one that stands the same at both ends.
  const std::string_view renamed = without_conflict_ending(rest);
  const std::string inside = " " + std::string(folder) + "/";
  for (auto at = renamed.find(": "); at != std::string_view::npos; at = renamed.find(": ", at + 1)) {
    const std::string_view name = renamed.substr(0, at);
    const std::string_view after = renamed.substr(at + 2);
    const auto blank = after.find(inside);
    if (name.empty() || blank == std::string_view::npos || blank == 0) continue;
    if (after.substr(0, blank).find(' ') != std::string_view::npos) continue;  // OP is one word
    if (after.substr(blank + inside.size()) == name) return std::string(name);
  }
  return std::nullopt;
}

std::string conflict_name_too_long_error(const std::string& name) {
  return "\u201c" + name +
         "\u201d was changed both here and on the server, and its name is too long to keep both copies "
         "(each gets an ending such as \".conflict1\"): give it a shorter name here and syncing goes on";
}

std::string conflict_name_too_long_status(const std::string& name) {
  return "Can't keep both copies of \u201c" + name + "\u201d: its name is too long \u2014 give it a shorter name";
}

}  // namespace qvx::rclone_manager
