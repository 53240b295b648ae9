#include "core/bisync_journal.hpp"

#include <array>
#include <utility>

namespace qvx::rclone_manager {

namespace {

using Kind = PassChange::Kind;

// rclone's words for what it did to the record's object ("WORDS", or "WORDS
// to: OTHER" when it wrote another name), each with the change a successful
// pass records for it. Each is logged once it is done.
struct Action {
  std::string_view words;
  Kind kind;
};
constexpr std::array<Action, 10> actions = {{
    {"Copied (new)", Kind::copied},
    {"Copied (replaced existing)", Kind::copied},
    {"Copied (Rcat, new)", Kind::copied},
    {"Copied (Rcat, replaced existing)", Kind::copied},
    {"Copied (server-side copy)", Kind::copied},
    {"Multi-thread Copied (new)", Kind::copied},
    {"Multi-thread Copied (replaced existing)", Kind::copied},
    {"Updated modification time in destination", Kind::copied},
    {"Deleted", Kind::deleted},
    {"Moved (server-side)", Kind::moved},
}};

// Said before rclone tries: whether it did is for the reader of the changes to find out.
constexpr std::array<Action, 2> attempts = {{
    {"Making directory", Kind::folder_made},
    {"Removing directory", Kind::folder_removed},
}};

// bisync's messages that name a file after fixed words, the name being the rest.
constexpr std::string_view equal_files = "Files are equal! Skipping: ";
constexpr std::string_view equal_folders = "This is a directory, not a file. Skipping equality check and will not rename: ";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The first `count` words of `text`, split at blanks.
std::vector<std::string_view> first_words(std::string_view text, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (words.size() < count) {
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at == text.size()) break;
    const std::size_t start = at;
    while (at < text.size() && !is_blank(text[at])) ++at;
    words.push_back(text.substr(start, at - start));
  }
  return words;
}

char side_named(std::string_view word) {
  if (word == "Path1") return '1';
  if (word == "Path2") return '2';
  return 0;
}

// "- PathN    Do queued copies to    - PathM", the whole message: answers M's side.
char copies_to(std::string_view msg) {
  const auto words = first_words(msg, 9);
  if (words.size() != 8 || words[0] != "-" || words[2] != "Do" || words[3] != "queued" || words[4] != "copies" ||
      words[5] != "to" || words[6] != "-") {
    return 0;
  }
  const char from = side_named(words[1]), to = side_named(words[7]);
  return from != 0 && to != 0 && from != to ? to : 0;
}

// "- PathN    Renaming PathN copy    - PATH": answers N's side.
char renaming_on(std::string_view msg) {
  const auto words = first_words(msg, 6);
  if (words.size() != 6 || words[0] != "-" || words[2] != "Renaming" || words[4] != "copy" || words[5] != "-" ||
      words[1] != words[3]) {
    return 0;
  }
  return side_named(words[1]);
}

// "Made directory with metadata (mtime=…)": a folder made while copying, said once made.
bool says_folder_made(std::string_view msg) {
  constexpr std::string_view lead = "Made directory with metadata (";
  return msg == "Made directory" || (msg.starts_with(lead) && msg.ends_with(')'));
}

struct Done {
  Kind kind;
  std::string new_name{};
};

std::optional<Done> action_of(std::string_view msg) {
  for (const auto& action : actions) {
    if (msg == action.words) return Done{action.kind};
    const std::string lead = std::string(action.words) + " to: ";
    if (msg.size() > lead.size() && msg.starts_with(lead)) return Done{action.kind, std::string(msg.substr(lead.size()))};
  }
  if (says_folder_made(msg)) return Done{Kind::copied};
  return std::nullopt;
}

}  // namespace

std::optional<PassChange> PassJournal::read(const LogRecord& record) {
  const std::string_view msg = record.msg;
  if (!record.object) {
    if (record.level != "info" && record.level != "notice") return std::nullopt;
    if (const char side = copies_to(msg)) {
      writing_to_ = side;
      renaming_on_ = 0;
      return std::nullopt;
    }
    if (record.level == "notice") {
      if (const char side = renaming_on(msg)) renaming_on_ = side;
      return std::nullopt;
    }
    for (const auto lead : {equal_files, equal_folders}) {
      if (msg.starts_with(lead) && msg.size() > lead.size()) {
        return PassChange{.kind = Kind::equal, .name = std::string(msg.substr(lead.size()))};
      }
    }
    return std::nullopt;
  }
  if (record.level != "info" || record.object->empty()) return std::nullopt;
  for (const auto& attempt : attempts) {
    if (msg == attempt.words) return PassChange{.kind = attempt.kind, .name = *record.object};
  }
  auto done = action_of(msg);
  if (!done) return std::nullopt;
  if (done->kind == Kind::moved) {
    // A move is only ever the renaming just announced; anything else is not a
    // change bisync makes of its own accord.
    const char side = std::exchange(renaming_on_, 0);
    if (side == 0 || done->new_name.empty()) return std::nullopt;
    return PassChange{.kind = Kind::moved, .side = side, .name = *record.object, .new_name = done->new_name};
  }
  if (writing_to_ == 0) return std::nullopt;
  return PassChange{.kind = done->kind, .side = writing_to_, .name = *record.object, .new_name = done->new_name};
}

std::vector<PassChange> changes_in_log(std::string_view log) {
  PassJournal journal;
  std::vector<PassChange> changes;
  while (!log.empty()) {
    const auto end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    const auto record = read_log_record(line);
    if (!record) continue;
    if (auto change = journal.read(*record)) changes.push_back(std::move(*change));
  }
  return changes;
}

bool announces_work(const LogRecord& record) {
  if (record.object || (record.level != "info" && record.level != "notice")) return false;
  const auto words = first_words(record.msg, 5);
  return words.size() >= 4 && words[0] == "-" && words[2] == "Queue" && (words[3] == "copy" || words[3] == "delete");
}

}  // namespace qvx::rclone_manager
