#pragma once
// What a bisync pass changed on either side, read from rclone's log records in
// the order rclone wrote them. A successful pass records each of these changes
// in its listings; after a pass that did not finish, the engine records them
// itself, so that the next pass does not take them for the user's own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rclone_log_record.hpp"

namespace qvx::rclone_manager {

// Names are as rclone's JSON log writes them (see as_in_json_log).
struct PassChange {
  enum class Kind {
    copied,          // `name` written on `side` from the other side (a file, or a folder made while copying)
    deleted,         // `name` removed from `side`
    moved,           // `name` renamed to `new_name` on `side` (a conflict's copy set aside)
    equal,           // `name` found the same on both sides (a file, or a folder new on both)
    folder_made,     // an empty folder `name` about to be made on one side: rclone says so before it tries
    folder_removed,  // a folder `name` about to be removed from one side, likewise
  };
  Kind kind;
  char side = 0;  // '1' (this computer) or '2' (the server); 0 where the record does not tell
  std::string name;
  std::string new_name{};  // for `moved`, and a copy written under another name

  bool operator==(const PassChange&) const = default;
};

// Reads one pass's log, record after record.
class PassJournal {
 public:
  std::optional<PassChange> read(const LogRecord& record);

 private:
  char writing_to_ = 0;   // the side of "- PathN Do queued copies to - PathM", while it lasts
  char renaming_on_ = 0;  // the side of "- PathN Renaming PathN copy", until its move
};

// Every change in a whole log; lines that are not rclone's records change nothing.
std::vector<PassChange> changes_in_log(std::string_view log);

// Whether the record queues a file or folder for the pass to copy or delete:
// bisync queues all of its work before it transfers anything, and each queued
// item is later logged once more when it is done.
bool announces_work(const LogRecord& record);

}  // namespace qvx::rclone_manager
