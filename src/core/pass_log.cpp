#include "core/pass_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"

namespace qvx::rclone_manager {

namespace {

// A pass writes a record of a few hundred bytes for each file it changes: this
// covers thousands, and is kept ahead of the lines as they come.
constexpr long long claim_step = 1 << 20;

// Blocks for the file's next `length` bytes, its size left as it is.
int claim(int fd, long long length) { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0 ? 0 : errno; }

}  // namespace

std::expected<PassLog, std::string> PassLog::start(const std::filesystem::path& path) {
  UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!writer) return std::unexpected(text::os_error_text(errno));
  // Only a full disk fails the pass; a filesystem that cannot claim ahead writes as it goes.
  if (const int error = claim(writer.get(), claim_step); error == ENOSPC || error == EDQUOT) {
    return std::unexpected(text::os_error_text(error));
  }
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!reader) return std::unexpected(text::os_error_text(errno));
  PassLog log(std::move(writer), std::move(reader));
  log.claimed_ = claim_step;
  return log;
}

void PassLog::read_more() {
  constexpr std::size_t chunk = 64 * 1024;
  for (;;) {
    ssize_t got = 0;
    lines_.read(chunk, [&](char* place) {
      got = ::read(reader_.get(), place, chunk);
      return static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    read_ += got;
  }
}

void PassLog::claim_ahead() {
  // Always a step ahead of what was read, and of all that was announced.
  const long long wanted = std::max(promised_, read_) + claim_step;
  if (wanted <= claimed_) return;
  const long long to = (wanted + claim_step - 1) / claim_step * claim_step;
  const int error = claim(writer_.get(), to);
  if (error == 0) {
    claimed_ = to;
    return;
  }
  // All that was announced cannot be had: at least a step ahead of the lines.
  const long long step_ahead = (read_ + 2 * claim_step - 1) / claim_step * claim_step;
  if (step_ahead > claimed_ && claim(writer_.get(), step_ahead) == 0) claimed_ = step_ahead;
  if ((error == ENOSPC || error == EDQUOT) && !claim_failed_) {
    claim_failed_ = true;
    claim_failure_ = text::os_error_text(error);
  }
}

}  // namespace qvx::rclone_manager
