#pragma once
// rclone's bisync keeps, per folder pair, a listing of each side as it stood
// after the last pass: the base against which the next pass tells what changed.
// When a pass fails, rclone falls back to a listing one successful pass older,
// so every change that pass carried over looks new again (deletions return,
// one-sided edits become conflicts). The client therefore keeps rclone's
// listings in a working folder of its own, copies them aside before each pass,
// notes each transfer the pass completes, and after a pass that did not finish
// puts back the listings the pass began from, brought up to date with what it
// did carry over.
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::rclone_manager {

// rclone's working folder for the client's listings, in the client's data folder.
std::filesystem::path bisync_workdir();

// rclone's working folder when it is given none, where installs before this one kept their listings.
std::filesystem::path rclone_default_workdir();

class BisyncListings {
 public:
  // `workdir` is rclone's working folder; the client's own records go beside it.
  explicit BisyncListings(std::filesystem::path workdir);

  // Before each pass, when no rclone of the client's runs: carries the listings
  // of an earlier install over once, lifts a lock whose rclone has ended, puts
  // the listings right after a pass that did not finish, and copies them aside.
  // A resync rebuilds the listings from both sides: nothing is copied aside for
  // it, so a resync that fails never leads back to listings of before it.
  void before_pass(bool resync);
  // Carries the listings of an install that let rclone keep them in its own
  // folder over into the working folder, once: when the working folder does
  // not exist yet. before_pass does it too.
  void carry_over_once();
  // Gives the pair named `from` (its listings, lock, and the copies and notes
  // kept for putting a pass right) the name `to`, when `to` has no listings yet.
  void take_over_pair(const std::string& from, const std::string& to);
  // Each line rclone writes during the pass, in order.
  void note(std::string_view line);
  // After a pass rclone ended with success: its listings are the base from now on.
  void after_success();

  // Whether the pass so far has copied a file to either side.
  bool copied() const { return copied_; }

  // Whether the line is rclone's own message that it has no usable prior
  // listings (the first sync of a folder pair, or an empty listing), read by its
  // whole form: a file's name in a line can hold any words.
  bool says_listings_are_missing(std::string_view line) const;

 private:
  void lift_stale_locks();
  void repair();
  void record(char kind, std::string_view name);

  std::filesystem::path workdir_;
  std::filesystem::path saved_;    // the listings as they stood before the pass
  std::filesystem::path journal_;  // the transfers the pass has completed
  std::ofstream journal_out_;
  char copying_to_ = 0;            // '1' or '2' while rclone copies to that side
  bool copied_ = false;
};

}  // namespace qvx::rclone_manager
