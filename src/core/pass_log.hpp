#pragma once
// The file a bisync pass's rclone writes its log to, in the data folder. A
// pipe would end rclone with SIGPIPE at its next line once the client has gone
// (the client never ends rclone itself), cutting the pass short wherever it
// was; a file lets that rclone finish, and keeps what it did for the next start.
#include <algorithm>
#include <expected>
#include <optional>
#include <utility>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/process.hpp"
#include "core/unique_fd.hpp"

namespace qvx::rclone_manager {

class PassLog {
 public:
  // Starts the file anew. Room for the log is claimed on the disk at once, so
  // that a disk filling up during the pass does not silently swallow rclone's
  // lines about what it did; a disk too full for that fails here.
  static std::expected<PassLog, std::string> start(const std::filesystem::path& path);

  // The descriptor to hand rclone as its standard error.
  int for_rclone() const { return writer_.get(); }

  // Hands each whole line written since the last call to `each`, as bytes; at
  // the end (rclone has exited) also a last line without its line feed. Room
  // is then claimed ahead of what was read and of what was announced.
  template <typename Each>
  void take(bool at_end, Each&& each) {
    read_more();
    while (const auto line = lines_.next(at_end)) each(*line);
    claim_ahead();
  }

  // Room for `bytes` more that rclone has announced it will write: it queues
  // all of a pass's work, and logs each item again once it is done, before it
  // transfers anything; a disk filled by the transfers then cannot cut the log.
  void expect(long long bytes) { promised_ = std::max(promised_, read_) + bytes; }

  // The system's text, once, when room could not be claimed ahead because the
  // disk is full: from then on rclone's lines may be lost.
  std::optional<std::string> take_claim_failure() { return std::exchange(claim_failure_, std::nullopt); }

 private:
  PassLog(UniqueFd writer, UniqueFd reader) : writer_(std::move(writer)), reader_(std::move(reader)) {}
  void read_more();
  void claim_ahead();

  UniqueFd writer_, reader_;
  process::LineSplitter lines_{};
  long long read_ = 0, claimed_ = 0, promised_ = 0;
  bool claim_failed_ = false;
  std::optional<std::string> claim_failure_{};
};

}  // namespace qvx::rclone_manager
