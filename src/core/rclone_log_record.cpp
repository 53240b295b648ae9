/*
 * Turns lines of rclone's JSON log into records, and records into the text lines and activity
 * texts the client shows. read_log_record keeps a line only when it is a JSON object whose time,
 * level and msg are strings; record_lines then builds one text line with a local timestamp, a
 * padded upper-case level and the object name, and splits it at the message's own line feeds.
 * summarize_record reads only rclone's fixed words: a table of messages for records with an
 * object, or the leading words of a bisync notice passed to summarize_line. as_in_json_log
 * rewrites a name the way the JSON log would hold it.
 */
#include "core/rclone_log_record.hpp"

#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/summarize.hpp"
#include "core/text.hpp"

namespace qvx::rclone_manager {

namespace {

// None when the key is absent or holds a non-string value, so a numeric "time" counts as missing.
std::optional<std::string> string_field(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

template <typename Number>
bool digits(std::string_view text, std::size_t at, std::size_t count, Number& value) {
  // Succeeds only when exactly `count` characters at `at` parse as one number, e.g. "2026" gives
  // 2026, while "20x6" or text too short fails.
  if (at + count > text.size()) return false;
  const char* begin = text.data() + at;
  const auto [end, error] = std::from_chars(begin, begin + count, value);
  return error == std::errc() && end == begin + count;
}

// "2026-12-14T18:50:30.079086725Z" (or "+01:00") as local "2026/12/14 18:50:30";
// a time that cannot be read is shown as it stands.
std::string local_stamp(std::string_view time) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(time, 0, 4, year) || !digits(time, 5, 2, month) || !digits(time, 8, 2, day) ||
      !digits(time, 11, 2, hour) || !digits(time, 14, 2, minute) || !digits(time, 17, 2, second)) {
    return std::string(time);
  }
  // The seconds end at index 19; fractional digits are skipped because only whole seconds are
  // shown.
  std::size_t at = 19;
  if (at < time.size() && time[at] == '.') {
    ++at;
    while (at < time.size() && time[at] >= '0' && time[at] <= '9') ++at;
  }
  long offset = 0;
  // "Z" or anything else leaves the offset at 0. For "+01:00" the offset is 3600, so
  // 18:50:30+01:00 becomes 17:50:30 UTC before the local conversion.
  if (at < time.size() && (time[at] == '+' || time[at] == '-')) {
    int hours = 0, minutes = 0;
    // Offsets at at+1 and at+4 step over the colon in "+01:00".
    if (!digits(time, at + 1, 2, hours) || !digits(time, at + 4, 2, minutes)) return std::string(time);
    offset = (time[at] == '-' ? -1L : 1L) * (hours * 3600L + minutes * 60L);
  }
  std::tm given{};
  given.tm_year = year - 1900;
  given.tm_mon = month - 1;
  given.tm_mday = day;
  given.tm_hour = hour;
  given.tm_min = minute;
  given.tm_sec = second;
  // timegm reads the fields as UTC; subtracting the offset gives the actual moment.
  const std::time_t moment = ::timegm(&given) - offset;
  std::tm local{};
  char stamp[32];
  if (::localtime_r(&moment, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local) == 0) {
    return std::string(time);
  }
  return stamp;
}

std::string upper(std::string_view level) {
  std::string text(level);
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// rclone shows a control character in a local name as its picture (U+2400 block).
std::string with_control_pictures(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (const char c : name) {
    // Unsigned, so bytes of 0x80 and above (parts of UTF-8 sequences) pass through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      // A line feed (0x0A) becomes U+240A, so the name cannot break the text line.
      text::append_utf8(shown, 0x2400 + byte);
    } else if (byte == 0x7F) {
      text::append_utf8(shown, 0x2421);
    } else {
      shown += c;
    }
  }
  return shown;
}

struct Summary {
  std::string_view msg;
  std::string_view lead;
};
// Each msg must match a record's whole message.
constexpr Summary summaries[] = {
    {"Copied (new)", "Added: "},
    {"Copied (replaced existing)", "Updated: "},
    {"Multi-thread Copied (new)", "Added: "},
    {"Multi-thread Copied (replaced existing)", "Updated: "},
    {"Deleted", "Removed: "},
};

}  // namespace

std::optional<LogRecord> read_log_record(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value, which is not an object.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto time = string_field(json, "time");
  auto level = string_field(json, "level");
  auto msg = string_field(json, "msg");
  if (!time || !level || !msg) return std::nullopt;
  return LogRecord{.time = std::move(*time), .level = std::move(*level), .msg = std::move(*msg),
                   .object = string_field(json, "object")};
}

std::vector<std::string> record_lines(const LogRecord& record) {
  std::string level = upper(record.level);
  // Pads to six characters, e.g. "INFO  ", while longer levels stay whole.
  if (level.size() < 6) level.resize(6, ' ');
  std::string text = local_stamp(record.time) + " " + level + ": ";
  if (record.object) text += with_control_pictures(*record.object) + ": ";
  text += record.msg;
  std::vector<std::string> lines;
  std::string_view rest = text;
  for (;;) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // A message that ends its own last line leaves no empty line behind.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

std::optional<std::string> summarize_record(const LogRecord& record) {
  if (record.level != "info" && record.level != "notice") return std::nullopt;
  if (record.object) {
    for (const auto& summary : summaries) {
      // The name is the record's whole object, whatever words it holds.
      if (record.msg == summary.msg) return activity_text(summary.lead, with_control_pictures(*record.object));
    }
    return std::nullopt;
  }
  // bisync's notices ("- PathN    WORDS    - NAME") name a file after their
  // words, and a name can hold any words: only the words are read.
  if (!record.msg.starts_with("- ")) return std::nullopt;
  // The search starts past the leading "- "; with no " - " found, npos keeps the whole message. "-
  // Path1    File is new    - a.txt" passes "- Path1    File is new".
  return summarize_line(record.msg.substr(0, record.msg.find(" - ", 2)));
}

std::string as_in_json_log(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const auto lead = static_cast<unsigned char>(name[at]);
    // Continuation bytes (0x80–0xBF) as a lead give length 0 and are replaced.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // A sequence that is cut off or malformed is replaced one byte at a time, so the bytes after
    // it are tried afresh.
    if (length != 0 && at + length <= name.size() && text::is_valid_utf8(name.substr(at, length))) {
      shown.append(name.substr(at, length));
      at += length;
    } else {
      shown += replacement_character;
      ++at;
    }
  }
  return shown;
}

}  // namespace qvx::rclone_manager
