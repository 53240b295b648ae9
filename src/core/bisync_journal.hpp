#pragma once
// What a bisync pass changed on either side, read from rclone's log lines in
// the order rclone wrote them. A successful pass records each of these changes
// in its listings; after a pass that did not finish, the engine records them
// itself, so that the next pass does not take them for the user's own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::rclone_manager {

struct PassChange {
  enum class Kind {
    copied,   // `name` written on `side` from the other side (a file, or a folder made)
    deleted,  // `name` removed from `side` (a file, or a folder)
    moved,    // `name` renamed to `new_name` on `side` (a conflict's copy set aside)
    equal,    // `name` found the same on both sides: nothing to do
  };
  Kind kind;
  char side = 0;  // '1' (this computer) or '2' (the server); 0 for `equal`
  std::string name;
  std::string new_name{};  // for `moved`, and a copy written under another name

  bool operator==(const PassChange&) const = default;
};

// Reads one pass's log, line after line. A line is taken as rclone wrote it,
// bytes that are not UTF-8 included: a name can hold any.
class PassJournal {
 public:
  std::optional<PassChange> read(std::string_view line);

 private:
  char writing_to_ = 0;   // the side of "- PathN Do queued copies to - PathM", while it lasts
  char renaming_on_ = 0;  // the side of "- PathN Renaming PathN copy", until its move
};

// Every change in a whole log.
std::vector<PassChange> changes_in_log(std::string_view log);

}  // namespace qvx::rclone_manager
