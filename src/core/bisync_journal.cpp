#include "core/bisync_journal.hpp"

#include <array>
#include <cctype>

#include "core/summarize.hpp"

namespace qvx::rclone_manager {

namespace {

using Kind = PassChange::Kind;

// rclone's words for what it did to one name ("NAME: WORDS", or "NAME: WORDS
// to: OTHER" when it wrote another name), each with the change a successful
// pass records for it.
struct Action {
  std::string_view words;
  Kind kind;
};
constexpr std::array<Action, 13> actions = {{
    {"Copied (new)", Kind::copied},
    {"Copied (replaced existing)", Kind::copied},
    {"Copied (Rcat, new)", Kind::copied},
    {"Copied (Rcat, replaced existing)", Kind::copied},
    {"Copied (server-side copy)", Kind::copied},
    {"Multi-thread Copied (new)", Kind::copied},
    {"Multi-thread Copied (replaced existing)", Kind::copied},
    {"Updated modification time in destination", Kind::copied},
    {"Making directory", Kind::copied},
    {"Making directory with metadata", Kind::copied},
    {"Deleted", Kind::deleted},
    {"Removing directory", Kind::deleted},
    {"Moved (server-side)", Kind::moved},
}};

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

// "- PathN    Do queued copies to    - PathM", the whole line: answers M's side.
char copies_to(std::string_view text) {
  const auto words = first_words(text, 9);
  if (words.size() != 8 || words[0] != "-" || words[2] != "Do" || words[3] != "queued" || words[4] != "copies" ||
      words[5] != "to" || words[6] != "-") {
    return 0;
  }
  const char from = side_named(words[1]), to = side_named(words[7]);
  return from != 0 && to != 0 && from != to ? to : 0;
}

// "- PathN    Renaming PathN copy    - PATH": answers N's side.
char renaming_on(std::string_view text) {
  const auto words = first_words(text, 6);
  if (words.size() != 6 || words[0] != "-" || words[2] != "Renaming" || words[4] != "copy" || words[5] != "-" ||
      words[1] != words[3]) {
    return 0;
  }
  return side_named(words[1]);
}

struct Named {
  Kind kind;
  std::string name, new_name;
};

// "NAME: WORDS" or "NAME: WORDS to: OTHER". A name may hold rclone's words
// itself: the form that ends the line is taken first, then the first "to:".
std::optional<Named> named_action(std::string_view text) {
  for (const auto& action : actions) {
    const std::string tail = ": " + std::string(action.words);
    if (text.size() > tail.size() && text.ends_with(tail)) {
      return Named{action.kind, std::string(text.substr(0, text.size() - tail.size())), {}};
    }
  }
  for (const auto& action : actions) {
    const std::string middle = ": " + std::string(action.words) + " to: ";
    const auto at = text.find(middle);
    if (at == std::string_view::npos || at == 0 || at + middle.size() == text.size()) continue;
    return Named{action.kind, std::string(text.substr(0, at)), std::string(text.substr(at + middle.size()))};
  }
  return std::nullopt;
}

}  // namespace

std::optional<PassChange> PassJournal::read(std::string_view line) {
  const auto parsed = read_log_line(line);
  if (!parsed) return std::nullopt;
  const std::string_view text = parsed->text;
  if (const char side = copies_to(text)) {
    writing_to_ = side;
    renaming_on_ = 0;
    return std::nullopt;
  }
  if (parsed->level == "NOTICE") {
    if (const char side = renaming_on(text)) renaming_on_ = side;
    return std::nullopt;
  }
  if (parsed->level != "INFO") return std::nullopt;
  constexpr std::string_view equal = "Files are equal! Skipping: ";
  if (text.starts_with(equal) && text.size() > equal.size()) {
    return PassChange{.kind = Kind::equal, .name = std::string(text.substr(equal.size()))};
  }
  auto named = named_action(text);
  if (!named) return std::nullopt;
  if (named->kind == Kind::moved) {
    // A move is only ever the renaming just announced; anything else is not a
    // change bisync makes of its own accord.
    const char side = std::exchange(renaming_on_, 0);
    if (side == 0 || named->new_name.empty()) return std::nullopt;
    return PassChange{.kind = Kind::moved, .side = side, .name = named->name, .new_name = named->new_name};
  }
  if (writing_to_ == 0) return std::nullopt;
  return PassChange{.kind = named->kind, .side = writing_to_, .name = named->name, .new_name = named->new_name};
}

std::vector<PassChange> changes_in_log(std::string_view log) {
  PassJournal journal;
  std::vector<PassChange> changes;
  while (!log.empty()) {
    const auto end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto change = journal.read(line)) changes.push_back(std::move(*change));
  }
  return changes;
}

}  // namespace qvx::rclone_manager
