#pragma once
// rclone's bisync keeps, per folder pair, a listing of each side as it stood
// after the last pass: the base against which the next pass tells what changed.
// When a pass fails, rclone falls back to a listing one successful pass older,
// so every change that pass carried over looks new again (deletions return,
// one-sided edits become conflicts). The client therefore keeps rclone's
// listings in a working folder of its own, copies them aside before each pass,
// notes each transfer the pass completes, and after a pass that did not finish
// puts back the listings the pass began from, brought up to date with what it
// did carry over, as its log tells.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bisync_journal.hpp"
#include "core/pass_lock.hpp"
#include "core/pass_log.hpp"

namespace qvx::rclone_manager {

// rclone's working folder for the client's listings, in the client's data folder.
std::filesystem::path bisync_workdir();

// rclone's working folder when it is given none, where installs before this one kept their listings.
std::filesystem::path rclone_default_workdir();

class BisyncListings {
 public:
  // `workdir` is rclone's working folder; the client's own records go beside it.
  explicit BisyncListings(std::filesystem::path workdir);

  // Starts a pass: takes the lock that keeps every other start of the client
  // off the listings and the pass's log. Hold it until the pass's rclone has
  // exited, and hand it to that rclone, so that it lasts while that rclone
  // runs, whether or not the client does. Errors: `pass_lock_held_error`
  // while an earlier pass holds it (nothing may be touched then), else why the
  // lock could not be taken.
  std::expected<PassLock, std::string> lock_for_pass();
  // Before each pass, with the lock of the pass `held`: carries the listings
  // of an earlier install over, lifts a lock whose rclone has ended, puts the
  // listings right after a pass that did not finish (from the listings it
  // began from and its log), sets them aside and starts the log that the
  // pass's rclone is to write. When an rclone that an install before the lock
  // started still holds the listings, they are left to it and its log kept.
  // A resync rebuilds the listings from both sides: nothing is set aside for
  // it, so a resync that fails never leads back to listings of before it.
  // Errors: why rclone must not run now (listings that could not be put right
  // or set aside whole, a log that cannot be written), with the system's text.
  // `sync_folder` is the handle of the folder the listings describe.
  std::expected<PassLog, std::string> before_pass(const PassLock& held, bool resync, int sync_folder);
  // Each record of the pass's log, in order.
  void note(const LogRecord& record);
  // After a pass rclone ended with success: its listings are the base from now on.
  void after_success();

  // Whether the pass so far has copied a file to either side.
  bool copied() const { return copied_; }

  // Whether the record is rclone's own message that it has no usable prior
  // listings (the first sync of a folder pair, or an empty listing).
  bool says_listings_are_missing(const LogRecord& record) const;

  // Listings of this client's pairs that an install before this one let rclone
  // keep in its own folder, moved into the working folder when it does not yet
  // exist: without them the first pass after the update would have to resync.
  // Moved, not copied, so that they are carried over only once (a reset that
  // removes the data folder must not bring that old base back).
  void carry_over_once();
  // Gives the pair named `from` (its listings, lock, and the copies kept for
  // putting a pass right) the name `to`, when `to` has no listings yet.
  void take_over_pair(const std::string& from, const std::string& to);

 private:
  void lift_stale_locks();
  bool held_by_running_rclone() const;
  std::expected<void, std::string> repair(int sync_folder);
  std::expected<void, std::string> set_aside();

  std::filesystem::path workdir_;
  std::filesystem::path saved_;  // the listings as they stood before the pass, and the pass's log
  PassJournal journal_{};
  bool copied_ = false;
};

}  // namespace qvx::rclone_manager
