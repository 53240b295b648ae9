#include "core/pass_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "core/text.hpp"

namespace qvx::rclone_manager {

std::expected<PassLock, std::string> PassLock::take(const std::filesystem::path& path) {
  const auto failed = [](int error) {
    return std::unexpected("couldn't take the lock of the pass: " + text::os_error_text(error));
  };
  std::error_code made;
  std::filesystem::create_directories(path.parent_path(), made);  // a failure shows in the open
  // Close-on-exec: no other child of the client may hold the lock by chance.
  // rclone gets it through a copy made for it alone.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed(errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(std::string(pass_lock_held_error));
    if (errno != EINTR) return failed(errno);
  }
  return PassLock(std::move(fd));
}

}  // namespace qvx::rclone_manager
