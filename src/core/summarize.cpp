#include "core/summarize.hpp"

#include <utility>

namespace qvx::rclone_manager {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::string_view without_log_header(std::string_view line) {
  const auto parsed = read_log_line(line);
  return parsed ? parsed->text : line;
}

// Unicode white space (the White_Space property), so that a name keeps only its own characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the (well-formed) UTF-8 sequence at the front of `text`, and its length.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length > text.size()) return {0xFFFD, 1};
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
  return {c, length};
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = first_code_point(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [c, length] = first_code_point(text.substr(start));
    if (!is_white_space(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The name is all that stands before the marker: a file name may hold colons of its own.
std::optional<std::string> named(std::string_view line, std::string_view marker, std::string_view lead) {
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return activity_text(lead, line.substr(0, at));
}

}  // namespace

std::string activity_text(std::string_view lead, std::string_view name) {
  return std::string(lead) + std::string(trimmed(name));
}

std::optional<LogLine> read_log_line(std::string_view line) {
  constexpr std::string_view stamp = "0000/00/00 00:00:00 ";
  if (line.size() < stamp.size()) return std::nullopt;
  for (std::size_t k = 0; k < stamp.size(); ++k) {
    if (stamp[k] == '0' ? !is_digit(line[k]) : line[k] != stamp[k]) return std::nullopt;
  }
  std::size_t at = stamp.size();
  const std::size_t level = at;
  while (at < line.size() && is_upper(line[at])) ++at;
  if (at == level) return std::nullopt;
  const std::size_t level_end = at;
  while (at < line.size() && line[at] == ' ') ++at;
  if (line.substr(at, 2) != ": ") return std::nullopt;
  return LogLine{line.substr(level, level_end - level), line.substr(at + 2)};
}

std::optional<std::string> summarize_line(std::string_view line) {
  line = without_log_header(line);
  if (auto added = named(line, ": Copied (new)", "Added: ")) return added;
  if (auto updated = named(line, ": Copied (replaced existing)", "Updated: ")) return updated;
  // A large file fetched in several streams at once is reported with a word of its own before "Copied".
  if (auto added = named(line, ": Multi-thread Copied (new)", "Added: ")) return added;
  if (auto updated = named(line, ": Multi-thread Copied (replaced existing)", "Updated: ")) return updated;
  if (auto removed = named(line, ": Deleted", "Removed: ")) return removed;
  if (line.find("Renaming Path") != std::string_view::npos ||
      line.find("New or changed in both paths") != std::string_view::npos) {
    return "Resolved a conflicting edit \u2014 kept both copies";
  }
  return std::nullopt;
}

}  // namespace qvx::rclone_manager
