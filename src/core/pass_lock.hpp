#pragma once
// One pass at a time works on the listings and the pass's log, whichever start
// of the client began it. A lock held by the client alone would end with the
// client, while the rclone it started runs on (the client never ends it): the
// next start would then put the listings right, and set them aside, under that
// rclone, and throw away the log that tells what it did. So the lock is a
// `flock` on an open file, handed to rclone too: it lasts until the last
// holder has closed it or ended. It also keeps two engines of one process
// apart, since each takes it through an open file of its own.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace qvx::rclone_manager {

// Where rclone finds the lock among its descriptors; it never uses it, only holds it.
inline constexpr int pass_lock_descriptor = 4;

// Why a pass did not start while an earlier one holds the lock.
inline constexpr std::string_view pass_lock_held_error = "the previous pass's rclone is still running";

class PassLock {
 public:
  // Takes the lock in the file at `path` (made when missing) without waiting.
  // Errors: `pass_lock_held_error` while a pass holds it, else the system's text.
  static std::expected<PassLock, std::string> take(const std::filesystem::path& path);

  // The descriptor to hand rclone, at `pass_lock_descriptor`.
  int for_rclone() const { return fd_.get(); }

 private:
  explicit PassLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qvx::rclone_manager
